// The relay feed document in headless chromium, against a relay we script
// (exact records, broken answers, dropped connections) and against the real
// relay binary. The page's clock is paused so ages, the graph and the 5 s
// poll are driven by the test, not by the wall clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, type Server } from 'node:http';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { promisify } from 'node:util';
import { existsSync, mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import WebSocket from 'ws';
import { launchBrowser } from '../support/browser.ts';
import { serveDocs, type DocServer } from '../support/docs.ts';
import { waitFor } from '../support/net.ts';
import { startRelay } from '../support/relay.ts';
import { BUILD_DIR, RELAY_BIN, ROOT } from '../support/paths.ts';

const run = promisify(execFile);
const SHOTS = join(BUILD_DIR, 'screenshots');

// Builds a copy of the documents whose clear relay endpoint is relayUrl.
async function buildDocs(relayUrl: string): Promise<{ dir: string; docs: DocServer; done: () => Promise<void> }> {
  const dir = await mkdtemp(join(tmpdir(), 'velocrin-feed-'));
  await run(process.execPath, ['tools/build-docs.mjs', `--out=${dir}`, `--relayUrl=${relayUrl}`], { cwd: ROOT });
  const docs = await serveDocs(dir);
  return { dir, docs, done: async () => (await docs.close(), await rm(dir, { recursive: true, force: true })) };
}

type Answer = object | string | 'drop' | 'hang';

// A relay stand-in: answers the two endpoints with whatever the test set last.
// 'hang' accepts a request and never answers it.
function fakeRelay() {
  const state = { stats: 'drop' as Answer, ledger: 'drop' as Answer, hits: 0, hung: [] as { gone: boolean }[] };
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const answer = path === '/api/stats' ? state.stats : path === '/api/ledger' ? state.ledger : undefined;
    if (answer === undefined) return void res.writeHead(404).end();
    state.hits++;
    if (answer === 'drop') return void req.socket.destroy();
    if (answer === 'hang') {
      const h = { gone: false };
      state.hung.push(h);
      res.on('close', () => (h.gone = true));
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end(typeof answer === 'string' ? answer : JSON.stringify(answer));
  });
  return {
    state,
    listen: () => new Promise<number>((r) => server.listen(0, '127.0.0.1', () => r((server.address() as { port: number }).port))),
    close: () => new Promise<void>((r) => (server.close(() => r()), server.closeAllConnections())),
  };
}

interface View {
  dot: string;
  count: string;
  hdr: [string, string];
  cards: [string, string, string, string];
  feed: string;
  blocks: { num: string; head: string; hash: string; size: string; time: string; age: string; isNew: boolean }[];
  bars: { h: string; on: boolean }[];
  imgs: number;
  pwned: unknown;
}

// Plain text, not a function: the test runner's transform would wrap named
// helpers in calls that do not exist inside the page.
const VIEW_SCRIPT = `(() => {
  const t = (id) => document.getElementById(id).textContent;
  const q = (b, c) => b.querySelector(c).textContent;
  return {
    dot: getComputedStyle(document.getElementById('live-dot')).backgroundColor,
    count: t('feed-count'),
    hdr: [t('hdr-messages'), t('hdr-online')],
    cards: [t('st-messages'), t('st-chats'), t('st-online'), t('st-uptime')],
    feed: t('feed').trim(),
    blocks: [...document.querySelectorAll('#feed .block')].map((b) => ({
      num: q(b, '.cell-num'),
      head: q(b, '.hash-head'),
      hash: q(b, '.cell-hash'),
      size: q(b, '.cell-size'),
      time: q(b, '.cell-time'),
      age: q(b, '.cell-age'),
      isNew: b.classList.contains('new'),
    })),
    bars: [...document.querySelectorAll('#graph .bar')].map((b) => ({
      h: b.style.height || getComputedStyle(b).height,
      on: b.classList.contains('active'),
    })),
    imgs: document.querySelectorAll('img').length,
    pwned: window.__pwned,
  };
})()`;

const readView = (page: Page): Promise<View> => page.evaluate(VIEW_SCRIPT) as Promise<View>;

const TEAL = 'rgb(20, 184, 166)';
const GREY = 'rgb(51, 65, 85)';
const RED = 'rgb(239, 68, 68)';
const MIN = 60_000;
const utcTime = (ts: number) => new Date(ts).toISOString().slice(11, 19);

let browser: Browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(SHOTS, { recursive: true });
});
after(async () => browser?.close());

test('feed page against a scripted relay: counters, blocks, counts, graph, failures', async () => {
  const relay = fakeRelay();
  const port = await relay.listen();
  const built = await buildDocs(`ws://127.0.0.1:${port}`);
  const ctx = await browser.newContext({ timezoneId: 'UTC', viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    const T = Date.UTC(2026, 0, 15, 9, 5, 7);
    await page.clock.install({ time: T - 1000 });
    await page.clock.pauseAt(T);

    // Each step sets the relay's answers, lets the page poll once, and waits
    // until both requests of that poll were served and the page settled.
    let polls = 0;
    const poll = async (stats: Answer, ledger: Answer, settled: (v: View) => boolean): Promise<View> => {
      relay.state.stats = stats;
      relay.state.ledger = ledger;
      const want = relay.state.hits + 2;
      if (polls++ === 0) await page.goto(`${built.docs.url}/relay-feed.html`);
      else await page.clock.runFor(5000);
      await waitFor(() => relay.state.hits >= want, 'both requests of a poll');
      const shown = await waitFor(async () => {
        const v = await readView(page);
        return settled(v) ? v : null;
      }, 'the page to show the poll');
      return shown!;
    };

    // The page's clock starts at T (09:05:07 UTC) and each later poll is 5 s on.
    // 1. Relay unreachable: the first look stays as it was.
    let v = await poll('drop', 'drop', () => true);
    assert.equal(await page.title(), 'VELOCRIN Relay Feed — Live');
    await new Promise((r) => setTimeout(r, 200));
    v = await readView(page);
    assert.equal(v.dot, GREY);
    assert.equal(v.count, '— entries');
    assert.deepEqual([v.hdr, v.cards], [['—', '—'], ['—', '—', '—', '—']]);
    assert.match(v.feed, /^📡 Verbinden met relay…Alleen hash · bytes · tijdstempel zichtbaarInhoud is end-to-end versleuteld en onleesbaar$/);
    assert.deepEqual(v.bars.map((b) => b.h), Array(12).fill('4px'));

    // 2. One record whose room id is markup: shown literally, nothing runs.
    const evil = '<img src=x onerror="window.__pwned=1">…';
    v = await poll(
      { ok: true, messages: 12345, online: 3, chats: 1234, uptime_s: 7500 },
      { ok: true, entries: [{ chatHash: evil, seq: 4, bytes: 512, timestamp: T + 5000 - 30_500 }] },
      (x) => x.count !== '— entries',
    );
    assert.equal(v.count, '1 entry');
    assert.deepEqual(v.hdr, ['12.345', '3']);
    assert.deepEqual(v.cards, ['12.345', '1234', '3', '2u 5m']);
    assert.equal(v.dot, TEAL);
    assert.deepEqual(v.blocks, [
      { num: '#001', head: '<img src', hash: evil, size: '512B', time: '09:04:41', age: '30s', isNew: false },
    ]);
    assert.deepEqual([v.imgs, v.pwned], [0, undefined]);

    // 3. A refresh: seven records, the first three marked new, ages and graph.
    const now = T + 10_000; // the page's clock at this poll
    const recs = [
      { chatHash: 'abcdefgh1234…', bytes: 1536, timestamp: now - 10_000 }, // minute 0
      { chatHash: 'deadbeefcafe…', bytes: 3 * 1048576, timestamp: now - 90_000 }, // minute 1, "1m"
      { chatHash: '00112233', bytes: 1023, timestamp: now - 5.5 * MIN }, // minute 5
      { chatHash: 'ffffffffffff…', bytes: 1024, timestamp: now - 11.5 * MIN }, // minute 11
      { chatHash: 'eeeeeeeeeeee…', bytes: 20, timestamp: now - 12.5 * MIN }, // minute 12: no bar
      { chatHash: '0123456789ab…', bytes: 7, timestamp: now - 2 * 60 * MIN - 1000 }, // "2u"
      { chatHash: 'a1a1a1a1a1a1…', bytes: 100, timestamp: now - 30_500 }, // minute 0, "30s"
    ].map((r, i) => ({ ...r, seq: i }));
    v = await poll({ ok: true, messages: 1234567, online: 0, uptime_s: 3540 }, { ok: true, entries: recs }, (x) => x.blocks.length === 7);
    assert.equal(v.count, '7 entries');
    assert.deepEqual(v.hdr, ['1.234.567', '0']);
    assert.deepEqual(v.cards, ['1.234.567', '0', '0', '59m']);
    assert.equal(v.dot, GREY);
    assert.deepEqual(
      v.blocks.map((b) => [b.num, b.head, b.hash, b.size, b.time, b.age, b.isNew]),
      [
        ['#001', 'abcdefgh', 'abcdefgh1234…', '1.5KB', utcTime(now - 10_000), '10s', true],
        ['#002', 'deadbeef', 'deadbeefcafe…', '3.0MB', utcTime(now - 90_000), '1m', true],
        ['#003', '00112233', '00112233…', '1023B', utcTime(now - 5.5 * MIN), '5m', true],
        ['#004', 'ffffffff', 'ffffffffffff…', '1.0KB', utcTime(now - 11.5 * MIN), '11m', false],
        ['#005', 'eeeeeeee', 'eeeeeeeeeeee…', '20B', utcTime(now - 12.5 * MIN), '12m', false],
        ['#006', '01234567', '0123456789ab…', '7B', '07:05:16', '2u', false],
        ['#007', 'a1a1a1a1', 'a1a1a1a1a1a1…', '100B', utcTime(now - 30_500), '30s', false],
      ],
    );
    // leftmost = 11 minutes, sixth from the right = 5, then 1, rightmost = now (two records)
    const graph = ['22px', '2px', '2px', '2px', '2px', '2px', '22px', '2px', '2px', '2px', '22px', '44px'];
    assert.deepEqual(v.bars.map((b) => b.h), graph);
    assert.deepEqual(v.bars.map((b, i) => [i, b.on]).filter(([, on]) => on).map(([i]) => i), [0, 6, 10, 11]);

    // Once the fades are over, a block marked new looks and hovers like any other.
    const look = (i: number) =>
      page.evaluate(`(() => {
        const b = document.querySelectorAll('#feed .block')[${i}];
        b.getAnimations().forEach((a) => a.finish());
        const s = getComputedStyle(b);
        return [s.borderTopColor, s.backgroundColor];
      })()`) as Promise<[string, string]>;
    for (const i of [0, 3]) {
      await page.mouse.move(0, 0);
      assert.deepEqual(await look(i), ['rgb(30, 41, 59)', 'rgb(15, 23, 42)'], `block ${i + 1} at rest`);
      await page.hover(`#feed .block:nth-child(${i + 1})`);
      assert.deepEqual(await look(i), ['rgb(30, 58, 95)', 'rgb(15, 23, 42)'], `block ${i + 1} under the pointer`);
    }
    await page.mouse.move(0, 0);

    await page.screenshot({ path: join(SHOTS, 'feed-1280.png'), animations: 'disabled' });
    await page.setViewportSize({ width: 700, height: 860 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.side')!).display), 'none');
    await page.screenshot({ path: join(SHOTS, 'feed-700.png'), animations: 'disabled' });
    await page.setViewportSize({ width: 769, height: 860 });
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.querySelector('.side')!).display), 'none');
    await page.setViewportSize({ width: 1280, height: 860 });

    // 4. The ledger empties: "0 entries", the empty notice, the graph kept.
    v = await poll({ ok: true, messages: 9, online: 2, chats: 1, uptime_s: 3600 }, { ok: true, entries: [] }, (x) => x.count === '0 entries');
    assert.equal(v.feed, 'Geen pakketten in de laatste 5 minuten.Stuur een bericht in VELOCRIN om er één te zien verschijnen.');
    assert.deepEqual(v.cards, ['9', '1', '2', '1u 0m']);
    assert.deepEqual(v.bars.map((b) => b.h), graph);

    // 5. An answer that is not JSON: red dot, the rest as it was.
    v = await poll('<html>502 Bad Gateway</html>', { ok: true, entries: [] }, (x) => x.dot === RED);
    assert.deepEqual([v.count, v.cards[3], v.hdr[1]], ['0 entries', '1u 0m', '2']);

    // 6. The network fails: nothing changes, the dot stays red.
    await poll('drop', 'drop', () => true);
    await new Promise((r) => setTimeout(r, 200));
    v = await readView(page);
    assert.deepEqual([v.dot, v.count, v.cards[3]], [RED, '0 entries', '1u 0m']);

    // 7. Statistics readable again, ledger "ok" false: dot back, feed untouched.
    v = await poll({ ok: true, messages: 10, online: 1, uptime_s: 60 }, { ok: false, entries: recs }, (x) => x.dot === TEAL);
    assert.deepEqual([v.count, v.cards], ['0 entries', ['10', '0', '1', '1m']]);

    // 7b. Records with fields of the wrong kind, or a time no clock can show:
    // their blocks say "—" where a value cannot be read, and nothing breaks.
    v = await poll(
      { ok: true, messages: 10, online: 1, uptime_s: 60 },
      {
        ok: true,
        entries: [
          { chatHash: 42, seq: 'x', bytes: '512', timestamp: null },
          { chatHash: 'cafebabe0000…', seq: 1, bytes: 64, timestamp: 1e20 },
          null,
        ],
      },
      (x) => x.count === '3 entries',
    );
    assert.deepEqual(
      v.blocks.map((b) => [b.num, b.hash, b.size, b.time, b.age]),
      [
        ['#001', '42…', '—', '—', '—'],
        ['#002', 'cafebabe0000…', '64B', '—', '—'],
        ['#003', '…', '—', '—', '—'],
      ],
    );
    assert.deepEqual(v.bars.map((b) => b.h), Array(12).fill('2px'));

    // 8. A relay that takes requests and never answers: after 30 s the page
    // gives them up (as a network failure), so polls do not pile up.
    relay.state.stats = relay.state.ledger = 'hang';
    await page.clock.runFor(5000);
    await waitFor(() => relay.state.hung.length >= 2, 'both requests of a poll to hang');
    const first = relay.state.hung.slice(0, 2);
    await page.clock.runFor(29_000);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(first.map((h) => h.gone), [false, false], 'still waiting before 30 s');
    await page.clock.runFor(1000);
    await waitFor(() => first.every((h) => h.gone), 'the hanging requests to be given up');
    v = await readView(page);
    assert.deepEqual([v.dot, v.count, v.cards[3]], [TEAL, '3 entries', '1m']);

    // 9. A ledger larger than any relay of ours gives (here 80,000 records,
    // about 6 MB): not read, the feed keeps what it showed.
    const many = { ok: true, entries: Array.from({ length: 80_000 }, (_, i) => ({ chatHash: 'ab'.repeat(6) + '…', seq: i, bytes: 64, timestamp: T })) };
    await poll({ ok: true, messages: 11, online: 1, uptime_s: 65 }, many, (x) => x.cards[0] === '11');
    await new Promise((r) => setTimeout(r, 200));
    v = await readView(page);
    assert.deepEqual([v.dot, v.count], [TEAL, '3 entries']);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
    await built.done();
    await relay.close();
  }
});

test('feed page against the real relay', async () => {
  assert.ok(existsSync(RELAY_BIN), `${RELAY_BIN} is built`);
  const relay = await startRelay();
  const built = await buildDocs(relay.wsUrl);
  const sockets: WebSocket[] = [];
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  try {
    const room = 'f00dfeed'.repeat(8);
    const open = async () => {
      const ws = new WebSocket(relay.wsUrl);
      sockets.push(ws);
      await new Promise((r, j) => (ws.once('open', r), ws.once('error', j)));
      return ws;
    };
    const [a, b] = [await open(), await open()];
    const joined = (ws: WebSocket) => new Promise((r) => ws.once('message', r));
    for (const [ws, nick] of [[a, 'Stil Vos'], [b, 'Snel Kat']] as const) {
      const j = joined(ws);
      ws.send(JSON.stringify({ type: 'join', chatHash: room, nick }));
      await j;
    }
    const payload = { v: 2, type: 'msg', seq: 0, iv: '00', ct: 'ab'.repeat(40) };
    for (const seq of [0, 1]) a.send(JSON.stringify({ type: 'packet', chatHash: room, seq, payload }));
    const held = (await waitFor(async () => {
      const r = (await (await fetch(`${relay.httpUrl}/api/ledger`)).json()) as { entries: { bytes: number }[] };
      return r.entries.length === 2 ? r.entries : null;
    }, 'the relay to hold both packets'))!;

    const page = await ctx.newPage();
    await page.goto(`${built.docs.url}/relay-feed.html`);
    await waitFor(async () => (await readView(page)).count === '2 entries', 'the feed to show two entries');
    const v = await readView(page);
    // The relay shows a digest of the room id, never a piece of it.
    const tag = createHash('sha256').update(`velocrin-ledger-v1:${room}`).digest('hex').slice(0, 12);
    assert.deepEqual(
      v.blocks.map((x) => [x.num, x.head, x.hash, x.size, /^\d+s$/.test(x.age)]),
      [
        ['#001', tag.slice(0, 8), `${tag}…`, `${held[0].bytes}B`, true],
        ['#002', tag.slice(0, 8), `${tag}…`, `${held[1].bytes}B`, true],
      ],
    );
    assert.ok(held.every((r) => r.bytes > 0 && r.bytes < 1024), 'small packets are counted in bytes');
    // our two sockets are the relay's only clients
    assert.deepEqual([v.hdr[1], v.cards[2]], ['2', '2']);
    assert.equal(v.dot, TEAL);
    assert.ok(v.bars[11].on, 'the current minute has activity');
    assert.match(v.cards[3], /^\d+m$/);
  } finally {
    for (const ws of sockets) ws.close();
    await ctx.close();
    await built.done();
    await relay.stop();
  }
});
