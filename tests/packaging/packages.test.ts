// The two Debian packages as a user and an operator get them: built by
// tools/package.sh, checked with Debian's own tools, installed in a
// simulation, and run from a root they were unpacked into, the app by its
// desktop entry with the build directory moved away.
//
// Run this file alone (tools/test.sh runs it last): it configures the shared
// build for /usr and renames the build directory while the packaged app runs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readlinkSync, renameSync } from 'node:fs';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { spawn } from 'node:child_process';
import { BUILD_DIR, ROOT } from '../support/paths.ts';
import { freePort, waitFor } from '../support/net.ts';
import { sendDeleteWindow, startXvfb, visibleWindows, windowProperty } from '../support/xvfb.ts';
import {
  buildPackages,
  desktopEntry,
  escapeRegExp,
  installedEnv,
  launchDesktopEntry,
  run,
  unpack,
  type Packages,
} from '../support/packages.ts';
import { makeHome, SLOW } from '../shell/harness.ts';

const APP_ID = 'org.velocrin.messenger';
const TITLE = 'VELOCRIN — Post-Quantum Messenger';
const ICON_SIZES = [16, 32, 48, 64, 128, 256, 512];
const DEFAULTS_FILE = '/etc/default/velocrin-relay';
const UNIT_FILE = '/lib/systemd/system/velocrin-relay.service';
const RELAY_BIN = '/usr/sbin/velocrin-relay';

// Every regular file of each package, by path: the desktop looks for the
// entry, icons and metadata there, the service manager for the unit.
const FILES: Record<keyof Packages, string[]> = {
  app: [
    '/usr/bin/velocrin',
    `/usr/share/applications/${APP_ID}.desktop`,
    `/usr/share/metainfo/${APP_ID}.metainfo.xml`,
    `/usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
    ...ICON_SIZES.map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
    '/usr/share/man/man1/velocrin.1.gz',
    '/usr/share/doc/velocrin/changelog.gz',
    '/usr/share/doc/velocrin/copyright',
  ],
  relay: [
    RELAY_BIN,
    UNIT_FILE,
    DEFAULTS_FILE,
    '/usr/share/man/man8/velocrin-relay.8.gz',
    '/usr/share/doc/velocrin-relay/changelog.gz',
    '/usr/share/doc/velocrin-relay/copyright',
  ],
};

async function fileList(deb: string): Promise<{ files: string[]; owners: Set<string> }> {
  const r = await run('dpkg-deb', ['--contents', deb]);
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stdout.split('\n').filter(Boolean);
  return {
    files: lines.filter((l) => l.startsWith('-')).map((l) => l.replace(/^.* \.\//, '/')).sort(),
    owners: new Set(lines.map((l) => l.split(/\s+/)[1])),
  };
}

async function field(deb: string, name: string): Promise<string> {
  const r = await run('dpkg-deb', ['--field', deb, name]);
  assert.equal(r.code, 0, r.stderr);
  return r.stdout.trim();
}

// The `--flag` names a text lists where it describes them: --help's option
// lines, the manual page's tagged paragraphs in OPTIONS.
function helpFlags(help: string): Set<string> {
  return new Set([...help.matchAll(/^\s+(?:-[a-z], )?(--[a-z][a-z-]*)/gm)].map((m) => m[1]));
}
function manFlags(roff: string): Set<string> {
  const options = /^\.SH OPTIONS\n([\s\S]*?)^\.SH /m.exec(roff)?.[1] ?? '';
  const tags = [...options.matchAll(/^\.TP\n(.*)$/gm)].map((m) => m[1].replaceAll('\\-', '-'));
  return new Set(tags.flatMap((t) => [...t.matchAll(/(--[a-z][a-z-]*)/g)].map((m) => m[1])));
}

// The `Key=value` lines of a unit or environment file; a key may repeat.
function settings(text: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const m of text.matchAll(/^([A-Za-z_]+)=(.*)$/gm)) out.set(m[1], [...(out.get(m[1]) ?? []), m[2]]);
  return out;
}

// _NET_WM_ICON: width, height, then width*height ARGB pixels, per size.
async function windowIcons(display: string, id: number): Promise<Map<number, number[]>> {
  const r = await run('xprop', ['-id', String(id), '-notype', '32c', '_NET_WM_ICON'], {
    env: { ...process.env, DISPLAY: display },
  });
  const values = (r.stdout.split(' = ')[1] ?? '').split(',').map((v) => Number(v.trim()));
  const out = new Map<number, number[]>();
  for (let i = 0; i + 2 <= values.length && values[i] > 0; ) {
    const [w, h] = [values[i], values[i + 1]];
    out.set(w, values.slice(i + 2, i + 2 + w * h));
    i += 2 + w * h;
  }
  return out;
}

async function pngAsArgb(path: string): Promise<number[]> {
  const r = await new Promise<Buffer>((resolve, reject) => {
    const p = spawn('convert', [path, '-depth', '8', 'rgba:-'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks: Buffer[] = [];
    p.stdout.on('data', (d: Buffer) => chunks.push(d));
    p.once('error', reject);
    p.once('close', (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error(`convert ${path}: ${code}`))));
  });
  const out: number[] = [];
  for (let i = 0; i < r.length; i += 4) out.push(((r[i + 3] << 24) | (r[i] << 16) | (r[i + 1] << 8) | r[i + 2]) >>> 0);
  return out;
}

// The identity record, sealed with the shell's key, in the document's
// IndexedDB files: the document loaded, ran, reached the bridge and stored.
async function sealedIdentityStored(dataDir: string): Promise<boolean> {
  const dbDir = join(dataDir, 'databases', 'indexeddb');
  const files = (await readdir(dbDir, { recursive: true, withFileTypes: true })).filter((e) => e.isFile());
  for (const f of files) {
    const bytes = await readFile(join(f.parentPath, f.name)).catch(() => Buffer.alloc(0));
    if (bytes.includes('sealed:v1:s:', 0, 'latin1') || bytes.includes('sealed:v1:s:', 0, 'utf16le')) return true;
  }
  return false;
}

const alive = (pid: number) => existsSync(`/proc/${pid}`);

describe('Debian packages', () => {
  let work: string;
  let pkgs: Packages;
  let root: string; // both packages unpacked, as they would lie under /
  // A first build of everything may come before the packages.
  before(async () => {
    work = await mkdtemp(join(tmpdir(), 'velocrin-packages-'));
    pkgs = await buildPackages(join(work, 'dist'));
    root = join(work, 'root');
    await unpack([pkgs.app, pkgs.relay], root);
  }, { timeout: 30 * 60_000 });
  after(async () => {
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('hold exactly the files the desktop and the service manager look for, owned by root, with computed dependencies', async () => {
    const arch = (await run('dpkg', ['--print-architecture'])).stdout.trim();
    const version = JSON.parse(readFileSync(join(ROOT, 'build-settings.json'), 'utf8')).version as string;
    for (const [name, deb] of Object.entries(pkgs) as [keyof Packages, string][]) {
      const { files, owners } = await fileList(deb);
      assert.deepEqual(files, [...FILES[name]].sort(), name);
      assert.deepEqual([...owners], ['root/root'], name);
      assert.equal(await field(deb, 'Version'), version, name);
      assert.equal(await field(deb, 'Architecture'), arch, name);
    }
    const appDepends = await field(pkgs.app, 'Depends');
    for (const lib of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsecret-1-0', 'libbrotli1', 'libssl3', 'fonts-inter', 'fonts-jetbrains-mono'])
      assert.match(appDepends, new RegExp(`(^|, )${escapeRegExp(lib)}( |,|$)`), `velocrin depends on ${lib}`);
    assert.match(await field(pkgs.app, 'Recommends'), /(^|, )fonts-noto-color-emoji( |,|$)/);
    const relayDepends = await field(pkgs.relay, 'Depends');
    assert.match(relayDepends, /(^|, )libc6 /);
    assert.doesNotMatch(relayDepends, /gtk|webkit|glib|soup|secret|brotli/);
  });

  it('pass desktop-file-validate, appstreamcli, systemd-analyze and lintian without errors', async () => {
    // The unit names the installed binary; systemd-analyze checks that it
    // exists, so a copy names the unpacked one.
    const unitCopy = join(work, 'velocrin-relay.service');
    const unit = readFileSync(join(root, UNIT_FILE), 'utf8');
    assert.ok(unit.includes(`ExecStart=${RELAY_BIN} `));
    await writeFile(unitCopy, unit.replace(`ExecStart=${RELAY_BIN}`, `ExecStart=${root}${RELAY_BIN}`));

    const checks: [string, string[], (r: { stdout: string; stderr: string }) => void][] = [
      ['desktop-file-validate', [join(root, `usr/share/applications/${APP_ID}.desktop`)], (r) => assert.equal(r.stdout + r.stderr, '')],
      ['appstreamcli', ['validate', '--no-net', '--pedantic', join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`)], () => {}],
      // Unknown keys and bad values are only warned about: any output fails.
      ['systemd-analyze', ['verify', '--man=no', unitCopy], (r) => assert.equal(r.stderr, '')],
      // Exposure 2.0 at most: the sandbox settings are in place.
      ['systemd-analyze', ['security', '--offline=true', '--threshold=20', unitCopy], () => {}],
      ['lintian', ['--fail-on', 'error', '--tag-display-limit', '0', pkgs.app, pkgs.relay], (r) => assert.doesNotMatch(r.stdout, /^E: /m)],
    ];
    for (const [cmd, args, look] of checks) {
      const r = await run(cmd, args);
      assert.equal(r.code, 0, `${cmd} ${args[0]}: ${r.stdout}${r.stderr}`);
      look(r);
    }
  });

  it('state the licence: GPL-3.0-or-later in the machine-readable copyright, the AppStream metadata and the source tree', async () => {
    const gpl = readFileSync('/usr/share/common-licenses/GPL-3', 'utf8');
    assert.equal(readFileSync(join(ROOT, 'LICENSE'), 'utf8'), gpl);
    for (const pkg of ['velocrin', 'velocrin-relay']) {
      const text = readFileSync(join(root, `usr/share/doc/${pkg}/copyright`), 'utf8');
      const paragraphs = text.split(/\n\n+/).map((p) => p.trim());
      assert.match(paragraphs[0], /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m, pkg);
      const own = paragraphs.find((p) => /^Files: \*$/m.test(p));
      assert.ok(own, `${pkg}: a Files: * paragraph`);
      assert.match(own, /^License: GPL-3\.0\+$/m, pkg);
      assert.match(own, /either version 3 of the License, or\n \(at your option\) any later version/, pkg);
      assert.ok(own.includes('"/usr/share/common-licenses/GPL-3"'), `${pkg}: refers to the GPL-3 text`);
    }
    const meta = readFileSync(join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`), 'utf8');
    assert.match(meta, /<project_license>GPL-3\.0-or-later<\/project_license>/);
    assert.equal(JSON.parse(readFileSync(join(ROOT, 'package.json'), 'utf8')).license, 'GPL-3.0-or-later');
  });

  it('install together on this system (apt-get --simulate resolves every dependency)', async () => {
    const r = await run('apt-get', ['install', '--simulate', '--no-install-recommends', pkgs.app, pkgs.relay]);
    assert.equal(r.code, 0, r.stderr);
    for (const name of ['velocrin', 'velocrin-relay']) assert.match(r.stdout, new RegExp(`^Inst ${name} \\(`, 'm'));
  });

  it('every program and its manual page name the same flags in --help', async () => {
    const pages: [string, string][] = [
      [RELAY_BIN, '/usr/share/man/man8/velocrin-relay.8.gz'],
      ['/usr/bin/velocrin', '/usr/share/man/man1/velocrin.1.gz'],
    ];
    for (const [bin, page] of pages) {
      const help = await run(join(root, bin), ['--help']);
      assert.equal(help.code, 0, help.stderr);
      const fromHelp = helpFlags(help.stdout);
      assert.ok(fromHelp.has('--help'), help.stdout);
      const fromMan = manFlags(gunzipSync(readFileSync(join(root, page))).toString('utf8'));
      assert.deepEqual([...fromMan].sort(), [...fromHelp].sort(), `${page} against ${bin} --help`);
    }
  });

  it('run the relay as a hardened service with its flags from the defaults file and descriptors for every connection', async () => {
    const unit = settings(readFileSync(join(root, UNIT_FILE), 'utf8'));
    assert.deepEqual(unit.get('ExecStart'), [`${RELAY_BIN} $VELOCRIN_RELAY_ARGS`]);
    assert.deepEqual(unit.get('EnvironmentFile'), [`-${DEFAULTS_FILE}`]);
    const hardening: [string, string][] = [
      ['DynamicUser', 'yes'],
      ['ProtectSystem', 'strict'],
      ['ProtectHome', 'yes'],
      ['NoNewPrivileges', 'yes'],
      ['PrivateTmp', 'yes'],
      ['RestrictAddressFamilies', 'AF_INET AF_INET6 AF_UNIX'],
    ];
    for (const [key, value] of hardening) assert.deepEqual(unit.get(key), [value], key);

    const help = (await run(join(root, RELAY_BIN), ['--help'])).stdout;
    const maxConnections = Number(/^\s+--max-connections\b.*\(default (\d+)\)/m.exec(help)?.[1]);
    assert.ok(maxConnections > 0, help);
    const limit = Number(unit.get('LimitNOFILE')?.[0]);
    assert.ok(limit >= maxConnections + 16 && limit <= 2 * maxConnections, `LimitNOFILE=${limit} for --max-connections ${maxConnections}`);

    // Room beside the message bytes --memory bounds, but a bound all the same.
    const MiB = 1024 * 1024;
    const sizeOf = (v: string | undefined) => Number(/^(\d+)([MG])$/.exec(v ?? '')?.[1]) * (v?.endsWith('G') ? 1024 : 1) * MiB;
    const memory = sizeOf(/^\s+--memory\b[\s\S]*?\(default (\d+[MG])\b/m.exec(help)?.[1]);
    const memoryMax = sizeOf(unit.get('MemoryMax')?.[0]);
    assert.ok(memoryMax >= 1.25 * memory && memoryMax <= 2 * memory, `MemoryMax=${unit.get('MemoryMax')} for --memory ${memory / MiB}M`);
    const threads = Number(/^\s+--threads\b.*at most (\d+)/m.exec(help)?.[1]);
    const tasks = Number(unit.get('TasksMax')?.[0]);
    assert.ok(tasks >= threads + 4 && tasks <= 256, `TasksMax=${tasks} for at most ${threads} event loops`);
  });

  it('the proxy example of the defaults file raises every per-address limit the relay has', async () => {
    const defaults = readFileSync(join(root, DEFAULTS_FILE), 'utf8');
    const proxy = /^#\s+VELOCRIN_RELAY_ARGS="(--listen 127\.0\.0\.1 [^"]*--max-per-address[^"]*)"/m.exec(defaults)?.[1];
    assert.ok(proxy, defaults);
    const help = (await run(join(root, RELAY_BIN), ['--help'])).stdout;
    const perClient = [...helpFlags(help)].filter((f) => /^--max-(pending-)?per-/.test(f));
    assert.ok(perClient.includes('--max-pending-per-address'), help);
    for (const flag of perClient) assert.match(proxy, new RegExp(`${flag} \\d+`), `${flag} in the proxy example`);
    // Every flag of the example parses: the relay stops only at the bad port after them.
    const r = await run(join(root, RELAY_BIN), [...proxy.split(/\s+/), '--port', '99999']);
    assert.match(r.stderr, /invalid value for --port/);
  });

  it('the relay from its package, started with the flags of its defaults file, answers /health', async () => {
    // The shell reads the defaults file as systemd's EnvironmentFile= would
    // for this simple form; the port is swapped for a free one.
    const args = (await run('sh', ['-c', `. "$1" && printf '%s' "$VELOCRIN_RELAY_ARGS"`, 'sh', join(root, DEFAULTS_FILE)])).stdout;
    assert.match(args, /--listen 127\.0\.0\.1\b/);
    const port = await freePort();
    const relay = spawn(join(root, RELAY_BIN), [...args.split(/\s+/).filter(Boolean), '--port', String(port)], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    relay.stderr!.on('data', (d) => (err += d));
    const closed = new Promise((r) => relay.once('close', r));
    try {
      const body = await waitFor(async () => {
        const res = await fetch(`http://127.0.0.1:${port}/health`);
        return res.ok ? res.text() : null;
      }, `the packaged relay on port ${port}`);
      assert.equal(body, 'ok\n');
    } finally {
      relay.kill('SIGTERM');
      await closed;
    }
    assert.equal(relay.exitCode, 0, err);
  });

  it('the app from its package, started by its desktop entry with the build directory moved away, opens its window with its class and icon and loads its document', { timeout: 4 * SLOW }, async () => {
    for (const bin of ['usr/bin/velocrin', RELAY_BIN.slice(1)]) {
      const text = (await run('strings', ['-a', join(root, bin)])).stdout;
      for (const dir of [BUILD_DIR, ROOT]) assert.ok(!text.includes(dir), `${bin} names ${dir}`);
    }
    const entry = desktopEntry(root, APP_ID);
    assert.equal(entry.Icon, APP_ID);
    assert.equal(entry.StartupWMClass, APP_ID);

    // The build directory comes back however this process ends.
    const away = `${BUILD_DIR}.away-${process.pid}`;
    const restore = () => {
      if (existsSync(away) && !existsSync(BUILD_DIR)) renameSync(away, BUILD_DIR);
    };
    const restoreAndStop = () => {
      restore();
      process.exit(1);
    };
    process.once('exit', restore);
    for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) process.once(sig, restoreAndStop);
    const xvfb = await startXvfb('1600x1000x24');
    const home = await makeHome();
    const log = join(home.dir, 'velocrin.log');
    let pid = 0;
    try {
      renameSync(BUILD_DIR, away);
      await launchDesktopEntry(APP_ID, installedEnv(root, home.env(xvfb.display)), log);
      const [id] = (await waitFor(async () => {
        const ids = await visibleWindows(xvfb.display, `^${escapeRegExp(entry.StartupWMClass)}$`);
        return ids.length ? ids : null;
      }, 'the window of the packaged app', SLOW).catch((e: Error) => {
        throw new Error(`${e.message}\n${readFileSync(log, 'utf8')}`);
      })) as number[];
      pid = Number(await windowProperty(xvfb.display, id, '_NET_WM_PID'));
      // The unpacked binary runs, not one of the build or of the system.
      assert.equal(readlinkSync(`/proc/${pid}/exe`), join(root, 'usr/bin/velocrin'));
      assert.equal(await windowProperty(xvfb.display, id, 'WM_CLASS'), `"velocrin", "${entry.StartupWMClass}"`);
      assert.equal(await windowProperty(xvfb.display, id, '_NET_WM_NAME'), JSON.stringify(TITLE));

      // GTK found the icon named by the entry in the unpacked theme and gave
      // the window its pixels.
      const icons = await windowIcons(xvfb.display, id);
      const sizes = [...icons.keys()].filter((s) => ICON_SIZES.includes(s));
      assert.ok(sizes.length > 0, `window icon sizes: ${[...icons.keys()].join(', ') || 'none'}`);
      for (const size of sizes)
        assert.deepEqual(icons.get(size), await pngAsArgb(join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${entry.Icon}.png`)), `${size}px`);

      await waitFor(() => sealedIdentityStored(home.dataDir), 'the document to store its identity', SLOW);

      await sendDeleteWindow(xvfb.display, id);
      await waitFor(() => !alive(pid), 'the app to end on WM_DELETE_WINDOW', 10_000);
    } finally {
      if (pid && alive(pid)) process.kill(pid, 'SIGTERM');
      restore();
      process.removeListener('exit', restore);
      for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) process.removeListener(sig, restoreAndStop);
      await xvfb.stop();
      // The web view's helpers may still be writing for a moment.
      await waitFor(async () => {
        await home.remove();
        return true;
      }, 'the home to go', 5_000);
    }
  });
});
