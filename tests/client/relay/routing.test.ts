import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { harness, conv, flush, type Harness } from './fakes.ts';
import {
  decryptQueues, EARLY_ROOMS_MAX, enqueueDecrypt, earlyPacketBuffer, notePrejoin, PREJOINED_MAX, queueDecrypt, replayBuffered, routeRelayPacket,
} from '../../../client/relay/routing.ts';
import { ledgerAll } from '../../../client/relay/ledger.ts';
import { setRelayCore, type Conversation, type Packet } from '../../../client/relay/port.ts';

interface Call {
  conv: number;
  seq: unknown;
  pkt: Packet;
  done: () => void;
  fail: (e: unknown) => void;
}

// decryptPacket that finishes only when the test says so.
function heldDecrypt(): Call[] {
  const calls: Call[] = [];
  setRelayCore({
    decryptPacket: (c, p) =>
      new Promise<void>((done, fail) => {
        calls.push({ conv: c.id, seq: p.seq, pkt: p, done, fail });
      }),
  });
  return calls;
}

const rec = (chatHash: string | undefined, seq: number, payload: Record<string, unknown> = { iv: 'aa', ct: 'bb' }) =>
  chatHash === undefined ? { type: 'packet', seq, payload } : { type: 'packet', chatHash, seq, payload };

const A = 'aaaaaaaa11111111';
const B = 'bbbbbbbb22222222';

describe('routing', () => {
  let h: Harness;
  let calls: Call[];
  beforeEach(() => {
    h = harness();
    calls = heldDecrypt();
  });

  test('one conversation decrypts in arrival order; another is not held up', async () => {
    h.convs = [conv(1, A), conv(2, B)];
    routeRelayPacket(rec(A, 1));
    routeRelayPacket(rec(A, 2));
    routeRelayPacket(rec(B, 9));
    await flush();
    assert.deepEqual(calls.map((c) => `${c.conv}:${c.seq}`), ['1:1', '2:9']);
    calls[1]!.done();
    await flush();
    assert.equal(calls.length, 2, 'second packet of A waits for the first');
    calls[0]!.fail(new Error('Ontsleutelen mislukt — controleer of je het goede pakket hebt geplakt.'));
    await flush();
    assert.deepEqual(calls.map((c) => `${c.conv}:${c.seq}`), ['1:1', '2:9', '1:2']);
    calls[2]!.done();
    await flush();
    assert.equal(decryptQueues.size, 0, 'finished queues leave the map');
  });

  test('a pasted packet waits for the queued ones and holds back later ones', async () => {
    h.convs = [conv(1, A)];
    const order: string[] = [];
    routeRelayPacket(rec(A, 1));
    const pasted = enqueueDecrypt(h.convs[0]!, async () => {
      order.push('pasted');
      throw new Error('not for the queue to show');
    });
    routeRelayPacket(rec(A, 2));
    await flush();
    assert.deepEqual(calls.map((c) => c.seq), [1]);
    assert.deepEqual(order, []);
    calls[0]!.done();
    await pasted;
    assert.deepEqual(order, ['pasted']);
    await flush();
    assert.deepEqual(calls.map((c) => c.seq), [1, 2]);
    assert.deepEqual(h.sys, []);
  });

  const roomCases: [string, string, number][] = [
    ['full id', A, 1],
    ['8 characters and an ellipsis', 'bbbbbbbb…', 2],
    ['12 characters and an ellipsis', 'bbbbbbbb2222…', 2],
    ['a longer id that starts with the chat id prefix', 'aaaaaaaa99999999extra', 1],
  ];
  for (const [name, chatHash, want] of roomCases) {
    test(`room id: ${name}`, async () => {
      h.convs = [conv(1, A), conv(2, B)];
      routeRelayPacket(rec(chatHash, 0));
      await flush();
      assert.deepEqual(calls.map((c) => c.conv), [want]);
    });
  }

  test('an unknown room goes to the first connected conversation; a pre-joined room waits for its own', async () => {
    h.convs = [conv(1, null), conv(2, A, false), conv(3, B)];
    routeRelayPacket(rec('cccccccc33333333', 0));
    await flush();
    assert.deepEqual(calls.map((c) => c.conv), [3]);
    notePrejoin('dddddddd44444444');
    routeRelayPacket(rec('dddddddd4444…', 0));
    await flush();
    assert.equal(calls.length, 1);
    assert.equal(earlyPacketBuffer.get('dddddddd4444')!.length, 1);
  });

  test('without conversations: 20 of 25 records are kept and replayed in order into the new conversation', async () => {
    for (let i = 0; i < 25; i++) routeRelayPacket(rec(A + '…', i));
    routeRelayPacket(rec(undefined, 99));
    assert.equal(earlyPacketBuffer.get(A)!.length, 20);
    assert.equal(earlyPacketBuffer.size, 1, 'a record without room id is dropped');
    routeRelayPacket(rec(B, 1));
    const c = conv(5, A);
    h.convs = [c];
    replayBuffered(c);
    assert.equal(earlyPacketBuffer.has(A), false);
    assert.equal(earlyPacketBuffer.has(B), true, 'another room stays buffered');
    for (let i = 0; i < 20; i++) {
      await flush();
      assert.equal(calls.length, i + 1);
      assert.equal(calls[i]!.seq, i);
      calls[i]!.done();
    }
    await flush();
    assert.equal(calls.length, 20);
  });

  test('requests from many fresh keys: rooms awaited and rooms buffered stay bounded, the newest kept', async () => {
    const room = (i: number) => (0x10000000 + i).toString(16) + '00000000';
    const decrypted: unknown[] = [];
    setRelayCore({ decryptPacket: async (_c, p) => void decrypted.push(p.seq) });
    h.convs = [conv(1, A)];
    const n = 3 * Math.max(PREJOINED_MAX, EARLY_ROOMS_MAX);
    for (let i = 0; i < n; i++) notePrejoin(room(i));
    for (let i = 0; i < n; i++) routeRelayPacket(rec(room(i).slice(0, 12) + '…', i));
    await flush();
    // Rooms no longer awaited fall back to the connected conversation.
    assert.deepEqual(decrypted, Array.from({ length: n - PREJOINED_MAX }, (_, i) => i));
    assert.ok(earlyPacketBuffer.size <= EARLY_ROOMS_MAX);
    assert.ok(earlyPacketBuffer.has(room(n - 1).slice(0, 12)), 'the newest room is buffered');
    h.convs = [];
    for (let i = 0; i < n; i++) routeRelayPacket(rec(room(1000 + i), i));
    assert.equal(earlyPacketBuffer.size, EARLY_ROOMS_MAX);
    assert.deepEqual([...earlyPacketBuffer.keys()], Array.from({ length: EARLY_ROOMS_MAX }, (_, i) => room(1000 + n - EARLY_ROOMS_MAX + i)));
  });

  test('a buffered record with a pType is not replayed', async () => {
    earlyPacketBuffer.set(A, [rec(A, 0, { pType: 'presence' }), rec(A, 1)]);
    replayBuffered(conv(1, A));
    await flush();
    assert.deepEqual(calls.map((c) => c.seq), [1]);
  });

  test('the rebuilt packet: version, type default, outer seq, payload fields override', async () => {
    h.convs = [conv(1, A)];
    routeRelayPacket({ type: 'packet', chatHash: A, seq: 4, payload: { iv: 'aa', ct: 'bb', kemCt: 'cc', replayed: true } });
    routeRelayPacket({ type: 'packet', chatHash: A, seq: 5, payload: { iv: 'aa', ct: 'bb', type: 'file', seq: 6 } });
    await flush();
    assert.deepEqual(calls[0]!.pkt, { v: 'velocrin-v2', type: 'text', seq: 4, iv: 'aa', ct: 'bb', kemCt: 'cc', replayed: true });
    calls[0]!.done();
    await flush();
    assert.deepEqual(calls[1]!.pkt, { v: 'velocrin-v2', type: 'file', seq: 6, iv: 'aa', ct: 'bb' });
  });
});

describe('decrypt outcomes', () => {
  const cases: [string, Partial<Packet>, number, unknown, string | null][] = [
    ['a visible failure', { seq: 3 }, 0, new Error('Pakket mist informatie.'), '⚠️ Pakket mist informatie.'],
    ['a replay refusal', { seq: 3 }, 0, new Error('Dit pakket is al gelezen (replay-bescherming).'), null],
    ['a copy marked replayed', { seq: 3, replayed: true }, 0, new Error('Ontsleutelen mislukt'), null],
    ['a number already passed', { seq: 3 }, 4, new Error('Ontsleutelen mislukt'), null],
    ['the number just expected', { seq: 4 }, 4, new Error('Ontsleutelen mislukt'), '⚠️ Ontsleutelen mislukt'],
    ['a failure without text', { seq: 3 }, 0, new Error(''), null],
    ['a thrown text', { seq: 3 }, 0, 'Ongeldige padding', '⚠️ Ongeldige padding'],
  ];
  for (const [name, p, recvSeq, err, line] of cases) {
    test(name, async () => {
      const h = harness();
      setRelayCore({ decryptPacket: () => Promise.reject(err) });
      await queueDecrypt(conv(1, A, true, recvSeq), { v: 'velocrin-v2', type: 'text', iv: 'aa', ct: 'bb', seq: 0, ...p });
      assert.deepEqual(h.sys, line === null ? [] : [{ conv: 1, text: line }]);
      assert.equal(ledgerAll.length, 0);
    });
  }

  test('every normal return adds a ledger entry, also for a repeat', async () => {
    const h = harness();
    setRelayCore({ decryptPacket: async () => {} });
    const c: Conversation = conv(1, '0123456789abcdef');
    const p: Packet = { v: 'velocrin-v2', type: 'text', seq: 2, iv: 'aa', ct: 'bb' };
    await queueDecrypt(c, p);
    await queueDecrypt(c, p);
    assert.deepEqual(ledgerAll, [
      { h: '1a83786f0d37', s: 2, b: JSON.stringify(p).length, t: h.clock.now },
      { h: '1a83786f0d37', s: 2, b: JSON.stringify(p).length, t: h.clock.now },
    ]);
    assert.equal(h.ledger.rows.length, 2);
  });
});
