// What forged relay records cost a messenger: how long a real packet waits
// behind forged ones (sent into the lobby, or into the conversation's own
// room with numbers far ahead), and what packets for a pre-joined room hold
// in memory. In chromium and in the shell's web view, against the real relay
// on 127.0.0.1:8080 (the documents' built-in endpoint); the forger is a peer
// run in this process from the client's own core.
//
//   VELOCRIN_BUILD_DIR=<build> node --import tsx bench/hostile/delay.bench.ts [chromium|webkit|both]
//
// A delay is the time from the real packet leaving the forger's socket to the
// audit bar counting it read (polled every 10 ms).
import { createHash } from 'node:crypto';
import type { Page } from 'playwright-core';
import { By, type WebDriver } from 'selenium-webdriver';
import { launchBrowser } from '../../tests/support/browser.ts';
import { serveDocs } from '../../tests/support/docs.ts';
import { startRelay } from '../../tests/support/relay.ts';
import { waitFor } from '../../tests/support/net.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { makeHome } from '../../tests/shell/harness.ts';
import { forger, junk, LOBBY, type Forger } from '../../tests/e2e/forger.ts';
import { comm, descendants, memKiB } from '../support/proc.ts';

const which = process.argv[2] ?? 'both';
const engines = which === 'both' ? ['chromium', 'webkit'] : [which];

interface Messenger {
  text(id: string): Promise<string | null>;
  click(css: string): Promise<void>;
  setValue(id: string, value: string): Promise<void>;
  // Memory the page holds now, in MiB, after a collection where the engine allows one.
  memory(): Promise<number>;
}

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const hint = (bundle: string) => hex(createHash('sha256').update(Buffer.from(JSON.parse(bundle).ecdh, 'hex')).digest().subarray(0, 8));

async function readAt(a: Messenger, seqText: string): Promise<void> {
  const end = Date.now() + 300_000;
  while ((await a.text('au-seq')) !== seqText) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${seqText}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function scenario(a: Messenger, address: string, wsUrl: string): Promise<Record<string, number | string>> {
  const out: Record<string, number | string> = {};
  const early: Forger = await forger(wsUrl, address);
  let m: Forger | undefined;
  try {
    // The delays first, with a conversation whose room holds nothing.
    m = await forger(wsUrl, address);
    await a.click('#new-btn');
    await a.setValue('peer-key', m.bundle);
    await a.click('#conn-btn');
    await m.peerJoined;
    await new Promise((r) => setTimeout(r, 8000)); // the second join and the relay's replays
    const f = m;
    const timed = async (name: string, forge: () => void) => {
      forge();
      const pkt = await f.seal(name);
      const t0 = performance.now();
      f.sendPacket(pkt);
      await readAt(a, `#0/${pkt.seq + 1}`);
      out[`${name}, ms`] = Math.round(performance.now() - t0);
    };
    await timed('alone', () => {});
    for (const n of [3, 10]) {
      await timed(`behind ${n} far-ahead records in the lobby`, () => {
        for (let i = 0; i < n; i++) f.send(LOBBY, f.conv.sendSeq + 10_000, junk());
      });
      await timed(`behind ${n} far-ahead records in the room`, () => {
        for (let i = 0; i < n; i++) f.send(f.room, f.conv.sendSeq + 10_000 - i, junk());
      });
    }
    // Early packets: a valid request makes the messenger pre-join the
    // forger's room; 25 records of 30 MiB follow, before any conversation
    // with it.
    const me = JSON.parse(early.bundle) as { nick: string };
    const before = await a.memory();
    early.send(LOBBY, Date.now(), {
      pType: 'conn_request', nick: me.nick, bundle: early.bundle, avatarHint: hint(early.bundle), targetHash: hint(address), ts: Date.now(),
    });
    await new Promise((r) => setTimeout(r, 1500));
    const big = 'ab'.repeat(15 * 1024 * 1024);
    // Paced, so the relay's bound on a socket's unsent bytes does not close
    // the messenger's socket: the messenger takes every record.
    for (let i = 0; i < 25; i++) {
      early.send(early.room, 50_000 + i, { iv: '00'.repeat(12), ct: big, type: 'text' });
      await new Promise((r) => setTimeout(r, 600));
    }
    await new Promise((r) => setTimeout(r, 5000));
    out['early buffer: memory before, MiB'] = before;
    out['early buffer: after 25 x 30 MiB, MiB'] = await a.memory();
  } finally {
    early.close();
    m?.close();
  }
  return out;
}

const relay = await startRelay({ port: 8080 });
try {
  for (const engine of engines) {
    if (engine === 'chromium') {
      const docs = await serveDocs();
      const browser = await launchBrowser();
      try {
        const page: Page = await (await browser.newContext()).newPage();
        await page.goto(`${docs.url}/index.html#app`);
        await waitFor(async () => (await page.textContent('#rl-lbl')) === '🟢 Online', 'online', 30_000);
        await waitFor(async () => ((await page.textContent('#my-key-prev')) ?? '').startsWith('{'), 'identity', 30_000);
        const cdp = await page.context().newCDPSession(page);
        const a: Messenger = {
          text: (id) => page.textContent('#' + id),
          click: (css) => page.click(css),
          setValue: (id, v) => page.fill('#' + id, v),
          memory: async () => {
            await cdp.send('HeapProfiler.collectGarbage');
            const { usedSize } = (await cdp.send('Runtime.getHeapUsage')) as { usedSize: number };
            return Math.round(usedSize / 2 ** 20);
          },
        };
        const address = (await page.textContent('#my-key-prev'))!;
        console.log('chromium', JSON.stringify(await scenario(a, address, relay.wsUrl), null, 1));
      } finally {
        await browser.close();
        await docs.close();
      }
    } else {
      const xvfb = await startXvfb();
      const home = await makeHome();
      const shell = await driveShell(home.env(xvfb.display));
      try {
        const d: WebDriver = shell.driver;
        const text = (id: string) =>
          d.executeScript('const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id) as Promise<string | null>;
        await waitFor(async () => ((await text('my-key-prev')) ?? '').startsWith('{'), 'identity', 30_000);
        const address = (await text('my-key-prev'))!;
        await d.findElement(By.css('#landing [data-open-app]')).click();
        await waitFor(async () => (await text('rl-lbl')) === '🟢 Online', 'online', 30_000);
        const web = () => shell.shellPids().flatMap((p) => [p, ...descendants(p)]).find((p) => comm(p).startsWith('WebKitWebProces'))!;
        const a: Messenger = {
          text,
          click: async (css) => d.findElement(By.css(css)).click(),
          setValue: async (id, v) => {
            await d.executeScript(
              'const k = document.getElementById(arguments[0]); k.value = arguments[1]; k.dispatchEvent(new Event("input", { bubbles: true }));', id, v);
          },
          memory: async () => Math.round(memKiB(web(), 'RssAnon') / 1024),
        };
        console.log('webkit', JSON.stringify(await scenario(a, address, relay.wsUrl), null, 1));
      } finally {
        await shell.stop();
        await xvfb.stop();
        await home.remove();
      }
    }
  }
} finally {
  await relay.stop();
}
