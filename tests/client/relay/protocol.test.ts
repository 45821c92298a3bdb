import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { harness, conv, flush, type Harness } from './fakes.ts';
import { REJOIN_MS } from '../../../client/relay/init.ts';
import { ledgerTag } from '../../../client/relay/ledger.ts';
import { emitCoreEvent } from '../../../client/events.ts';
import { OUTBOX_MAX } from '../../../client/relay/routing.ts';
import type { Conversation, Packet } from '../../../client/relay/outside.ts';

const pkt = (extra: Partial<Packet> = {}): Packet => ({ v: 'velocrin-v2', type: 'text', seq: 7, iv: 'aa'.repeat(12), ct: 'bb'.repeat(48), ...extra });

function online(h: Harness): Harness {
  h.r.socket.toggleRelay();
  h.last().open();
  h.last().sent.length = 0;
  h.counters.length = 0;
  return h;
}

describe('sending', () => {
  let h: Harness;
  beforeEach(() => {
    h = online(harness());
  });

  test('a packet without re-key fields carries exactly iv, ct and type', () => {
    assert.equal(h.r.protocol.relaySend(conv(1, '0123456789abcdef'), pkt()), true);
    assert.deepEqual(h.last().sent, [{ type: 'packet', chatHash: '0123456789abcdef', seq: 7, payload: { iv: 'aa'.repeat(12), ct: 'bb'.repeat(48), type: 'text' } }]);
    assert.equal(JSON.stringify(h.last().sent[0]!.payload), `{"iv":"${'aa'.repeat(12)}","ct":"${'bb'.repeat(48)}","type":"text"}`);
  });

  test('a re-key packet adds kemCt and kemPub; the flag of a received copy never goes out', () => {
    h.r.protocol.relaySend(conv(1, '0123456789abcdef'), pkt({ kemCt: 'cc', kemPub: 'dd', replayed: true }));
    assert.deepEqual(Object.keys(h.last().sent[0]!.payload as object), ['iv', 'ct', 'type', 'kemCt', 'kemPub']);
  });

  test('a packet frame is the text JSON.stringify writes of its record', () => {
    const big = 'ab'.repeat(50_000);
    const packets = [pkt(), pkt({ ct: big }), pkt({ ct: '', kemCt: 'cc' }), pkt({ kemCt: 'cc', kemPub: 'dd', replayed: true })];
    for (const p of packets) h.r.protocol.relaySend(conv(1, '0123456789abcdef'), p);
    assert.equal(h.last().frames.length, packets.length);
    h.last().frames.forEach((text, i) => assert.equal(text, JSON.stringify(h.last().sent[i]), `packet ${i}`));
    assert.equal((h.last().sent[1]!.payload as { ct: string }).ct, big);
  });

  test('nothing is sent without a chat id, while connecting, or after switching off', () => {
    assert.equal(h.r.protocol.relaySend(conv(1, null), pkt()), false);
    h.r.socket.toggleRelay();
    assert.equal(h.r.protocol.relaySend(conv(1, '0123456789abcdef'), pkt()), false);
    h.r.socket.toggleRelay(); // connecting again
    h.r.protocol.relayJoin('0123456789abcdef');
    assert.equal(h.r.protocol.relaySend(conv(1, '0123456789abcdef'), pkt()), false);
    assert.deepEqual(h.last().sent, []);
  });

  test('a packet the relay took gets its ledger entry and a statistics request; one it did not, neither', async () => {
    h.answers.set('http://127.0.0.1:8080/api/stats', { ok: true, online: 2, messages: 1, chats: 1, uptime_s: 1 });
    const c = conv(1, '0123456789abcdef');
    await flush();
    h.gets.length = 0;
    assert.equal(h.r.routing.sendPacket(c, pkt(), 321), 'pending');
    assert.deepEqual(h.r.ledger.ledgerAll, [], 'not before the relay vouched for it');
    await flush();
    assert.deepEqual(h.r.ledger.ledgerAll, [{ h: ledgerTag('0123456789abcdef'), s: 7, b: 321, t: h.clock.now }], 'tagged as the relay tags it');
    assert.deepEqual(h.gets, ['http://127.0.0.1:8080/api/stats']);
    h.r.socket.toggleRelay();
    assert.equal(h.r.routing.sendPacket(c, pkt(), 321), false);
    await flush();
    assert.equal(h.r.ledger.ledgerAll.length, 1);
    assert.equal(h.gets.length, 1);
  });

  test('a new conversation joins its room at once and 1.5 s later, and sends its request; none once ended or while off', async () => {
    const joins = () => h.last().sent.filter((r) => r.type === 'join' && r.chatHash !== '__presence__').map((r) => r.chatHash);
    const requests = () => h.last().sent.filter((r) => (r.payload as { pType?: string })?.pType === 'conn_request');
    h.setCore({ myBundle: () => '{"ecdh":"04"}', sha256: async (d) => new Uint8Array(createHash('sha256').update(d).digest()) });
    h.last().sent.length = 0;
    const c = conv(1, '0123456789abcdef');
    h.convs = [c];
    emitCoreEvent('conversationAdded', c, { ecdh: '04' + '11'.repeat(64) });
    await flush();
    assert.deepEqual(joins(), [c.chatId]);
    assert.equal(requests().length, 1);
    await h.clock.advance(REJOIN_MS);
    assert.deepEqual(joins(), [c.chatId, c.chatId]);
    h.convs = [];
    emitCoreEvent('conversationAdded', c, { ecdh: 'zz' });
    await h.clock.advance(REJOIN_MS);
    assert.deepEqual(joins(), [c.chatId, c.chatId, c.chatId], 'no re-join once the conversation is gone');
    h.r.socket.toggleRelay();
    h.last().sent.length = 0;
    emitCoreEvent('conversationAdded', c, { ecdh: 'zz' });
    await h.clock.advance(REJOIN_MS);
    assert.deepEqual(h.last().sent, []);
  });

  test('a conversation that ends makes one fresh socket, so its peer hears that nobody reads there; none while off', async () => {
    const c = conv(1, '0123456789abcdef');
    const other = conv(2, 'fedcba9876543210');
    h.convs = [other];
    const first = h.last();
    emitCoreEvent('conversationEnded', c);
    emitCoreEvent('conversationEnded', conv(3, 'aaaaaaaaaaaaaaaa')); // all at once, as when the identity is replaced
    await h.clock.advance(0);
    assert.equal(first.closed, true);
    assert.equal(h.sockets.length, 2, 'one fresh socket for both');
    h.last().open();
    const rooms = h.last().sent.filter((r) => r.type === 'join').map((r) => r.chatHash);
    assert.ok(rooms.includes(other.chatId) && !rooms.includes(c.chatId), 'it joins only what is still needed');
    h.r.socket.toggleRelay();
    emitCoreEvent('conversationEnded', other);
    await h.clock.advance(0);
    assert.equal(h.sockets.length, 2);
  });

  describe('while the relay reconnects', () => {
    // A sent entry as the core adds it, with the mark h.r.routing.sendPacket gave.
    const sent = (c: Conversation, seq: number) => {
      const r = h.r.routing.sendPacket(c, pkt({ seq }), 100);
      c.msgs.push({ dir: 'sent', t: '10:00', data: { pkt: '{}', type: 'text', payload: 't' + seq, seq, t: '10:00', relayed: r, pq: false } });
      return r;
    };
    const marks = (c: Conversation) => c.msgs.map((m) => (m.dir === 'sent' ? m.data.relayed : null));
    const packets = () => h.last().sent.filter((r) => r.type === 'packet' && r.chatHash === 'abcdef0123456789').map((r) => r.seq);

    test('packets wait in order and go out on the next open before newer ones; the marks turn', async () => {
      const c = { ...conv(1, 'abcdef0123456789'), msgs: [] } as unknown as Conversation;
      h.convs = [c];
      h.last().drop();
      assert.deepEqual([sent(c, 0), sent(c, 1), sent(c, 2)], ['pending', 'pending', 'pending']);
      await h.clock.advance(4000);
      h.last().open();
      assert.deepEqual(packets(), [0, 1, 2]);
      const joined = h.last().sent.findIndex((r) => r.type === 'join' && r.chatHash === c.chatId);
      const first = h.last().sent.findIndex((r) => r.type === 'packet');
      assert.ok(joined >= 0 && joined < first, 'the room is joined first');
      assert.deepEqual(marks(c), ['pending', 'pending', 'pending'], 'sent, not yet vouched for');
      await flush();
      assert.deepEqual(marks(c), [true, true, true]);
      assert.equal(sent(c, 3), 'pending');
      assert.deepEqual(packets(), [0, 1, 2, 3]);
      await flush();
      assert.deepEqual(h.r.ledger.ledgerAll.map((e) => e.s), [3, 2, 1, 0], 'newest first');
    });

    test('switched off by hand, the waiting packets are left for copying; the bound leaves the rest too', async () => {
      const c = { ...conv(1, 'abcdef0123456789'), msgs: [] } as unknown as Conversation;
      h.convs = [c];
      h.last().drop();
      sent(c, 0);
      h.r.socket.toggleRelay();
      assert.deepEqual(marks(c), [false]);
      h.r.socket.toggleRelay();
      h.last().open();
      assert.deepEqual(packets(), []);
      h.last().drop();
      for (let i = 1; i <= OUTBOX_MAX; i++) assert.equal(sent(c, i), 'pending');
      assert.equal(sent(c, OUTBOX_MAX + 1), false);
      assert.equal(h.r.routing.sendPacket(conv(2, null), pkt(), 10), false, 'no room, nothing held');
    });
  });

  test('a send that throws reports false', () => {
    h.last().send = () => {
      throw new Error('closing');
    };
    assert.equal(h.r.protocol.relaySend(conv(1, '0123456789abcdef'), pkt()), false);
  });
});

describe('dispatcher', () => {
  let h: Harness;
  beforeEach(() => {
    h = online(harness());
  });

  const counterCases: [string, unknown, string[]][] = [
    ['joined with peers only', { type: 'joined', peers: 3 }, ['3 actief']],
    ['joined with online', { type: 'joined', peers: 3, online: 12 }, ['12 actief', '12 actief']],
    ['joined with online 0 falls back to peers', { type: 'joined', peers: 3, online: 0 }, ['0 actief', '3 actief']],
    ['peer_joined', { type: 'peer_joined', peers: 5 }, ['5 actief']],
    ['peer_joined with online: later value stands', { type: 'peer_joined', peers: 5, online: 9 }, ['9 actief', '5 actief']],
    ['any type with online', { type: 'hello', online: 8 }, ['8 actief']],
    ['counts that are not numbers', { type: 'joined', peers: '3', online: '12' }, []],
    ['peer_left with peers', { type: 'peer_left', nick: 'x', peers: 2 }, ['2 actief']],
  ];
  for (const [name, rec, want] of counterCases) {
    test(`counter: ${name}`, () => {
      h.r.dispatch.onRelayMsg(rec);
      assert.deepEqual(h.counters, want);
    });
  }

  test('the online tile gets the unformatted count', () => {
    h.r.dispatch.onRelayMsg({ type: 'peer_joined', peers: 12345 });
    assert.equal(h.tiles.online, '12345');
  });

  test('lobby payloads are never routed as conversation packets', async () => {
    h.convs = [conv(1, '0123456789abcdef')];
    const seen: unknown[] = [];
    h.setCore({ decryptPacket: async (_c, p) => void seen.push(p) });
    const lobby = [
      { pType: 'presence', nick: 'Ik_Zelf1', bundle: '{}' }, // own echo
      { pType: 'presence', nick: '', bundle: '{}' },
      { pType: 'presence', nick: 'Ander', bundle: { ecdh: 'x' } },
      { pType: 'conn_request', nick: 'Ander', bundle: '{}' }, // no targetHash
      { pType: 'gossip', nick: 'Ander' },
      { pType: null },
    ];
    for (const payload of lobby) h.r.dispatch.onRelayMsg({ type: 'packet', chatHash: '0123456789abcdef', seq: 1, payload });
    await flush();
    assert.deepEqual(seen, []);
    assert.equal(h.r.presence.presenceMap.size, 0);
    assert.equal(h.r.early.earlyPacketBuffer.size, 0);
    h.r.dispatch.onRelayMsg({ type: 'packet', chatHash: '0123456789abcdef', seq: 1, payload: { iv: 'aa', ct: 'bb' } });
    await flush();
    assert.equal(seen.length, 1);
  });

  test('peer_left and peer_joined only set the counter; a leave names no entry to end', async () => {
    h.r.presence.presenceMap.set('Weg', { nick: 'Weg', bundle: '{}', ts: 1 });
    await h.r.dispatch.onRelayMsg({ type: 'peer_left', nick: 'Weg', peers: 4 });
    await h.r.dispatch.onRelayMsg({ type: 'peer_joined', nick: 'Weg', peers: 5 });
    await h.clock.advance(600);
    assert.equal(h.r.presence.presenceMap.has('Weg'), true);
    assert.deepEqual(h.counters.slice(-2), ['4 actief', '5 actief']);
  });
});
