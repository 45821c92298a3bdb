import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { harness, conv, flush, type Harness } from './fakes.ts';
import { EARLY_BYTES_MAX, PREJOINED_MAX } from '../../../client/relay/early.ts';
import { ReplayError } from '../../../client/base/errors.ts';
import type { Conversation, Packet } from '../../../client/relay/outside.ts';

interface Call {
  conv: number;
  seq: unknown;
  pkt: Packet;
  done: () => void;
  fail: (e: unknown) => void;
}

// decryptPacket that finishes only when the test says so.
function heldDecrypt(h: Harness): Call[] {
  const calls: Call[] = [];
  h.setCore({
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
    calls = heldDecrypt(h);
  });

  test('each record goes to the conversation it names, in arrival order', async () => {
    h.convs = [conv(1, A), conv(2, B)];
    h.r.routing.routeRelayPacket(rec(A, 1));
    h.r.routing.routeRelayPacket(rec(B, 9));
    h.r.routing.routeRelayPacket(rec(A, 2));
    assert.deepEqual(calls.map((c) => `${c.conv}:${c.seq}`), ['1:1', '2:9', '1:2']);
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
      h.r.routing.routeRelayPacket(rec(chatHash, 0));
      await flush();
      assert.deepEqual(calls.map((c) => c.conv), [want]);
    });
  }

  // Anyone in the lobby can send records; only the room they name counts.
  const strayCases: [string, Record<string, unknown>][] = [
    ['a room of no conversation', rec('cccccccc33333333', 0)],
    ['the lobby', rec('__presence__', 0)],
    ['the lobby shortened', rec('__presen…', 0)],
    ['no room id', rec(undefined, 0)],
    ['a room id that is no text', { type: 'packet', chatHash: 7, seq: 0, payload: { iv: 'aa', ct: 'bb' } }],
  ];
  for (const [name, r] of strayCases) {
    test(`a record for ${name} reaches no conversation and is not kept`, async () => {
      h.convs = [conv(1, null), conv(2, A, false), conv(3, B)];
      h.r.socket.toggleRelay();
      h.last().open();
      h.last().receive(r);
      await flush();
      assert.deepEqual(calls, []);
      assert.equal(h.r.early.earlyPacketBuffer.size, 0);
    });
  }

  test('a pre-joined room keeps 20 of 25 records; they are replayed in order into its new conversation', async () => {
    h.convs = [conv(9, B)];
    h.r.early.notePrejoin(A);
    h.r.early.notePrejoin('dddddddd44444444');
    for (let i = 0; i < 25; i++) h.r.routing.routeRelayPacket(rec(A.slice(0, 12) + '…', i));
    h.r.routing.routeRelayPacket(rec('dddddddd4444…', 1));
    assert.equal(h.r.early.earlyPacketBuffer.get(A.slice(0, 12))!.records.length, 20);
    assert.equal(calls.length, 0, 'the connected conversation gets none of them');
    const c = conv(5, A);
    h.convs = [c];
    h.r.routing.replayBuffered(c);
    assert.equal(h.r.early.earlyPacketBuffer.has(A.slice(0, 12)), false);
    assert.equal(h.r.early.earlyPacketBuffer.has('dddddddd4444'), true, 'another room stays buffered');
    assert.deepEqual(calls.map((x) => x.seq), Array.from({ length: 20 }, (_, i) => i));
    h.r.routing.routeRelayPacket(rec('dddddddd4444…', 2));
    assert.equal(h.r.early.earlyPacketBuffer.get('dddddddd4444')!.records.length, 2, 'still awaited');
  });

  test('requests from many fresh keys: the rooms awaited stay few, the newest kept, with their records', async () => {
    const room = (i: number) => (0x10000000 + i).toString(16) + '00000000';
    const n = 3 * PREJOINED_MAX;
    for (let i = 0; i < n; i++) {
      h.r.early.notePrejoin(room(i));
      h.r.routing.routeRelayPacket(rec(room(i).slice(0, 12) + '…', i));
    }
    assert.deepEqual([...h.r.early.earlyPacketBuffer.keys()], Array.from({ length: PREJOINED_MAX }, (_, i) => room(n - PREJOINED_MAX + i).slice(0, 12)));
    h.r.routing.routeRelayPacket(rec(room(0), 0));
    assert.equal(h.r.early.earlyPacketBuffer.has(room(0)), false, 'a room no longer awaited keeps nothing');
  });

  test('the early buffer is bounded in bytes: 25 frames of 3 MiB keep what fits in the bound', async () => {
    h.r.socket.toggleRelay();
    h.last().open();
    const rooms = Array.from({ length: 5 }, (_, i) => `${i}${i}${i}${i}${i}${i}${i}${i}77777777`);
    for (const r of rooms) h.r.early.notePrejoin(r);
    const big = 'ab'.repeat(1.5 * 1024 * 1024);
    for (let i = 0; i < 25; i++) h.last().receive(rec(rooms[i % 5]!, i, { iv: 'aa', ct: big }));
    const frame = JSON.stringify(rec(rooms[0]!, 10, { iv: 'aa', ct: big })).length;
    const kept = [...h.r.early.earlyPacketBuffer.values()].reduce((n, e) => n + e.records.length, 0);
    assert.equal(kept, Math.floor(EARLY_BYTES_MAX / frame));
    assert.ok(h.r.early.earlyBufferBytes() <= EARLY_BYTES_MAX);
    // Replaying a room frees its share for new records.
    h.r.routing.replayBuffered(conv(1, rooms[0]!));
    h.r.early.notePrejoin(rooms[0]!);
    h.last().receive(rec(rooms[1]!, 99, { iv: 'aa', ct: big }));
    assert.equal(h.r.early.earlyPacketBuffer.get(rooms[1]!)!.records.at(-1)!.seq, 99);
  });

  test('a buffered record with a pType is not replayed', async () => {
    h.r.early.notePrejoin(A);
    h.r.early.bufferEarlyPacket(A, rec(A, 0, { pType: 'presence' }), 10);
    h.r.early.bufferEarlyPacket(A, rec(A, 1), 10);
    h.r.routing.replayBuffered(conv(1, A));
    await flush();
    assert.deepEqual(calls.map((c) => c.seq), [1]);
  });

  test('the rebuilt packet: version, type default, outer seq, payload fields override', async () => {
    h.convs = [conv(1, A)];
    h.r.routing.routeRelayPacket({ type: 'packet', chatHash: A, seq: 4, payload: { iv: 'aa', ct: 'bb', kemCt: 'cc', replayed: true } });
    h.r.routing.routeRelayPacket({ type: 'packet', chatHash: A, seq: 5, payload: { iv: 'aa', ct: 'bb', type: 'file', seq: 6 } });
    assert.deepEqual(calls[0]!.pkt, { v: 'velocrin-v2', type: 'text', seq: 4, iv: 'aa', ct: 'bb', kemCt: 'cc', replayed: true });
    assert.deepEqual(calls[1]!.pkt, { v: 'velocrin-v2', type: 'file', seq: 6, iv: 'aa', ct: 'bb' });
  });
});

describe('decrypt outcomes', () => {
  const cases: [string, Partial<Packet>, number, unknown, string | null][] = [
    ['a visible failure', { seq: 3 }, 0, new Error('Pakket mist informatie.'), '⚠️ Pakket mist informatie.'],
    ['a replay refusal', { seq: 3 }, 0, new ReplayError('Dit pakket is al gelezen (replay-bescherming).'), null],
    ['another failure that reads like one', { seq: 3 }, 0, new Error('al gelezen?'), '⚠️ al gelezen?'],
    ['a copy marked replayed', { seq: 3, replayed: true }, 0, new Error('Ontsleutelen mislukt'), null],
    ['a number already passed', { seq: 3 }, 4, new Error('Ontsleutelen mislukt'), null],
    ['the number just expected', { seq: 4 }, 4, new Error('Ontsleutelen mislukt'), '⚠️ Ontsleutelen mislukt'],
    ['a failure without text', { seq: 3 }, 0, new Error(''), null],
    ['a thrown text', { seq: 3 }, 0, 'Ongeldige padding', '⚠️ Ongeldige padding'],
  ];
  for (const [name, p, recvSeq, err, line] of cases) {
    test(name, async () => {
      const h = harness();
      h.setCore({ decryptPacket: () => Promise.reject(err) });
      await h.r.routing.queueDecrypt(conv(1, A, true, recvSeq), { v: 'velocrin-v2', type: 'text', iv: 'aa', ct: 'bb', seq: 0, ...p });
      assert.deepEqual(h.sys, line === null ? [] : [{ conv: 1, text: line }]);
      assert.equal(h.r.ledger.ledgerAll.length, 0);
    });
  }

  test('every normal return adds a ledger entry, also for a repeat', async () => {
    const h = harness();
    h.setCore({ decryptPacket: async () => {} });
    const c: Conversation = conv(1, '0123456789abcdef');
    const p: Packet = { v: 'velocrin-v2', type: 'text', seq: 2, iv: 'aa', ct: 'bb' };
    await h.r.routing.queueDecrypt(c, p);
    await h.r.routing.queueDecrypt(c, p);
    assert.deepEqual(h.r.ledger.ledgerAll, [
      { h: '1a83786f0d37', s: 2, b: JSON.stringify(p).length, t: h.clock.now },
      { h: '1a83786f0d37', s: 2, b: JSON.stringify(p).length, t: h.clock.now },
    ]);
    assert.equal(h.ledger.rows.length, 2);
  });
});
