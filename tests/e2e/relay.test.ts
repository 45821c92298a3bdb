// Two and three messengers in chromium talking through the real relay at the
// built-in default endpoint (127.0.0.1:8080). One relay for the whole file;
// the tests build on each other and run in order.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { launchBrowser } from '../support/browser.ts';
import { serveDocs, type DocServer } from '../support/docs.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, type Home } from '../shell/harness.ts';
import {
  connectTo, openRelayClient, presenceNicks, received, relayLabel, send, showOnlineColumn, timeline, waitOnline, warnings,
  type RelayClient,
} from './relay-client.ts';
import { forger, junk, LOBBY, type Forger } from './forger.ts';
import { ofKind, rows } from './files-client.ts';

const SHOTS = join(BUILD_DIR, 'screenshots');
const PORT = 8080;

describe('messengers through the relay', { concurrency: false }, () => {
  let relay: RunningRelay;
  let docs: DocServer;
  let browser: Browser;
  let a: RelayClient;
  let b: RelayClient;

  const shot = (c: RelayClient, name: string, selector?: string) =>
    (selector ? c.page.locator(selector) : c.page).screenshot({ path: join(SHOTS, `relay-${name}.png`) });

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    relay = await startRelay({ port: PORT });
    docs = await serveDocs();
    browser = await launchBrowser();
    a = await openRelayClient(browser, docs.url, 'A');
    b = await openRelayClient(browser, docs.url, 'B');
  });

  after(async () => {
    await browser?.close();
    await docs?.close();
    await relay?.stop();
  });

  test('both go online by themselves and list each other under "WIE IS ONLINE"', { timeout: 60_000 }, async () => {
    await waitOnline(a);
    await waitOnline(b);
    for (const [me, other] of [[a, b], [b, a]] as const) {
      await showOnlineColumn(me);
      await waitFor(async () => (await presenceNicks(me)).includes(other.nick), `${me.name} lists ${other.name}`, 15_000);
      const list = await me.page.textContent('#ledger-col-list');
      assert.ok(list!.startsWith('WIE IS ONLINE'), list!);
      assert.ok(!(await presenceNicks(me)).includes(me.nick), 'own announcement is not listed');
    }
    assert.match((await a.page.textContent('#online-count'))!, /^\d+ actief$/);
    await shot(a, 'online-column', '#ledger-col');
    await shot(a, 'state-on', '#relay-btn');
  });

  test('A connects to B\'s address; B accepts the request and gets what A sent before', { timeout: 60_000 }, async () => {
    await connectTo(a, b.address);
    await send(a, 'vroeg 1');
    await send(a, 'vroeg <b>2</b>');
    await waitFor(() => b.page.locator('#req-card').isVisible(), 'request card at B', 15_000);
    assert.equal(await b.page.textContent('#req-card .req-who'), `${a.nick} wil verbinden`);
    await shot(b, 'request-card', '#req-card');
    await b.page.click('#req-card .req-ok');
    await waitFor(async () => (await received(b)).length >= 2, 'early packets at B', 20_000);
    assert.deepEqual(await received(b), ['vroeg 1', 'vroeg <b>2</b>']);
    await send(b, 'terug');
    await waitFor(async () => (await received(a)).includes('terug'), 'reply at A', 15_000);
    // The requests' later repeats find the conversation and raise no new card.
    await new Promise((r) => setTimeout(r, 5500));
    assert.equal(await b.page.locator('#req-card').count(), 0);
    assert.deepEqual([await warnings(a), await warnings(b)], [[], []]);
    assert.deepEqual([...a.errors, ...b.errors], []);
  });

  test('26 messages each way, interleaved, all decrypt in order across re-keys', { timeout: 120_000 }, async () => {
    const fromA = Array.from({ length: 26 }, (_, i) => `a→b ${i}`);
    const fromB = Array.from({ length: 26 }, (_, i) => `b→a ${i}`);
    for (let i = 0; i < 26; i++) {
      await send(a, fromA[i]!);
      await send(b, fromB[i]!);
    }
    await waitFor(async () => (await received(b)).length >= 2 + 26, 'all of A at B', 60_000);
    await waitFor(async () => (await received(a)).length >= 1 + 26, 'all of B at A', 60_000);
    assert.deepEqual((await received(b)).slice(2), fromA);
    assert.deepEqual((await received(a)).slice(1), fromB);
    assert.deepEqual([await warnings(a), await warnings(b)], [[], []]);
    // Three KEM steps sent and three received on each side.
    for (const c of [a, b]) await waitFor(async () => (await c.page.textContent('#au-kem')) === '6', `${c.name}: six KEM secrets`, 10_000);
    // Live ledger rows stop at 40, below the presence rows.
    const kinds = await a.page.$$eval('#ledger-col-list > *', (els) => els.map((e) => e.className.split(' ')[0]));
    assert.deepEqual(kinds.slice(0, 2), ['pr-head', 'pr-row']);
    assert.equal(kinds.filter((k) => k === 'lg-row').length, 40);
  });

  test('counters and ledger rows fill', { timeout: 30_000 }, async () => {
    await a.page.click('#ledger-refresh');
    await waitFor(async () => (await a.page.locator('#ledger-col-list .lg-row').count()) >= 30, 'ledger rows', 10_000);
    await waitFor(async () => /^[\d.]+$/.test((await a.page.textContent('#st-msgs')) ?? ''), 'message counter', 20_000);
    assert.match((await a.page.textContent('#st-chats'))!, /^[\d.]+$/);
    const first = await a.page.textContent('#ledger-col-list .lg-row .lg-h');
    assert.match(first!, /^[0-9a-f]{12}…$/);
    assert.ok(await a.page.locator('#ledger-col-list .lg-more').isVisible(), 'more than a page of rows');
    // Search, clear and copy in the real list.
    const prefix = first!.slice(0, 4);
    await a.page.fill('#ledger-search', ` ${prefix.toUpperCase()} `);
    assert.ok(await a.page.locator('#ledger-clear').isVisible());
    const shown = await a.page.$$eval('#ledger-col-list .lg-h', (els) => els.map((e) => e.textContent ?? ''));
    assert.ok(shown.length > 0 && shown.every((h) => h.startsWith(prefix)));
    await a.page.fill('#ledger-search', 'fffff0');
    assert.equal(await a.page.textContent('#ledger-col-list .lg-notice'), 'Geen resultaten voor "fffff0"');
    await a.page.click('#ledger-clear');
    assert.equal(await a.page.inputValue('#ledger-search'), '');
    assert.ok(await a.page.locator('#ledger-clear').isHidden());
    await a.page.hover('#ledger-col-list .lg-row >> nth=0');
    await a.page.click('#ledger-col-list .lg-row >> nth=0 >> .lg-copy');
    assert.equal(await a.page.evaluate(() => navigator.clipboard.readText()), first!.slice(0, -1));
    assert.equal(await a.page.textContent('#ledger-col-list .lg-row >> nth=0 >> .lg-copy'), '✓');
    await shot(a, 'ledger', '#ledger-col');
    // A landing view loaded now shows the relay's newest 12 records twice.
    const page = await (await browser.newContext()).newPage();
    try {
      await page.goto(`${docs.url}/index.html`);
      await waitFor(async () => (await page.locator('#chain-ticker .tk-block').count()) > 0, 'ticker blocks', 10_000);
      const blocks = await page.$$eval('#chain-ticker .tk-block', (els) => els.map((e) => e.textContent ?? ''));
      assert.equal(blocks.length, 24);
      assert.deepEqual(blocks.slice(12), blocks.slice(0, 12));
      assert.match(blocks[0]!, /^[0-9a-f]{12}·\d+(\.\d)?[KM]?B·\d\d:\d\d:\d\d$/);
      await page.locator('.lv-ticker-band').screenshot({ path: join(SHOTS, 'relay-ticker.png') });
    } finally {
      await page.context().close();
    }
  });

  test('switching off and on: the relay\'s replayed copies add no lines, and the talk goes on', { timeout: 60_000 }, async () => {
    const before = [(await timeline(a)).length, (await timeline(b)).length];
    await b.page.click('#relay-btn');
    assert.equal(await relayLabel(b), 'Offline');
    assert.equal(await b.page.locator('#ledger-col-list .pr-row').count(), 0, 'presence emptied when off');
    await shot(b, 'state-off', '#relay-btn');
    await b.page.click('#relay-btn');
    await waitOnline(b);
    await new Promise((r) => setTimeout(r, 3000)); // the rejoin and its second join 1.5 s later
    assert.deepEqual([(await timeline(a)).length, (await timeline(b)).length], before);
    await send(a, 'na herverbinden');
    await waitFor(async () => (await received(b)).at(-1) === 'na herverbinden', 'message after switching on', 15_000);
    assert.deepEqual([await warnings(a), await warnings(b)], [[], []]);
  });

  test('a relay restart mid-conversation: both reconnect and go on', { timeout: 60_000 }, async () => {
    await relay.stop();
    await waitFor(async () => (await relayLabel(a)) === '⏳ Verbinden…', 'A connecting', 10_000);
    await waitFor(async () => /^⏳ \d+s$/.test((await a.page.textContent('#relay-countdown-lbl')) ?? ''), 'countdown', 5_000);
    await shot(a, 'state-connecting', '.topbar');
    relay = await startRelay({ port: PORT });
    await waitOnline(a, 30_000);
    await waitOnline(b, 30_000);
    await send(b, 'na herstart');
    await send(a, 'ook na herstart');
    await waitFor(async () => (await received(a)).at(-1) === 'na herstart', 'B to A after restart', 15_000);
    await waitFor(async () => (await received(b)).at(-1) === 'ook na herstart', 'A to B after restart', 15_000);
    assert.deepEqual([await warnings(a), await warnings(b)], [[], []]);
  });

  test('sent while the relay is away: held with "⏳", delivered once and in order when it is back, marked relayed', { timeout: 60_000 }, async () => {
    await relay.stop();
    await waitFor(async () => (await relayLabel(a)) === '⏳ Verbinden…', 'A connecting', 10_000);
    const texts = ['weg 1', 'weg 2', 'weg 3'];
    for (const t of texts) await send(a, t);
    const marks = async () => ofKind(await rows(a.page), 'sent').slice(-3).map((r) => r.parts.pline?.text);
    await waitFor(async () => (await marks()).length === 3, 'three sent bubbles', 5_000);
    assert.deepEqual(await marks(), Array(3).fill('⏳ · 🔒 pakket tonen ›'));
    await shot(a, 'pending-mark', '#msgs-host');
    relay = await startRelay({ port: PORT });
    await waitOnline(a, 30_000);
    await waitFor(async () => (await received(b)).slice(-3).join() === texts.join(), 'the held texts at B, in order', 20_000);
    assert.deepEqual(await marks(), Array(3).fill('✓ · 🔒 pakket tonen ›'));
    await new Promise((r) => setTimeout(r, 2000)); // the rejoins' replays
    assert.equal((await received(b)).filter((t) => texts.includes(t)).length, 3, 'each arrived once');
    assert.deepEqual([await warnings(a), await warnings(b)], [[], []]);
  });

  test('a third user connects to A while A talks with B; A is asked and C\'s early text arrives', { timeout: 90_000 }, async () => {
    const c = await openRelayClient(browser, docs.url, 'C');
    try {
      await waitOnline(c);
      await waitFor(async () => {
        const listed = await presenceNicks(a);
        return listed.includes(b.nick) && listed.includes(c.nick);
      }, 'A lists B and C', 15_000);
      await connectTo(c, a.address);
      await send(c, 'hoi van C');
      await waitFor(() => a.page.locator('#req-card').isVisible(), 'request card at A', 15_000);
      assert.equal(await a.page.textContent('#req-card .req-who'), `${c.nick} wil verbinden`);
      // Sent after A pre-joined C's room: it arrives live while only the
      // conversation with B exists.
      await send(c, 'nog eens van C');
      await new Promise((r) => setTimeout(r, 1500));
      await a.page.click('#req-card .req-ok');
      const early = JSON.stringify(['hoi van C', 'nog eens van C']);
      await waitFor(async () => JSON.stringify(await received(a)) === early, 'C\'s early texts at A', 20_000).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await timeline(a))}`);
      });
      await send(a, 'hoi C');
      await waitFor(async () => (await received(c)).includes('hoi C'), 'A to C', 15_000);
      // A's conversation with B got none of C's packets.
      await a.page.click('#conv-list .conv-row >> nth=0');
      assert.deepEqual(await warnings(a), []);
      assert.equal((await received(a)).filter((t) => t.includes('C')).length, 0);
      assert.deepEqual(c.errors, []);
    } finally {
      await c.ctx.close();
    }
  });

  test('an endpoint that cannot be opened shows the error state', { timeout: 30_000 }, async () => {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    try {
      await ctx.addInitScript(() => {
        (window as unknown as { WebSocket: unknown }).WebSocket = function () {
          throw new SyntaxError('blocked');
        };
      });
      const page = await ctx.newPage();
      await page.goto(`${docs.url}/index.html#app`);
      await waitFor(async () => (await page.textContent('#rl-lbl')) === '❌ Relay fout', 'error state', 10_000);
      assert.equal(await page.textContent('#relay-hint'), '↑ klik opnieuw om te proberen');
      assert.equal(await page.textContent('#relay-welcome-title'), 'Relay verbinding mislukt');
      await page.locator('.topbar').screenshot({ path: join(SHOTS, 'relay-state-error.png') });
    } finally {
      await ctx.close();
    }
  });
});

// The same conversation in the engine we ship: two real shells (automation
// build) with private homes under one X server. The timeline is closed to
// scripts, so what arrived is read from the audit bar's "sent/received".
describe('two shells through the relay', { concurrency: false }, () => {
  let relay: RunningRelay;
  let xvfb: Xvfb;
  const homes: Home[] = [];
  const shells: ShellDriver[] = [];

  const js = <T>(d: WebDriver, code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const text = (d: WebDriver, id: string) =>
    js<string | null>(d, 'const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    relay = await startRelay({ port: PORT });
    xvfb = await startXvfb();
    for (let i = 0; i < 2; i++) {
      homes.push(await makeHome());
      shells.push(await driveShell(homes[i]!.env(xvfb.display)));
    }
  });

  after(async () => {
    for (const s of shells) await s.stop();
    await xvfb?.stop();
    await relay?.stop();
    for (const h of homes) await h.remove();
  });

  test('find each other, request, accept, and messages both ways', { timeout: 120_000 }, async () => {
    const [a, b] = shells.map((s) => s.driver) as [WebDriver, WebDriver];
    const nick: string[] = [];
    const address: string[] = [];
    for (const d of [a, b]) {
      await waitFor(async () => ((await text(d, 'my-key-prev')) ?? '').startsWith('{'), 'identity', 20_000);
      address.push((await text(d, 'my-key-prev'))!);
      nick.push(JSON.parse(address.at(-1)!).nick);
      await d.findElement(By.css('#landing [data-open-app]')).click();
    }
    for (const d of [a, b]) await waitFor(async () => (await text(d, 'rl-lbl')) === '🟢 Online', 'online', 30_000);
    await b.findElement(By.id('ledger-btn')).click();
    await waitFor(
      async () => (await js<string[]>(b, "return [...document.querySelectorAll('#ledger-col-list .pr-nick')].map((e) => e.textContent)")).includes(nick[0]!),
      'B lists A', 20_000,
    );
    await a.findElement(By.id('new-btn')).click();
    await js(a, 'const k = document.getElementById("peer-key"); k.value = arguments[0]; k.dispatchEvent(new Event("input", { bubbles: true }));', address[1]);
    await a.findElement(By.id('conn-btn')).click();
    await waitFor(() => js<boolean>(a, 'return !document.getElementById("chat-head").hidden'), 'A in the chat', 15_000);
    await a.findElement(By.id('msg-inp')).sendKeys('hallo uit WebKit', Key.ENTER);
    const ok = await b.wait(until.elementLocated(By.css('#req-card .req-ok')), 15_000);
    assert.ok((await text(b, 'req-card'))!.includes(`${nick[0]} wil verbinden`));
    writeFileSync(join(SHOTS, 'relay-webkit-request.png'), await b.takeScreenshot(), 'base64');
    await ok.click();
    await waitFor(async () => (await text(b, 'au-seq')) === '#0/1', 'B read A\'s early message', 20_000);
    await b.findElement(By.id('msg-inp')).sendKeys('terug uit WebKit', Key.ENTER);
    await waitFor(async () => (await text(a, 'au-seq')) === '#1/1', 'A read B\'s reply', 20_000);
    await a.findElement(By.id('msg-inp')).sendKeys('nog een', Key.ENTER);
    await waitFor(async () => (await text(b, 'au-seq')) === '#1/2', 'B read the second', 20_000);
  });
});

// Anyone on the relay can send records into the lobby, and a peer (or
// whoever learns a room id) can send numbers far ahead. The same cases in
// chromium and in the shell, read from the audit bar: "Ronde #sent/received"
// and the count of packets read.
interface Audit {
  text(id: string): Promise<string | null>;
}

// Each case: what the forger sends, and the audit bar after the last real
// packet was read. A lobby record is never read; a lower packet behind a far
// one is read first, then the far one.
async function forgedCases(a: Audit, m: Forger): Promise<void> {
  const read = async (seqText: string, what: string) => {
    await waitFor(async () => (await a.text('au-seq')) === seqText, what, 30_000);
    return a.text('au-tags');
  };
  // A real packet sent into the lobby, and forged ones far ahead, one marked
  // replayed; then the next real packet into the room.
  const p0 = await m.seal('via de lobby');
  m.sendPacket(p0, LOBBY);
  for (const replayed of [false, false, true]) m.send(LOBBY, 10_000, junk(replayed));
  m.sendPacket(await m.seal('via de kamer'));
  assert.equal(await read('#0/2', 'the room packet read'), '1', 'only the packet in the room was read');
  // A far packet (a gap of 600, well beyond what gives way) and a lower one
  // right behind it: both are read.
  const lower = await m.seal('lager');
  let far = lower;
  for (let i = 0; i < 600; i++) far = await m.seal('ver ' + i);
  m.sendPacket(far);
  m.sendPacket(lower);
  assert.equal(await read(`#0/${far.seq + 1}`, 'the far packet read'), '3', 'the lower one was read too');
}

describe('forged records through the relay', { concurrency: false }, () => {
  let relay: RunningRelay;

  before(async () => {
    relay = await startRelay({ port: PORT });
  });
  after(async () => {
    await relay?.stop();
  });

  test('in chromium: lobby records reach no conversation; a far packet holds up no lower one', { timeout: 120_000 }, async () => {
    const docs = await serveDocs();
    const browser = await launchBrowser();
    let m: Forger | undefined;
    try {
      const a = await openRelayClient(browser, docs.url, 'A');
      await waitOnline(a);
      m = await forger(relay.wsUrl, a.address);
      await connectTo(a, m.bundle);
      await m.peerJoined;
      await forgedCases({ text: (id) => a.page.textContent('#' + id) }, m);
      // A forged far packet in the room fails, after the real one behind it.
      m.send(m.room, m.conv.sendSeq + 9000, junk());
      m.sendPacket(await m.seal('na de vervalsing'));
      await waitFor(async () => (await warnings(a)).length === 1, 'the forged packet refused', 30_000);
      const lines = await timeline(a);
      const real = lines.findIndex((l) => l.text.includes('na de vervalsing'));
      const refused = lines.findIndex((l) => l.kind === 'sys' && l.text.startsWith('⚠️'));
      assert.ok(real >= 0 && real < refused, JSON.stringify(lines.slice(-3)));
      assert.deepEqual(await warnings(a), ['⚠️ Ontsleutelen mislukt — controleer of je het goede pakket hebt geplakt.']);
      // More of them in a row count up on that one line.
      for (let i = 0; i < 4; i++) m.send(m.room, m.conv.sendSeq + 9000 + i, junk());
      await waitFor(async () => /\(5×\)$/.test((await warnings(a))[0] ?? ''), 'the forged packets counted', 60_000);
      assert.deepEqual(await warnings(a), ['⚠️ Ontsleutelen mislukt — controleer of je het goede pakket hebt geplakt. (5×)']);
      assert.deepEqual(a.errors, []);
    } finally {
      m?.close();
      await browser.close();
      await docs.close();
    }
  });

  test('in the shell: the same', { timeout: 180_000 }, async () => {
    const xvfb = await startXvfb();
    const home = await makeHome();
    let shell: ShellDriver | undefined;
    let m: Forger | undefined;
    try {
      shell = await driveShell(home.env(xvfb.display));
      const d = shell.driver;
      const text = (id: string) =>
        d.executeScript('const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id) as Promise<string | null>;
      await waitFor(async () => ((await text('my-key-prev')) ?? '').startsWith('{'), 'identity', 20_000);
      const address = (await text('my-key-prev'))!;
      await d.findElement(By.css('#landing [data-open-app]')).click();
      await waitFor(async () => (await text('rl-lbl')) === '🟢 Online', 'online', 30_000);
      m = await forger(relay.wsUrl, address);
      await d.findElement(By.id('new-btn')).click();
      await d.executeScript(
        'const k = document.getElementById("peer-key"); k.value = arguments[0]; k.dispatchEvent(new Event("input", { bubbles: true }));',
        m.bundle,
      );
      await d.findElement(By.id('conn-btn')).click();
      await waitFor(() => d.executeScript('return !document.getElementById("chat-head").hidden') as Promise<boolean>, 'in the chat', 15_000);
      await m.peerJoined;
      await forgedCases({ text }, m);
    } finally {
      m?.close();
      await shell?.stop();
      await xvfb.stop();
      await home.remove();
    }
  });
});
