// What the documents in the real shell may reach: the relay the user chose
// and their own scheme, nothing else on the network, and no script but
// their own. Two listeners on loopback stand for the chosen relay and for
// anywhere else; what each of them heard is the proof.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import type { WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import type { ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { inPage, loadedShell, makeHome, SLOW, type Home } from './harness.ts';

interface Listener {
  port: number;
  heard: string[];
  server: Server;
}

// Answers every request (with CORS, as the relay does) and every WebSocket
// upgrade (by hanging up); notes what it heard.
async function listen(): Promise<Listener> {
  const heard: string[] = [];
  const server = createServer((req, res) => {
    heard.push(`GET ${req.url}`);
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' }).end('{"ok":true}');
  });
  server.on('upgrade', (req, socket) => {
    heard.push(`WS ${req.url}`);
    socket.destroy();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { port: (server.address() as AddressInfo).port, heard, server };
}

// Every way the document could reach out, each to the given origin.
const REACH = `
  const out = {};
  try { await fetch(a + '/api/stats'); out.fetch = 'answered'; } catch { out.fetch = 'refused'; }
  try {
    const ws = new WebSocket(a.replace('http', 'ws') + '/');
    out.socket = await new Promise((r) => { ws.onopen = () => r('open'); ws.onerror = () => r('refused'); });
  } catch { out.socket = 'refused'; }
  return out;`;

describe('what the documents may reach in the shell', () => {
  let xvfb: Xvfb;
  let home: Home;
  let shell: ShellDriver;
  let driver: WebDriver;
  let relay: Listener;
  let elsewhere: Listener;

  before(async () => {
    [relay, elsewhere] = await Promise.all([listen(), listen()]);
    xvfb = await startXvfb();
    home = await makeHome();
    shell = await loadedShell(home, xvfb.display, `ws://127.0.0.1:${relay.port}`);
    driver = shell.driver;
  });
  after(async () => {
    await shell?.stop();
    await xvfb?.stop();
    await home?.remove();
    for (const l of [relay, elsewhere]) l?.server.close();
  });

  it('reaches the chosen relay by HTTP and WebSocket, and nothing else', async () => {
    const cases: [string, Listener, string, string[]][] = [
      ['the chosen relay', relay, 'answered', ['GET /api/stats', 'WS /']],
      ['anywhere else', elsewhere, 'refused', []],
    ];
    for (const [name, l, fetched, heard] of cases) {
      const r = await inPage(driver, REACH, `http://127.0.0.1:${l.port}`);
      assert.ok(r.ok, name);
      assert.equal((r.value as { fetch: string }).fetch, fetched, name);
      await waitFor(() => heard.every((h) => l.heard.includes(h)), `${name}: the requests`, SLOW);
      await new Promise((res) => setTimeout(res, 300));
      // The document's own polls (the landing's ticker) reach the relay too.
      if (heard.length === 0) assert.deepEqual(l.heard, [], name);
    }
  });

  it('runs no script it did not bring, and still reads the QR reader from its own scheme', async () => {
    const r = await inPage(
      driver,
      `const s = document.createElement('script');
       s.textContent = 'window.__injected = true';
       document.body.append(s);
       const wasm = await fetch('/qr-reader.wasm');
       return { injected: window.__injected === true, reader: wasm.status };`,
    );
    assert.deepEqual(r, { ok: true, value: { injected: false, reader: 200 } });
  });

  it('gives both documents the chosen relay as their one outside connection', async () => {
    const r = await inPage(
      driver,
      `const out = {};
       for (const p of ['/index.html', '/relay-feed.html']) {
         const policy = (await fetch(p)).headers.get('content-security-policy') ?? '';
         out[p] = /connect-src ([^;]*)/.exec(policy)?.[1] ?? null;
       }
       return out;`,
    );
    const chosen = `'self' ws://127.0.0.1:${relay.port} http://127.0.0.1:${relay.port}`;
    assert.deepEqual(r, { ok: true, value: { '/index.html': chosen, '/relay-feed.html': chosen } });
  });
});
