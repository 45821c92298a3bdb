// What a sent bubble's mark and the chat header promise, between two
// chromium clients through a real relay on loopback: "✓✓" once the peer has
// read, "✓" for what the relay keeps for a peer that is away (and the header
// says so), "⏳" while the relay has not vouched for a packet (also over a
// path that died with the socket still looking open), and no mark for what
// went nowhere.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { answerQuestion, bubbles, connectTo, copyAddress, send, type Bubble } from './ui-client.ts';
import { throughRelay, type RelayPath } from './support/relay-route.ts';
import { docsInBrowser } from './support/suite.ts';
import { forger } from './forger.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');
const ON = '📡 Relay · Verbonden · quantum-veilig 🔒';

// The mark after the time in a sent bubble's footer ("10:02 ✓✓" → "✓✓").
const markOf = (b: Bubble) => b.foot.replace(/^\d\d:\d\d\s*/, '').replace('⚛', '').trim();

describe('marks and presence through the relay', { concurrency: false }, () => {
  let relay: RunningRelay;
  let a: Page;
  let b: Page;
  let pathA: RelayPath;
  let nickB: string;
  let addrA: string;
  const errors: string[] = [];

  const sentMark = async (page: Page, text: string) => {
    const s = (await bubbles(page)).filter((x) => x.kind === 'sent' && x.text === text);
    return s.length ? markOf(s[0]!) : undefined;
  };
  const waitMark = (page: Page, text: string, want: string, ms = 20_000) =>
    waitFor(async () => (await sentMark(page, text)) === want, `"${text}" marked "${want}"`, ms).catch(async (e) => {
      throw new Error(`${(e as Error).message}; it shows "${await sentMark(page, text)}"`);
    });
  const status = (page: Page) => page.textContent('#ch-st');
  const waitStatus = (page: Page, want: string) =>
    waitFor(async () => (await status(page)) === want, `header "${want}"`, 20_000).catch(async (e) => {
      throw new Error(`${(e as Error).message}; it says "${await status(page)}"`);
    });
  const received = async (page: Page) => (await bubbles(page)).filter((x) => x.kind === 'recv').map((x) => x.text);
  const online = (page: Page) => waitFor(async () => (await page.textContent('#rl-lbl')) === '🟢 Online', 'online', 30_000);
  const shot = (page: Page, name: string, sel: string) => page.locator(sel).screenshot({ path: join(SHOTS, `marks-${name}.png`) });

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    relay = await startRelay();
    const pages: Page[] = [];
    const paths: RelayPath[] = [];
    for (let i = 0; i < 2; i++) {
      const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.docs.url });
      paths.push(await throughRelay(ctx, relay));
      const page = await ctx.newPage();
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`${env.docs.url}/index.html#app`);
      pages.push(page);
    }
    [a, b] = pages as [Page, Page];
    pathA = paths[0]!;
    addrA = await copyAddress(a);
    const addrB = await copyAddress(b);
    nickB = JSON.parse(addrB).nick;
    for (const p of [a, b]) await online(p);
    await connectTo(a, addrB);
    await connectTo(b, addrA);
  });

  after(async () => {
    for (const p of [a, b]) await p?.context().close();
    await relay?.stop();
  });

  test('"✓✓" once the peer has read; the header names the relay while the peer is in the room', async () => {
    await waitStatus(a, ON);
    await send(a, 'gelezen?');
    await waitFor(async () => (await received(b)).includes('gelezen?'), 'at B', 20_000);
    await waitMark(a, 'gelezen?', '✓✓');
    await shot(a, 'read', '#msgs-host');
    assert.deepEqual(errors, []);
  });

  test('the peer away: the header says for how long the relay keeps messages, "✓" until it is back and reads', async () => {
    await b.click('#relay-btn'); // B switches the relay off: its socket closes
    await waitStatus(a, `${nickB} is offline — berichten blijven 5 min op de relay`);
    assert.equal(await a.locator('#conv-list .conv-row .cr-dot.on').count(), 0, 'the row is not green');
    await shot(a, 'peer-offline', '#chat-head');
    await send(a, 'voor later');
    await waitMark(a, 'voor later', '✓');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await sentMark(a, 'voor later'), '✓', 'nobody read it yet');
    await b.click('#relay-btn');
    await waitStatus(a, ON);
    await waitFor(async () => (await received(b)).includes('voor later'), 'kept by the relay, read by B', 20_000);
    await waitMark(a, 'voor later', '✓✓');
  });

  test('a dead path: "⏳" while the relay has not vouched, sent again on a fresh socket, then delivered', async () => {
    pathA.cut();
    await send(a, 'dood pad');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await sentMark(a, 'dood pad'), '⏳');
    const line = (await bubbles(a)).find((x) => x.text === 'dood pad')!.line;
    assert.equal(line, '⏳ · 🔒 pakket tonen ›');
    await shot(a, 'pending', '#msgs-host');
    await waitFor(async () => (await received(b)).includes('dood pad'), 'at B after A took a fresh socket', 40_000);
    await waitMark(a, 'dood pad', '✓✓');
    assert.equal((await received(b)).filter((t) => t === 'dood pad').length, 1, 'shown once');
  });

  test('switched off: no "📡 Relay" in the header, and no mark on what went nowhere', async () => {
    await a.click('#relay-btn');
    await waitStatus(a, 'Verbonden · quantum-veilig 🔒');
    await send(a, 'met de hand');
    await waitFor(async () => (await sentMark(a, 'met de hand')) !== undefined, 'the bubble', 10_000);
    assert.equal(await sentMark(a, 'met de hand'), '');
    assert.equal((await bubbles(a)).find((x) => x.text === 'met de hand')!.line, '🔒 pakket tonen ›');
    await a.click('#relay-btn');
    await online(a);
    await waitStatus(a, ON);
  });

  test('a peer without receipts (the core, driven from this process): the bubbles stay at "✓"', async () => {
    const m = await forger(relay.wsUrl, addrA);
    try {
      await connectTo(a, m.bundle);
      await m.peerJoined;
      m.sendPacket(await m.seal('van een peer zonder bevestigingen'));
      await waitFor(async () => (await received(a)).includes('van een peer zonder bevestigingen'), 'its text at A', 20_000);
      await waitStatus(a, ON);
      await send(a, 'naar een peer zonder bevestigingen');
      await waitMark(a, 'naar een peer zonder bevestigingen', '✓');
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal(await sentMark(a, 'naar een peer zonder bevestigingen'), '✓');
    } finally {
      m.close();
    }
    await a.click('#conv-list .conv-row >> nth=0');
  });

  test('the peer closes the conversation: the header says it is offline', async () => {
    await b.click('#end-btn');
    await answerQuestion(b, true);
    await waitStatus(a, `${nickB} is offline — berichten blijven 5 min op de relay`);
    assert.deepEqual(errors, []);
  });
});
