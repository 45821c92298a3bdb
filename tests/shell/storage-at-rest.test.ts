// The identity the real shell's document writes to its IndexedDB files holds
// its private keys sealed under the shell's storage key: no PKCS#8 key, as
// hex text or as bytes, appears anywhere in the profile. The web process,
// which runs everything that peers and the relay send, lives in
// bubblewrap's sandbox meanwhile: namespaces of its own, a seccomp filter,
// and none of the user's files, not even other programs' caches.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, readlink } from 'node:fs/promises';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { waitFor } from '../support/net.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, SLOW, startShell, webProcess, type Home } from './harness.ts';

// Version 0 and the P-256 algorithm identifier: the fixed part of every
// PKCS#8 P-256 private key, whether or not the engine adds the public key.
const PKCS8_HEAD = '020100301306072a8648ce3d020106082a8648ce3d030107';
const SEALED_BY_SHELL = 'sealed:v1:s:';

function forms(text: string): Buffer[] {
  return [Buffer.from(text, 'latin1'), Buffer.from(text, 'utf16le')];
}

async function profileBytes(dir: string): Promise<Buffer[]> {
  const out: Buffer[] = [];
  const walk = async (d: string) => {
    let names;
    try {
      names = await readdir(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const n of names) {
      const p = join(d, n.name);
      if (n.isDirectory()) await walk(p);
      else if (n.isFile()) out.push(await readFile(p).catch(() => Buffer.alloc(0)));
    }
  };
  await walk(dir);
  return out;
}

const seccomp = async (pid: number) => /^Seccomp:\s+(\d+)$/m.exec(await readFile(`/proc/${pid}/status`, 'utf8'))?.[1];

const count = (files: Buffer[], needles: Buffer[]) =>
  files.reduce((n, f) => n + needles.reduce((m, x) => m + (f.includes(x) ? 1 : 0), 0), 0);

describe('identity at rest and the sandboxed web process in the shell', () => {
  let xvfb: Xvfb;
  let home: Home;
  let otherCache: string;
  before(async () => {
    xvfb = await startXvfb();
    home = await makeHome();
    otherCache = join(home.dir, 'cache', 'other-app', 'session');
    mkdirSync(dirname(otherCache), { recursive: true });
    writeFileSync(otherCache, 'not for the messenger');
  });
  after(async () => {
    await xvfb?.stop();
    // The web view's helper processes may still be writing caches for a moment.
    for (let i = 0; i < 10; i++) {
      try {
        await home?.remove();
        break;
      } catch {
        await new Promise((r) => setTimeout(r, 300));
      }
    }
  });

  it('stores the private keys sealed, never as PKCS#8 hex or bytes', async () => {
    const shell = startShell(home.env(xvfb.display));
    try {
      await waitFor(async () => count(await profileBytes(home.dataDir), forms(SEALED_BY_SHELL)) > 0 || null,
        'the sealed identity record on disk', SLOW);
    } finally {
      await shell.stop();
    }
    const files = await profileBytes(home.dir);
    assert.ok(count(files, forms(SEALED_BY_SHELL)) > 0);
    const head = [...forms(PKCS8_HEAD), Buffer.from(PKCS8_HEAD, 'hex')];
    assert.equal(count(files, head), 0, 'a private key lies in the profile in clear');
  });

  it('runs the web process in its own mount, pid, network and host namespaces with a seccomp filter', async () => {
    const shell = startShell(home.env(xvfb.display));
    try {
      const web = (await waitFor(() => webProcess(shell.proc.pid!), 'the web process', SLOW))!;
      // The sealed identity above was written from this same sandbox, so the
      // document, the bridge and storage all work inside it; both files
      // exist outside.
      const keyFile = join(home.configDir, 'storage-key');
      const database = join(home.dataDir, 'databases', 'indexeddb');
      assert.ok(existsSync(keyFile) && existsSync(database));

      for (const ns of ['mnt', 'pid', 'net', 'uts']) {
        const [outside, inside] = await Promise.all([
          readlink(`/proc/${shell.proc.pid}/ns/${ns}`),
          readlink(`/proc/${web}/ns/${ns}`),
        ]);
        assert.notEqual(inside, outside, `${ns} namespace shared with the shell`);
      }
      assert.equal(await seccomp(shell.proc.pid!), '0');
      assert.equal(await seccomp(web), '2', 'no seccomp filter on the web process');

      // Seen from inside, the user's home holds neither the key nor the
      // database that the shell and the network process keep there.
      const root = `/proc/${web}/root`;
      assert.equal(existsSync(join(root, keyFile)), false, 'the web process sees the storage key');
      assert.equal(existsSync(join(root, database)), false, 'the web process sees the database');
      assert.equal(existsSync(join(root, '/usr/lib')), true, 'the sandbox view is not readable at all');

      // Of the user's cache folder it sees only the app's own part.
      assert.equal(existsSync(join(root, otherCache)), false, 'the web process sees another program\'s cache');
      assert.equal(existsSync(join(root, home.dir, 'cache', 'velocrin')), true, 'the engine has no cache folder');
    } finally {
      await shell.stop();
    }
  });
});
