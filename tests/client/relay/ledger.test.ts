import { test, describe, beforeEach, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { harness, type Harness } from './fakes.ts';
import { cleanFilter, LEDGER_MERGE_MAX, ledgerRowMeta, ledgerTag } from '../../../client/relay/ledger.ts';
import { fmtTime } from '../../../client/base/format.ts';
import type { LedgerEntry, RelayEnv } from '../../../client/relay/outside.ts';
import { createRelayParts } from '../../../client/relay/init.ts';
import { RELAY_REPLY_MAX as REPLY_MAX } from '../../../client/base/bounded.ts';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

const API = 'http://127.0.0.1:8080';
const entry = (i: number, h = 'abcdef012345'): LedgerEntry => ({ h, s: i, b: 100 + i, t: 1_000_000 + i });
const record = (i: number, chatHash = 'abcdef012345…') => ({ chatHash, seq: i, bytes: 100 + i, timestamp: 1_000_000 + i });

function seed(h: Harness, n: number, chatHash?: (i: number) => string): Promise<void> {
  h.answers.set(`${API}/api/ledger`, { ok: true, entries: Array.from({ length: n }, (_, i) => record(i, chatHash?.(i))) });
  return h.r.ledger.fetchLedger();
}

describe('ledger list', () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  test('45 matching entries: 30 rows and the total, then the other 15 and no control', async () => {
    await seed(h, 45);
    assert.equal(h.ledger.rows.length, 30);
    assert.equal(h.ledger.rows[0]!.e.s, 44, 'newest first');
    assert.equal(h.ledger.more, '↓ Meer laden (45 totaal)');
    assert.ok(h.ledger.rows.every((r) => r.tooltip));
    h.r.ledger.loadMoreLedger();
    assert.equal(h.ledger.rows.length, 45);
    assert.equal(h.ledger.rows[44]!.e.s, 0);
    assert.equal(h.ledger.more, null);
    assert.ok(h.ledger.rows.slice(30).every((r) => !r.tooltip), 'rows added by loading more have no tooltip');
  });

  test('100 entries: the control counts what remains', async () => {
    await seed(h, 100);
    h.r.ledger.loadMoreLedger();
    assert.equal(h.ledger.more, '↓ Meer laden (40 resterend)');
    h.r.ledger.loadMoreLedger();
    assert.equal(h.ledger.more, '↓ Meer laden (10 resterend)');
    h.r.ledger.loadMoreLedger();
    assert.equal(h.ledger.more, null);
    assert.equal(h.ledger.rows.length, 100);
  });

  test('scrolling near the end loads more only while the control is shown', async () => {
    await seed(h, 45);
    h.r.ledger.onLedgerScroll({ scrollTop: 0, clientHeight: 100, scrollHeight: 141 });
    assert.equal(h.ledger.rows.length, 30);
    h.r.ledger.onLedgerScroll({ scrollTop: 1, clientHeight: 100, scrollHeight: 141 });
    assert.equal(h.ledger.rows.length, 45);
    h.r.ledger.onLedgerScroll({ scrollTop: 1000, clientHeight: 100, scrollHeight: 141 });
    assert.equal(h.ledger.rows.length, 45);
  });

  const filters: [string, string, boolean][] = [
    ['  AB-cd  ', 'abcd', true],
    ['xyz', '', false],
    ['0123456789abcdef0123', '0123456789abcdef', true],
    ['<b>e</b>', 'beb', true],
  ];
  for (const [q, want, shown] of filters) {
    test(`search ${JSON.stringify(q)} -> ${JSON.stringify(want)}`, () => {
      h.r.ledger.filterLedger(q);
      assert.equal(cleanFilter(q), want);
      assert.equal(h.ledger.clearShown, shown);
    });
  }

  test('a filter shows matching entries from the first page again', async () => {
    await seed(h, 70, (i) => (i % 2 ? 'aa' : 'bb') + '0000000000…');
    h.r.ledger.loadMoreLedger();
    h.r.ledger.filterLedger('AA');
    assert.equal(h.ledger.rows.length, 30);
    assert.ok(h.ledger.rows.every((r) => r.e.h.startsWith('aa')));
    assert.equal(h.ledger.more, '↓ Meer laden (35 totaal)');
    h.r.ledger.loadMoreLedger();
    assert.equal(h.ledger.rows.length, 35);
    assert.equal(h.ledger.more, null);
    h.r.ledger.filterLedger('ff');
    assert.deepEqual([h.ledger.rows.length, h.ledger.noticeText], [0, 'Geen resultaten voor "ff"']);
    h.r.ledger.clearLedgerSearch();
    assert.equal(h.ledger.search, '');
    assert.equal(h.ledger.clearShown, false);
    assert.equal(h.ledger.rows.length, 30);
  });

  test('an empty ledger says so; a live entry then replaces the notice', async () => {
    await seed(h, 0);
    assert.equal(h.ledger.noticeText, 'Nog geen entries');
    h.r.ledger.addLedgerEntry(entry(1));
    assert.equal(h.ledger.noticeText, null);
    assert.deepEqual(h.ledger.rows.map((r) => [r.e.s, r.live]), [[1, true]]);
  });

  test('own entries take the relay digest of the chat id, so a fetch merges them with its rows', async () => {
    // SHA-256("velocrin-ledger-v1:0123456789abcdef") begins 1a83786f0d37, as the relay computes it.
    assert.equal(ledgerTag('0123456789abcdef'), '1a83786f0d37');
    assert.equal(ledgerTag(''), '', 'no chat id, no tag');
    h.r.ledger.addLedgerEntry({ h: '0123456789abcdef', s: 3, b: 999, t: 1_000_003 });
    h.r.ledger.addLedgerEntry({ h: 'short', s: 1, b: 5, t: 2_000_000 });
    assert.deepEqual(h.r.ledger.ledgerAll.map((e) => e.h), ['b105e7f4b31c', '1a83786f0d37']);
    await seed(h, 5, () => '1a83786f0d37…');
    await h.r.ledger.fetchLedger();
    assert.equal(h.r.ledger.ledgerAll.length, 6);
    assert.deepEqual(h.r.ledger.ledgerAll.map((e) => `${e.h.slice(0, 2)}${e.s}`), ['b11', '1a4', '1a3', '1a2', '1a1', '1a0']);
    assert.equal(h.r.ledger.ledgerAll.find((e) => e.s === 3)!.b, 999, 'the held entry stays');
  });

  test('a record without chatHash ends the merge without a rebuild; answers that are not ok change nothing', async () => {
    h.answers.set(`${API}/api/ledger`, { ok: true, entries: [record(1), { seq: 2 }, record(3)] });
    await h.r.ledger.fetchLedger();
    assert.deepEqual(h.r.ledger.ledgerAll.map((e) => e.s), [1]);
    assert.equal(h.ledger.rows.length, 0);
    for (const a of [{ ok: false, entries: [record(5)] }, { entries: [record(5)] }, 'x', null]) {
      h.answers.set(`${API}/api/ledger`, a);
      await h.r.ledger.fetchLedger();
    }
    h.answers.delete(`${API}/api/ledger`);
    await h.r.ledger.fetchLedger();
    assert.deepEqual(h.r.ledger.ledgerAll.map((e) => e.s), [1]);
  });

  test('the 501st live entry drops the oldest; the 41st live row drops the bottom row', () => {
    for (let i = 0; i < 501; i++) h.r.ledger.addLedgerEntry(entry(i));
    assert.equal(h.r.ledger.ledgerAll.length, 500);
    assert.equal(h.r.ledger.ledgerAll.at(-1)!.s, 1);
    assert.equal(h.ledger.rows.length, 40);
    assert.equal(h.ledger.rows[0]!.e.s, 500);
    assert.equal(h.ledger.rows[39]!.e.s, 461);
  });

  test('fetches add beyond the live limit, but not without end: the oldest go', async () => {
    await seed(h, LEDGER_MERGE_MAX, (i) => `${i.toString(16).padStart(12, '0')}…`);
    assert.equal(h.r.ledger.ledgerAll.length, LEDGER_MERGE_MAX);
    h.answers.set(`${API}/api/ledger`, { ok: true, entries: [{ chatHash: 'ffffffffffff…', seq: 1, bytes: 1, timestamp: 9_000_000 }] });
    await h.r.ledger.fetchLedger();
    assert.equal(h.r.ledger.ledgerAll.length, LEDGER_MERGE_MAX);
    assert.deepEqual([h.r.ledger.ledgerAll[0]!.h, h.r.ledger.ledgerAll.at(-1)!.s], ['ffffffffffff', 1]);
  });

  test('a reply is read only as far as the list could keep: records past that are never looked at', async () => {
    const n = LEDGER_MERGE_MAX + 1000;
    // Oldest first, so keeping the newest of everything would keep the tail.
    await seed(h, n, (i) => `${i.toString(16).padStart(12, '0')}…`);
    assert.equal(h.r.ledger.ledgerAll.length, LEDGER_MERGE_MAX);
    assert.equal(h.r.ledger.ledgerAll[0]!.s, LEDGER_MERGE_MAX - 1);
    assert.equal(h.r.ledger.ledgerAll.at(-1)!.s, 0);
  });

  test('a live entry that does not match the filter is kept but not shown', () => {
    h.r.ledger.filterLedger('1a8');
    h.r.ledger.addLedgerEntry(entry(1, 'short'));
    h.r.ledger.addLedgerEntry(entry(2, '0123456789abcdef'));
    assert.equal(h.r.ledger.ledgerAll.length, 2);
    assert.deepEqual(h.ledger.rows.map((r) => r.e.s), [2]);
  });
});

describe('statistics', () => {
  test('counter, tiles and Dutch digit grouping', async () => {
    const h = harness();
    h.answers.set(`${API}/api/stats`, { ok: true, online: 0, messages: 12345, chats: 1234567, uptime_s: 5 });
    await h.r.ledger.fetchStats();
    assert.deepEqual(h.counters, ['0 actief']);
    assert.deepEqual(h.tiles, { online: '0', messages: '12.345', chats: '1.234.567' });
    h.answers.set(`${API}/api/stats`, { ok: true, online: 1500, messages: 7, chats: 999 });
    await h.r.ledger.fetchStats();
    assert.deepEqual(h.tiles, { online: '1.500', messages: '7', chats: '999' });
    assert.equal(h.counters.at(-1), '1500 actief');
    h.answers.set(`${API}/api/stats`, { ok: false, online: 3 });
    await h.r.ledger.fetchStats();
    h.answers.delete(`${API}/api/stats`);
    await h.r.ledger.fetchStats();
    assert.equal(h.counters.length, 2);
  });

  test('in onion mode nothing is requested', async () => {
    const h = harness({ clear: 'ws://relay.onion' });
    await h.r.ledger.fetchStats();
    await h.r.ledger.fetchLedger();
    assert.deepEqual(h.gets, []);
  });
});

describe('row text', () => {
  test('the size as on the file cards, then local two-digit time', () => {
    const t = new Date(2026, 0, 2, 9, 5, 7).getTime();
    const cases: [number, string][] = [[400, '400B · 09:05:07'], [2048, '2.0KB · 09:05:07'], [24_000_000, '22.9MB · 09:05:07']];
    for (const [b, want] of cases) assert.equal(ledgerRowMeta({ h: 'x', s: 0, b, t }), want);
  });
});

describe('landing ticker', () => {
  test('24 blocks for 12 or more records, 2 × n for fewer, refreshed every 30 s', async () => {
    const h = harness({ start: false });
    h.r.socket.startRelayClient({ clear: 'wss://relay.example/r', onion: '' });
    const url = 'https://relay.example/r/api/ledger';
    h.answers.set(url, { ok: true, entries: Array.from({ length: 20 }, (_, i) => record(i, `<b>${i}</b>…`)) });
    h.r.ledger.startTicker();
    await h.clock.advance(0);
    assert.equal(h.ticker.length, 1);
    assert.equal(h.ticker[0]!.length, 24);
    assert.deepEqual(h.ticker[0]![0], { h: '<b>0</b>', size: '100B', time: fmtTime(1_000_000) });
    assert.deepEqual(h.ticker[0]![12], h.ticker[0]![0]);
    h.answers.set(url, { ok: true, entries: [record(1), record(2), record(3)] });
    await h.clock.advance(30_000);
    assert.equal(h.ticker[1]!.length, 6);
    h.answers.set(url, { ok: true, entries: [] });
    await h.clock.advance(30_000);
    assert.equal(h.ticker.length, 2, 'an empty answer leaves the strip');
    assert.equal(h.gets.filter((u) => u === url).length, 3);
  });

  test('an empty clear setting leaves the strip alone; onion mode does not matter', async () => {
    const h = harness({ start: false });
    h.r.socket.startRelayClient({ clear: '', onion: 'ws://x.onion' });
    h.r.ledger.startTicker();
    await h.clock.advance(60_000);
    assert.deepEqual(h.gets, []);
    h.r.socket.startRelayClient({ clear: 'ws://y.onion:81', onion: '' });
    h.r.ledger.startTicker();
    await h.clock.advance(0);
    assert.deepEqual(h.gets, ['http://y.onion:81/api/ledger']);
  });
});

describe('reading a relay answer', () => {
  // A relay that answers with whatever the case says, on loopback.
  let server: Server;
  let base = '';
  const filler = (bytes: number) => JSON.stringify({ ok: true, p: 'x'.repeat(bytes - '{"ok":true,"p":""}'.length) });
  const routes: Record<string, (res: import('node:http').ServerResponse) => void> = {
    '/at-limit': (res) => res.end(filler(REPLY_MAX)),
    '/declared-over': (res) => {
      res.setHeader('content-length', String(REPLY_MAX + 1));
      res.end(filler(REPLY_MAX + 1));
    },
    // No length given: the body just keeps coming.
    '/streamed-over': (res) => {
      const chunk = 'x'.repeat(64 * 1024);
      res.write('{"ok":true,"p":"');
      let sent = 0;
      const more = (): void => {
        while (sent <= REPLY_MAX && !res.destroyed) {
          sent += chunk.length;
          if (!res.write(chunk)) return void res.once('drain', more);
        }
        res.end('"}');
      };
      more();
    },
  };
  // The browser's own facilities, as a client on no fakes has them.
  let env: RelayEnv;
  before(async () => {
    env = createRelayParts({}, {}, {}).ports.env;
    server = createServer((req, res) => {
      const route = routes[req.url ?? ''];
      if (route) route(res);
      else res.writeHead(404).end();
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });

  for (const [path, readable] of [['/at-limit', true], ['/declared-over', false], ['/streamed-over', false]] as const) {
    test(`${path}: ${readable ? 'parsed' : 'refused unparsed'}`, async () => {
      const got = env.getJson(base + path);
      if (readable) assert.equal(((await got) as { ok: unknown }).ok, true);
      else await assert.rejects(got, /too large/);
    });
  }
});
