// The identity the real shell's document writes to its IndexedDB files holds
// its private keys sealed under the shell's storage key: no PKCS#8 key, as
// hex text or as bytes, appears anywhere in the profile.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { waitFor } from '../support/net.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, SLOW, startShell, type Home } from './harness.ts';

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

const count = (files: Buffer[], needles: Buffer[]) =>
  files.reduce((n, f) => n + needles.reduce((m, x) => m + (f.includes(x) ? 1 : 0), 0), 0);

describe('identity at rest in the shell', () => {
  let xvfb: Xvfb;
  let home: Home;
  before(async () => {
    xvfb = await startXvfb();
    home = await makeHome();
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
});
