// The command bridge in the real shell and engine: what the main window's
// document can reach, and what frames, other origins and the feed window
// cannot. Driven through the automation build and WebKitWebDriver.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createECDH, createDecipheriv, randomBytes } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { By, error as wdError, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { DOC_DIR } from '../support/paths.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, visibleWindows, type Xvfb } from '../support/xvfb.ts';
import {
  cachedSetting,
  FORGE_SHELL_MESSAGE,
  inPage,
  loadedShell,
  makeHome,
  SLOW,
  startShell,
  WINDOW_CLASS,
  type Home,
} from './harness.ts';

const invoke = (driver: WebDriver, name: string, args?: unknown) =>
  args === undefined
    ? inPage(driver, 'return await __VELOCRIN__.core.invoke(a);', name)
    : inPage(driver, 'return await __VELOCRIN__.core.invoke(a, b);', name, args);

async function value(driver: WebDriver, name: string, args?: unknown): Promise<any> {
  const r = await invoke(driver, name, args);
  assert.ok(r.ok, `${name} failed: ${r.ok ? '' : r.message}`);
  return r.value;
}

describe('command bridge in the shell', () => {
  let xvfb: Xvfb;
  let home: Home;
  let shell: ShellDriver;
  let driver: WebDriver;

  before(async () => {
    xvfb = await startXvfb();
    home = await makeHome();
    shell = await loadedShell(home, xvfb.display);
    driver = shell.driver;
  });
  after(async () => {
    await shell?.stop();
    await xvfb?.stop();
    await home?.remove();
  });

  it('answers get_relay_config to the loaded document with the build settings, in order', async () => {
    assert.equal(await driver.getCurrentUrl(), 'velocrin://app/index.html');
    const want = {
      relay_url: cachedSetting('VELOCRIN_RELAY_URL'),
      relay_onion: cachedSetting('VELOCRIN_RELAY_ONION'),
      version: '0.2.0',
      app_identifier: cachedSetting('VELOCRIN_APP_ID'),
    };
    for (const args of [undefined, {}, { relay_url: 'x', extra: [1] }]) {
      const r = await inPage(driver, 'return JSON.stringify(await __VELOCRIN__.core.invoke("get_relay_config", a));', args);
      assert.deepEqual(r, { ok: true, value: JSON.stringify(want) });
    }
  });

  it('rejects with an Error carrying exactly the bridge failure text', async () => {
    const cases: [string, unknown, string][] = [
      ['Get_relay_config', undefined, 'Command Get_relay_config not found'],
      ['sha256_hash', undefined, 'command sha256_hash missing required key dataHex'],
      ['aes_encrypt', { plaintext: 'p', msgType: 't' }, 'command aes_encrypt missing required key keyHex'],
      [
        'aes_encrypt',
        { keyHex: '00', plaintext: 'p', seq: 1.5, msgType: 't' },
        'invalid args `seq` for command `aes_encrypt`: expected an unsigned 64-bit integer, found the number 1.5',
      ],
      [
        'aes_encrypt',
        { keyHex: '00', plaintext: 'p', seq: -1, msgType: 't' },
        'invalid args `seq` for command `aes_encrypt`: expected an unsigned 64-bit integer, found the integer -1',
      ],
      [
        'sha256_hash',
        { dataHex: '\ud800' },
        'invalid args for command `sha256_hash`: the argument object is not valid JSON',
      ],
    ];
    for (const [name, args, message] of cases) {
      assert.deepEqual(await invoke(driver, name, args), { ok: false, message, isError: true }, `${name}`);
    }
  });

  it('publishes one frozen object and no handler in the main world', async () => {
    const r = await inPage(
      driver,
      `'use strict';
       const v = window.__VELOCRIN__;
       let replaced = true;
       try { v.core.invoke = () => 1; } catch { replaced = false; }
       return {
         members: Object.keys(v).concat(Object.keys(v.core)),
         functions: [v.core.invoke, v.send, v.listen].map((f) => typeof f),
         frozen: Object.isFrozen(v) && Object.isFrozen(v.core),
         replaced,
         writable: Object.getOwnPropertyDescriptor(window, '__VELOCRIN__').writable,
         handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velocrin),
         postHook: typeof window.velocrinPost,
       };`,
    );
    assert.deepEqual(r, {
      ok: true,
      value: {
        members: ['core', 'send', 'listen', 'invoke'],
        functions: Array(3).fill('function'),
        frozen: true,
        replaced: false,
        writable: false,
        handler: 'undefined',
        // the shell's way in stays in the isolated world
        postHook: 'undefined',
      },
    });
  });

  it('gives frames nothing; a frame of another origin is not even loaded', async () => {
    const r = await inPage(
      driver,
      `const same = document.createElement('iframe');
       same.srcdoc = '<p>frame</p>';
       const loaded = new Promise((r) => (same.onload = r));
       document.body.append(same);
       await loaded;
       const w = same.contentWindow;
       const sameOrigin = { bridge: typeof w.__VELOCRIN__, handler: typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.velocrin) };
       same.remove();

       // A data: frame would be an opaque origin with a script of its own;
       // the document's policy refuses to load it at all.
       const opaque = document.createElement('iframe');
       opaque.src = 'data:text/html,<script>parent.postMessage("loaded", "*")<\\/script>';
       const refused = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => r(e.violatedDirective + ' ' + e.blockedURI), { once: true }));
       document.body.append(opaque);
       const dataFrame = await refused;
       opaque.remove();
       return { sameOrigin, dataFrame };`,
    );
    assert.deepEqual(r, {
      ok: true,
      value: {
        sameOrigin: { bridge: 'undefined', handler: 'undefined' },
        dataFrame: 'frame-src data',
      },
    });
  });

  describe('other origins', () => {
    let server: Server;
    let origin = '';
    const seen: string[] = [];
    // A shell of its own whose relay is the server, so that the page may
    // send it the control request below.
    let otherHome: Home;
    let other: ShellDriver;
    before(async () => {
      server = createServer((req, res) => {
        seen.push(req.url ?? '');
        res.writeHead(200, { 'content-type': 'text/html', 'access-control-allow-origin': '*' }).end('<p>other</p>');
      });
      await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
      const port = (server.address() as { port: number }).port;
      origin = `http://127.0.0.1:${port}`;
      otherHome = await makeHome();
      other = await loadedShell(otherHome, xvfb.display, `ws://127.0.0.1:${port}`);
    });
    after(async () => {
      await other?.stop();
      await otherHome?.remove();
      await new Promise<void>((r) => server.close(() => r()));
    });

    it('never load in the window: top-level and frame navigations are refused', async () => {
      const driver = other.driver;
      await inPage(
        driver,
        `const f = document.createElement('iframe');
         f.src = a + '/frame';
         document.body.append(f);
         location.href = a + '/top';`,
        origin,
      );
      // A request the page may make, sent after the refused ones: once it
      // arrives, the navigations had their chance to reach the server.
      await inPage(driver, `await fetch(a + '/after');`, origin);
      await waitFor(() => seen.includes('/after'), 'the control request');
      // Beside them, only what the document asks its relay for by itself.
      assert.deepEqual(seen.filter((u) => !u.startsWith('/api/') && u !== '/health'), ['/after']);
      assert.equal(await driver.getCurrentUrl(), 'velocrin://app/index.html');
      assert.equal((await invoke(driver, 'get_relay_config')).ok, true);
    });
  });

  it('serves the embedded documents on its scheme and nothing else', async () => {
    const r = await inPage(
      driver,
      `const out = {};
       for (const p of ['/index.html', '/relay-feed.html', '/qr-reader.wasm', '/nope.html', '/']) {
         const res = await fetch(p);
         out[p] = { status: res.status, type: res.headers.get('content-type'), length: (await res.arrayBuffer()).byteLength };
       }
       return out;`,
    );
    assert.ok(r.ok);
    const got = r.value as Record<string, { status: number; type: string; length: number }>;
    for (const [name, type] of [['index.html', 'text/html'], ['relay-feed.html', 'text/html'], ['qr-reader.wasm', 'application/wasm']]) {
      const size = (await stat(join(DOC_DIR, name))).size;
      assert.deepEqual(got[`/${name}`], { status: 200, type, length: size }, name);
    }
    assert.equal(got['/nope.html'].status, 404);
    assert.equal(got['/'].status, 404);
  });

  it('opens the feed in a second window of its own, without the bridge', async () => {
    const main = await driver.getWindowHandle();
    await inPage(
      driver,
      `const link = document.createElement('a');
       link.id = 'test-feed-link'; link.href = '/relay-feed.html'; link.target = '_blank'; link.textContent = 'feed';
       link.style.cssText = 'position:fixed;left:10px;top:10px;z-index:2147483647;background:#fff;padding:8px';
       document.body.append(link);`,
    );
    try {
      await driver.findElement(By.id('test-feed-link')).click();
      const handles = await waitFor(async () => {
        const h = await driver.getAllWindowHandles();
        return h.length === 2 ? h : null;
      }, 'the feed window', SLOW);
      const feed = handles!.find((h) => h !== main)!;
      await driver.switchTo().window(feed);
      await waitFor(async () => (await driver.getCurrentUrl()) === 'velocrin://app/relay-feed.html', 'the feed page', SLOW);
      const r = await inPage(
        driver,
        `return { bridge: typeof window.__VELOCRIN__, webkit: typeof window.webkit };`,
      );
      assert.deepEqual(r, { ok: true, value: { bridge: 'undefined', webkit: 'undefined' } });

      // A second request raises the same window instead of opening another.
      await driver.switchTo().window(main);
      await driver.findElement(By.id('test-feed-link')).click();
      await inPage(driver, `await fetch('/index.html');`);
      assert.equal((await driver.getAllWindowHandles()).length, 2);

      // "← Terug" leads to "/": the feed window gives way to the app instead
      // of showing a page of its own there.
      await driver.switchTo().window(feed);
      // The window may be gone before the driver has answered the click.
      await driver
        .findElement(By.css('a.back'))
        .click()
        .catch((e: unknown) => {
          if (!(e instanceof wdError.NoSuchWindowError)) throw e;
        });
      await waitFor(async () => (await driver.getAllWindowHandles()).length === 1, 'the feed window to close', SLOW);
      await driver.switchTo().window(main);
      assert.equal(await driver.getCurrentUrl(), 'velocrin://app/index.html');
      assert.equal((await invoke(driver, 'get_relay_config')).ok, true);

      // window.open from a click: the feed opens again; any other page of
      // ours does not open in a new window.
      await inPage(
        driver,
        `for (const [id, path] of [['test-open-feed', '/relay-feed.html'], ['test-open-main', '/index.html']]) {
           const b = document.createElement('button');
           b.id = id; b.textContent = id; b.onclick = () => window.open(path);
           b.style.cssText = 'position:fixed;left:10px;top:' + (id === 'test-open-feed' ? 60 : 110) + 'px;z-index:2147483647';
           document.body.append(b);
         }`,
      );
      await driver.findElement(By.id('test-open-main')).click();
      await driver.findElement(By.id('test-open-feed')).click();
      await waitFor(async () => (await driver.getAllWindowHandles()).length === 2, 'the feed window from window.open', SLOW);
      await inPage(driver, `await fetch('/index.html');`);
      assert.equal((await driver.getAllWindowHandles()).length, 2);
      const reopened = (await driver.getAllWindowHandles()).find((h) => h !== main)!;
      await driver.switchTo().window(reopened);
      await waitFor(async () => (await driver.getCurrentUrl()) === 'velocrin://app/relay-feed.html', 'the feed page again', SLOW);
      await driver.close();
    } finally {
      await driver.switchTo().window(main);
      await inPage(
        driver,
        `for (const id of ['test-feed-link', 'test-open-feed', 'test-open-main']) document.getElementById(id)?.remove();`,
      );
    }
  });

  it('binds the bridge to the application document, also within the main view', async () => {
    try {
      await driver.executeScript(`location.href = '/relay-feed.html';`);
      await waitFor(async () => (await driver.getCurrentUrl()) === 'velocrin://app/relay-feed.html', 'the feed page', SLOW);
      await waitFor(async () => (await driver.executeScript('return document.readyState')) === 'complete', 'load', SLOW);
      assert.equal(await driver.executeScript('return typeof window.__VELOCRIN__'), 'undefined');
    } finally {
      await driver.executeScript(`location.href = '/index.html';`);
      await waitFor(async () => (await driver.getCurrentUrl()) === 'velocrin://app/index.html', 'the app again', SLOW);
      await waitFor(async () => (await driver.executeScript('return document.readyState')) === 'complete', 'load', SLOW);
    }
    assert.equal((await invoke(driver, 'get_relay_config')).ok, true);
  });

  it('hands the document one private storage key, kept in a 0600 file without a keyring', async () => {
    const a = await inPage(driver, 'return await __VELOCRIN__.send("key");');
    const b = await inPage(driver, 'return await __VELOCRIN__.send("key");');
    assert.ok(a.ok && b.ok);
    assert.match(a.value as string, /^[0-9a-f]{64}$/);
    assert.equal(b.value, a.value);
    const file = join(home.configDir, 'storage-key');
    assert.equal((await readFile(file, 'utf8')).trim(), a.value);
    assert.equal((await stat(file)).mode & 0o777, 0o600);
    assert.equal((await stat(home.configDir)).mode & 0o777, 0o700);
  });

  it('saves downloads beside existing files instead of over them, and tells the document where', async () => {
    const { writeFile, readdir } = await import('node:fs/promises');
    await writeFile(join(home.dir, 'bericht.txt'), 'mine');
    await inPage(
      driver,
      `window.savedReports = [];
       __VELOCRIN__.listen('saved', (json) => savedReports.push(json));
       const link = document.createElement('a');
       link.id = 'test-download'; link.download = 'bericht.txt';
       link.href = URL.createObjectURL(new Blob(['received'], { type: 'text/plain' }));
       link.textContent = 'download';
       link.style.cssText = 'position:fixed;left:10px;top:10px;z-index:2147483647;background:#fff;padding:8px';
       document.body.append(link);`,
    );
    // A page script posing as the shell reports nothing: only the two real reports arrive.
    const forged = await inPage(driver, FORGE_SHELL_MESSAGE, 'saved', JSON.stringify({ url: 'blob:x', name: 'nep.txt', folder: '/' }));
    assert.equal(forged.ok, true, JSON.stringify(forged));
    try {
      for (const n of [1, 2]) {
        await driver.findElement(By.id('test-download')).click();
        await waitFor(async () => (await readdir(home.dir)).includes(`bericht (${n}).txt`), `download ${n}`, SLOW);
      }
      const contents = async (name: string) => readFile(join(home.dir, name), 'utf8');
      assert.deepEqual(
        await Promise.all(['bericht.txt', 'bericht (1).txt', 'bericht (2).txt'].map(contents)),
        ['mine', 'received', 'received'],
      );
      // The report comes once the file is complete; each names the link's address.
      const reports = (await waitFor(async () => {
        const r = (await driver.executeScript('return savedReports')) as string[];
        return r.length === 2 ? r : null;
      }, 'two reports', SLOW))!;
      const url = await driver.executeScript("return document.getElementById('test-download').href");
      assert.deepEqual(reports, [1, 2].map((n) => JSON.stringify({ url, name: `bericht (${n}).txt`, folder: home.dir })));
      assert.equal(await driver.getCurrentUrl(), 'velocrin://app/index.html');
    } finally {
      await inPage(driver, `document.getElementById('test-download')?.remove();`);
    }
  });

  describe('cryptographic commands through the bridge', () => {
    it('round-trips Kyber-768: kem_generate, kem_encapsulate, kem_decapsulate', async () => {
      const keys = await value(driver, 'kem_generate');
      assert.equal(JSON.stringify(keys), `{"public_key":"${keys.public_key}","secret_key":"${keys.secret_key}"}`);
      assert.equal(keys.public_key.length, 1184 * 2);
      assert.equal(keys.secret_key.length, 2400 * 2);
      const enc = await value(driver, 'kem_encapsulate', { publicKeyHex: keys.public_key });
      assert.equal(JSON.stringify(enc), `{"ciphertext":"${enc.ciphertext}","shared_secret":"${enc.shared_secret}"}`);
      assert.equal(enc.ciphertext.length, 1088 * 2);
      const dec = await value(driver, 'kem_decapsulate', { secretKeyHex: keys.secret_key, ciphertextHex: enc.ciphertext });
      assert.equal(dec, enc.shared_secret);
      assert.match(dec, /^[0-9a-f]{64}$/);
    });

    it('round-trips AES-256-GCM with the messenger associated data, the empty text included', async () => {
      const keyHex = randomBytes(32).toString('hex');
      const cases: [string, number, string][] = [
        ['', 0, 'text'],
        ['hallo wereld', 1, 'text'],
        ['héllo 🌍 — ünïcode', 9007199254740991, 'file'],
      ];
      for (const [plaintext, seq, msgType] of cases) {
        const enc = await value(driver, 'aes_encrypt', { keyHex, plaintext, seq, msgType });
        assert.equal(
          JSON.stringify(enc),
          `{"nonce":"${enc.nonce}","ciphertext":"${enc.ciphertext}","seq":${seq}}`,
        );
        assert.equal(enc.seq, seq);
        assert.equal(enc.nonce.length, 24);
        const back = await value(driver, 'aes_decrypt', { keyHex, nonce: enc.nonce, ciphertext: enc.ciphertext, seq, msgType });
        assert.equal(back, plaintext);

        // The same bytes open with an independent AES-GCM and the
        // associated data "velocrin:<seq>:<msgType>".
        const ct = Buffer.from(enc.ciphertext, 'hex');
        const d = createDecipheriv('aes-256-gcm', Buffer.from(keyHex, 'hex'), Buffer.from(enc.nonce, 'hex'));
        d.setAAD(Buffer.from(`velocrin:${seq}:${msgType}`, 'utf8'));
        d.setAuthTag(ct.subarray(ct.length - 16));
        assert.equal(Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]).toString('utf8'), plaintext);

        const wrongSeq = await invoke(driver, 'aes_decrypt', { keyHex, nonce: enc.nonce, ciphertext: enc.ciphertext, seq: seq + 1, msgType });
        assert.deepEqual(wrongSeq, { ok: false, message: 'Decryption failed — wrong key or tampered message', isError: true });
      }
    });

    it('agrees on an ECDH secret with a key pair the test holds', async () => {
      const ours = createECDH('prime256v1');
      const ourPublic = ours.generateKeys('hex', 'uncompressed');
      const r = await value(driver, 'ecdh_exchange', { theirPublicHex: ourPublic });
      assert.equal(JSON.stringify(r), `{"our_public":"${r.our_public}","shared":"${r.shared}"}`);
      assert.match(r.our_public, /^04[0-9a-f]{128}$/);
      assert.equal(r.shared, ours.computeSecret(Buffer.from(r.our_public, 'hex')).toString('hex'));
    });
  });
});

describe('per-user data of the shell', () => {
  let xvfb: Xvfb;
  before(async () => {
    xvfb = await startXvfb();
  });
  after(async () => {
    await xvfb?.stop();
  });

  it('keeps the document database and the storage key across restarts', async () => {
    const home = await makeHome();
    try {
      const mark = randomBytes(8).toString('hex');
      const idb = `const open = () => new Promise((res, rej) => {
                     const r = indexedDB.open('shell-test', 1);
                     r.onupgradeneeded = () => r.result.createObjectStore('s');
                     r.onsuccess = () => res(r.result); r.onerror = () => rej(r.error); });
                   const db = await open();
                   const tx = (mode) => db.transaction('s', mode).objectStore('s');
                   const done = (req) => new Promise((res, rej) => { req.onsuccess = () => res(req.result); req.onerror = () => rej(req.error); });`;
      let first = await driveShell(home.env(xvfb.display));
      let key: unknown;
      try {
        const w = await inPage(first.driver, `${idb} await done(tx('readwrite').put(a, 'k')); return await __VELOCRIN__.send("key");`, mark);
        assert.ok(w.ok, w.ok ? '' : w.message);
        key = w.value;
      } finally {
        await first.stop();
      }
      first = await driveShell(home.env(xvfb.display));
      try {
        const r = await inPage(first.driver, `${idb} return [await done(tx('readonly').get('k')), await __VELOCRIN__.send("key")];`);
        assert.deepEqual(r, { ok: true, value: [mark, key] });
      } finally {
        await first.stop();
      }
    } finally {
      await home.remove();
    }
  });

  it('answers get_relay_config with the relay chosen on the command line, remembered for later starts', async () => {
    const home = await makeHome();
    try {
      const onion = `ws://${'abcdefgh234567'.repeat(4)}.onion`;
      const chosen = startShell(home.env(xvfb.display), undefined, ['--relay=wss://relay.example.org:8443/ws', '--relay-onion', onion]);
      try {
        await waitFor(async () => (await visibleWindows(xvfb.display, WINDOW_CLASS)).length === 1, 'the window', SLOW);
      } finally {
        await chosen.stop();
      }
      // The next start, without options, still talks to that relay.
      const s = await driveShell(home.env(xvfb.display));
      try {
        const r = await inPage(s.driver, 'return JSON.stringify(await __VELOCRIN__.core.invoke("get_relay_config"));');
        assert.deepEqual(r, {
          ok: true,
          value: JSON.stringify({
            relay_url: 'wss://relay.example.org:8443/ws',
            relay_onion: onion,
            version: '0.2.0',
            app_identifier: cachedSetting('VELOCRIN_APP_ID'),
          }),
        });
      } finally {
        await s.stop();
      }
    } finally {
      await home.remove();
    }
  });

  it('refuses to make a new key when the old one lives in an unreachable keyring', async () => {
    const home = await makeHome();
    try {
      const { mkdir, writeFile, readdir } = await import('node:fs/promises');
      await mkdir(home.configDir, { recursive: true, mode: 0o700 });
      await writeFile(join(home.configDir, 'storage-key.in-keyring'), '', { mode: 0o600 });
      const s = await driveShell(home.env(xvfb.display));
      try {
        const r = await inPage(s.driver, 'return await __VELOCRIN__.send("key");');
        assert.deepEqual(r, {
          ok: false,
          message: 'the storage key is kept in the desktop keyring (Secret Service), which cannot be reached',
          isError: true,
        });
        assert.deepEqual(await readdir(home.configDir), ['storage-key.in-keyring']);
      } finally {
        await s.stop();
      }
    } finally {
      await home.remove();
    }
  });
});
