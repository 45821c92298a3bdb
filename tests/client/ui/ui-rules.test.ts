import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  auditView, bubbleMark, chatStatus, lastMessageTime, listPreview, looksLikePacket, navState, nickFromAddress,
  offlineWorkerSource, packetLine, packetPreview, snClipboardText, sysLineText,
} from '../../../client/ui/ui-rules.ts';
import type { TimelineEntry } from '../../../client/base/records.ts';

test('pasted text counts as a packet only with v, iv, ct filled and seq present', () => {
  const cases: [string, boolean][] = [
    ['{"v":"velocrin-v2","type":"text","seq":0,"iv":"aa","ct":"bb"}', true],
    ['  \n{"v":"x","seq":7,"iv":"aa","ct":"bb"}\t', true],
    ['{"v":"x","seq":"3","iv":"aa","ct":"bb"}', true],
    ['{"v":"x","seq":0,"iv":"aa"}', false],
    ['{"v":"x","seq":0,"iv":"aa","ct":""}', false],
    ['{"v":"","seq":0,"iv":"aa","ct":"bb"}', false],
    ['{"v":"x","iv":"aa","ct":"bb"}', false],
    ['{"v":"x","seq":null,"iv":"aa","ct":"bb"}', false],
    ['{"v":"x","seq":0,"iv":"aa","ct":"bb"', false],
    ['[{"v":"x","seq":0,"iv":"aa","ct":"bb"}]', false],
    ['hallo {"v":"x","seq":0,"iv":"aa","ct":"bb"}', false],
    ['{"ecdh":"04ab","nick":"Stil_Vos10"}', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(looksLikePacket(text), want, text);
});

test('navigation trail per screen', () => {
  const cases: [Parameters<typeof navState>, ReturnType<typeof navState>][] = [
    [['welcome'], { sep1: false, home: false, sep2: false, cur: false, label: '' }],
    [['welcome', 'Karin'], { sep1: false, home: false, sep2: false, cur: false, label: '' }],
    [['connect'], { sep1: true, home: true, sep2: false, cur: false, label: '' }],
    [['connect', 'Karin'], { sep1: true, home: true, sep2: false, cur: false, label: '' }],
    [['chat', 'Karin'], { sep1: true, home: true, sep2: true, cur: true, label: 'Karin' }],
    [['chat', ''], { sep1: true, home: true, sep2: false, cur: false, label: '' }],
  ];
  for (const [args, want] of cases) assert.deepEqual(navState(...args), want, args.join(','));
});

test('list preview follows the last entry; its time is the last message\'s', () => {
  const sent = { dir: 'sent', t: '09:05', data: { pkt: '{}', type: 'text', payload: 'x', seq: 0, t: '09:05', relayed: false, pq: false } } as TimelineEntry;
  const recv = { dir: 'recv', t: '09:06', data: { text: 'y', seq: 0, t: '09:06', pq: false } } as TimelineEntry;
  const sys = { dir: 'sys', t: '09:07', data: { text: '🔥 Berichten verdwijnen na 5 minuten.' } } as TimelineEntry;
  const cases: [TimelineEntry[], string, string][] = [
    [[], 'Verbonden', ''],
    [[sys], '🔥 Berichten verdwijnen na 5 minuten.', ''],
    [[sys, sent], '📤 Verstuurd', '09:05'],
    [[sent, recv], '📥 Ontvangen', '09:06'],
    [[sent, recv, sys], '🔥 Berichten verdwijnen na 5 minuten.', '09:06'],
  ];
  for (const [msgs, preview, time] of cases) {
    assert.equal(listPreview({ msgs }), preview);
    assert.equal(lastMessageTime({ msgs }), time, preview);
  }
});

test('audit bar items and when they show', () => {
  type In = Parameters<typeof auditView>[0];
  const base: In = { kxType: '—', sendSeq: 0, recvSeq: 0, tagsCnt: 0, kemCnt: 0, repCnt: 0, chatId: null };
  const cases: [Partial<In>, ReturnType<typeof auditView>][] = [
    [{}, { kx: '—', seq: '#0/0', tags: '0', kem: null, rep: null, id: null }],
    [
      { kxType: 'ECDH P-256 + ML-KEM-768', sendSeq: 9, recvSeq: 4, tagsCnt: 13, kemCnt: 1, chatId: '0123456789abcdef' },
      { kx: 'ECDH P-256 + ML-KEM-768', seq: '#9/4', tags: '13', kem: '1', rep: null, id: '01234567…' },
    ],
    [{ kxType: 'ECDH P-256', repCnt: 2, chatId: 'ffffffffffffffff' }, { kx: 'ECDH P-256', seq: '#0/0', tags: '0', kem: null, rep: '2', id: 'ffffffff…' }],
    [{ kxType: '', sendSeq: undefined as unknown as number }, { kx: '—', seq: '#0/0', tags: '0', kem: null, rep: null, id: null }],
  ];
  for (const [over, want] of cases) assert.deepEqual(auditView({ ...base, ...over }), want);
});

test('safety numbers go to the clipboard with one line feed and two spaces between numbers', () => {
  const nums = ['01234', '56789', '00000', '99999', '12345', '67890', '11111', '22222'];
  assert.equal(
    snClipboardText(nums),
    'VELOCRIN veiligheidsnummers:\n01234  56789  00000  99999  12345  67890  11111  22222',
  );
});

test('packet line and preview', () => {
  assert.equal(packetLine(false, false), '🔒 pakket tonen ›');
  assert.equal(packetLine(true, false), '✓ · 🔒 pakket tonen ›');
  assert.equal(packetLine(true, true), '✓ · 🔒 pakket verbergen ‹');
  assert.equal(packetLine(false, true), '🔒 pakket verbergen ‹');
  const pkt = '{"v":"velocrin-v2","type":"text","seq":0,"iv":"00112233445566778899aabb","ct":"ff"}';
  assert.equal(packetPreview(pkt), pkt.slice(0, 55) + '…');
  assert.equal(packetPreview(pkt).length, 56);
});

test('a system line shows its count only when it came more than once', () => {
  for (const [count, want] of [[undefined, 'x'], [1, 'x'], [2, 'x (2×)'], [1803, 'x (1803×)']] as const) {
    assert.equal(sysLineText({ text: 'x', count }), want);
  }
});

test('a pasted address names the conversation by its nick', () => {
  const cases: [string, string | null][] = [
    ['{"ecdh":"04","nick":"Stil_Vos10"}', 'Stil_Vos10'],
    ['{"ecdh":"04","nick":""}', null],
    ['{"ecdh":"04","nick":5}', null],
    ['04abcdef', null],
    ['["nick"]', null],
  ];
  for (const [text, want] of cases) assert.equal(nickFromAddress(text), want, text);
});

// Runs the worker's program against a fake worker scope and cache store.
async function runWorker() {
  const handlers: Record<string, (e: unknown) => void> = {};
  const stores = new Map<string, Map<string, string>>([['old-v1', new Map([['x', 'stale']])]]);
  let skipped = false;
  const networkAsked: string[] = [];
  const caches = {
    open: async (n: string) => {
      if (!stores.has(n)) stores.set(n, new Map());
      const m = stores.get(n)!;
      return { add: async (url: string) => void m.set(url, 'doc from network') };
    },
    keys: async () => [...stores.keys()],
    delete: async (n: string) => stores.delete(n),
    match: async (req: { url: string }) => {
      for (const m of stores.values()) if (m.has(req.url)) return m.get(req.url);
      return undefined;
    },
  };
  const self = {
    location: { href: 'http://127.0.0.1:1/index.html' },
    addEventListener: (k: string, fn: (e: unknown) => void) => (handlers[k] = fn),
    skipWaiting: () => void (skipped = true),
  };
  const fetch = async (req: { url: string }) => {
    networkAsked.push(req.url);
    return 'network ' + req.url;
  };
  new Function('self', 'caches', 'fetch', offlineWorkerSource())(self, caches, fetch);
  const fire = async (kind: string, extra: Record<string, unknown> = {}) => {
    let waited: Promise<unknown> = Promise.resolve();
    let answered: Promise<unknown> | undefined;
    handlers[kind]({ ...extra, waitUntil: (p: Promise<unknown>) => (waited = p), respondWith: (p: Promise<unknown>) => (answered = p) });
    await waited;
    return answered ? await answered : undefined;
  };
  return { fire, stores, skipped: () => skipped, networkAsked };
}

test('offline worker: caches itself, drops other caches, answers cache first', async () => {
  const w = await runWorker();
  await w.fire('install');
  assert.equal(w.stores.get('vc-v3')?.get('http://127.0.0.1:1/index.html'), 'doc from network');
  assert.ok(w.skipped(), 'takes over at once');
  await w.fire('activate');
  assert.deepEqual([...w.stores.keys()], ['vc-v3']);
  assert.equal(await w.fire('fetch', { request: { url: 'http://127.0.0.1:1/index.html' } }), 'doc from network');
  assert.deepEqual(w.networkAsked, []);
  assert.equal(await w.fire('fetch', { request: { url: 'http://127.0.0.1:1/other' } }), 'network http://127.0.0.1:1/other');
  assert.deepEqual(w.networkAsked, ['http://127.0.0.1:1/other']);
});

test('a sent bubble\'s mark follows its packet: held, taken, read, or nothing when it went nowhere', () => {
  const cases: [Parameters<typeof bubbleMark>, string][] = [
    [['pending', false], '⏳'],
    [['pending', true], '⏳'],
    [[true, false], '✓'],
    [[true, true], '✓✓'],
    [[false, false], ''],
    [[false, true], ''],
  ];
  for (const [args, want] of cases) assert.equal(bubbleMark(...args), want, String(args));
});

test('the chat header says "📡 Relay" only while the relay is on, and when the peer is not in the room', () => {
  const s = (relayOn: boolean, peerIn: boolean | null, retentionMin = 5) => chatStatus({ name: 'Stil_Vos10', relayOn, peerIn, retentionMin });
  const cases: [string, string, string][] = [
    ['on, peer in the room', s(true, true), '📡 Relay · Verbonden · quantum-veilig 🔒'],
    ['on, not known yet', s(true, null), '📡 Relay · Verbonden · quantum-veilig 🔒'],
    ['on, peer away', s(true, false), 'Stil_Vos10 is offline — berichten blijven 5 min op de relay'],
    ['on, peer away, the relay keeps 10 minutes', s(true, false, 10), 'Stil_Vos10 is offline — berichten blijven 10 min op de relay'],
    ['off', s(false, true), 'Verbonden · quantum-veilig 🔒'],
    ['off, peer last seen away', s(false, false), 'Verbonden · quantum-veilig 🔒'],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
});
