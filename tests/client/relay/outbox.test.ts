// The outbox keeps every packet until the relay vouches for it, and a socket
// that stops answering counts as down: what was sent into a dead path goes
// again on the next socket.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { harness, onlineHarness, conv, flush, type Harness } from './fakes.ts';
import { RETRY_MS } from '../../../client/relay/socket.ts';
import { LIVENESS_MS } from '../../../client/relay/protocol.ts';
import { MAX_SENDS, RESEND_MS } from '../../../client/relay/routing.ts';
import type { Conversation, Packet } from '../../../client/relay/outside.ts';

const ROOM = 'abcdef0123456789';
const pkt = (seq: number, ct = 'bb'.repeat(48)): Packet => ({ v: 'velocrin-v2', type: 'text', seq, iv: 'a' + String(seq).padStart(23, '0'), ct });

// A sent entry as the core adds it, with the mark sendPacket gave.
function send(h: Harness, c: Conversation, p: Packet): void {
  const relayed = h.r.routing.sendPacket(c, p, 100);
  c.msgs.push({ dir: 'sent', t: '10:00', data: { pkt: JSON.stringify(p), type: 'text', payload: 't', seq: p.seq, t: '10:00', relayed, pq: false } });
}

const marks = (c: Conversation) => c.msgs.map((m) => (m.dir === 'sent' ? m.data.relayed : null));
const packetsOn = (h: Harness, i: number) => h.sockets[i]!.sent.filter((r) => r.type === 'packet').map((r) => r.seq);

describe('the outbox until the relay vouches', () => {
  let h: Harness;
  let c: Conversation;
  beforeEach(() => {
    h = onlineHarness();
    c = conv(1, ROOM);
    h.convs = [c];
  });

  test('a dead path: held, the socket counts as down, and the packets go again, once, on the next socket', async () => {
    h.last().answersJoins = false;
    send(h, c, pkt(0));
    send(h, c, pkt(1));
    await flush();
    assert.deepEqual(packetsOn(h, 0), [0, 1], 'they went into the socket');
    assert.deepEqual(marks(c), ['pending', 'pending']);
    await h.clock.advance(LIVENESS_MS - 1);
    assert.equal(h.sockets[0]!.closed, false);
    await h.clock.advance(1);
    assert.equal(h.sockets[0]!.closed, true, 'no answer: the socket counts as down');
    assert.equal(h.state(), 'con');
    send(h, c, pkt(2)); // typed while down
    assert.deepEqual(marks(c), ['pending', 'pending', 'pending']);
    await h.clock.advance(RETRY_MS);
    assert.equal(h.sockets.length, 2);
    h.last().open();
    await flush();
    assert.deepEqual(packetsOn(h, 1), [0, 1, 2], 'in order, before anything newer');
    assert.deepEqual(marks(c), [true, true, true]);
    assert.deepEqual(h.r.ledger.ledgerAll.map((e) => e.s), [2, 1, 0], 'one ledger row each');
    await h.clock.advance(LIVENESS_MS * 3);
    assert.equal(h.sockets.length, 2, 'an answering socket stays');
  });

  test('a socket still sending a large packet is not taken for dead while its unsent bytes go down', async () => {
    const s = h.last();
    s.answersJoins = false;
    s.bufferedAmount = 30_000_000;
    send(h, c, pkt(0, 'cc'.repeat(64)));
    await flush();
    for (const left of [20_000_000, 10_000_000]) {
      s.bufferedAmount = left;
      await h.clock.advance(LIVENESS_MS);
      assert.equal(s.closed, false, `${left} bytes still to send`);
    }
    await h.clock.advance(LIVENESS_MS);
    assert.equal(s.closed, true, 'stuck: counted as down');
  });

  // What arrives after the packet, and whether it vouches for it.
  const cases: [string, (p: Packet) => unknown[], boolean][] = [
    ['the answer to the lobby join', () => [{ type: 'joined', chatHash: '__presence__' }], true],
    ['the relay sending our packet back', (p) => [{ type: 'packet', chatHash: ROOM, seq: p.seq, payload: { iv: p.iv, ct: p.ct, type: 'text' } }], true],
    ['the answer from a relay that names no room in it', () => [{ type: 'joined', peers: 3 }], true],
    ['a joined of a room we did not join since', () => [{ type: 'joined', chatHash: ROOM, peers: 2 }], false],
    ['a packet with our number but another ciphertext', (p) => [{ type: 'packet', chatHash: ROOM, seq: p.seq, payload: { iv: p.iv, ct: 'dd', type: 'text' } }], false],
    ['a refusal, then the answer', () => [{ type: 'error', error: 'rate_limited' }, { type: 'joined', chatHash: '__presence__' }], false],
  ];
  for (const [name, after, vouches] of cases) {
    test(`vouched for by ${name}: ${vouches}`, async () => {
      const decrypted: unknown[] = [];
      h.setCore({ decryptPacket: async (_c, p) => void decrypted.push(p.seq) });
      h.last().answersJoins = false;
      const p = pkt(0);
      send(h, c, p);
      await flush();
      for (const r of after(p)) h.r.dispatch.onRelayMsg(r);
      await flush();
      assert.deepEqual(marks(c), [vouches ? true : 'pending']);
      assert.equal(h.r.ledger.ledgerAll.filter((e) => e.b === 100).length, vouches ? 1 : 0, 'the own row comes with the vouching');
      if (name.includes('back')) assert.deepEqual(decrypted, [], 'our own packet is not read as the peer\'s');
    });
  }

  test('refused again and again: sent again RESEND_MS later, and after MAX_SENDS left for copying by hand', async () => {
    h.last().answersJoins = false;
    send(h, c, pkt(0));
    await flush();
    for (let i = 1; i < MAX_SENDS; i++) {
      h.r.dispatch.onRelayMsg({ type: 'error', error: 'not_joined' });
      await h.clock.advance(RESEND_MS);
      assert.equal(packetsOn(h, 0).length, i + 1, `sent ${i + 1} times`);
    }
    assert.deepEqual(marks(c), ['pending']);
    h.r.dispatch.onRelayMsg({ type: 'error', error: 'not_joined' });
    await h.clock.advance(RESEND_MS);
    assert.equal(packetsOn(h, 0).length, MAX_SENDS);
    assert.deepEqual(marks(c), [false]);
  });

  test('an answer heard on a socket vouches for nothing sent on the next one', async () => {
    h.last().answersJoins = false;
    send(h, c, pkt(0));
    await flush();
    const old = h.last();
    old.drop();
    await h.clock.advance(RETRY_MS);
    h.last().answersJoins = false;
    h.last().open();
    await flush();
    old.receive({ type: 'joined', chatHash: '__presence__' }); // late, from the closed socket
    h.r.dispatch.onRelayMsg({ type: 'joined', chatHash: '__presence__' }); // the new socket's own answer, once
    h.r.dispatch.onRelayMsg({ type: 'joined', chatHash: '__presence__' }); // one more, to no join of ours
    await flush();
    assert.deepEqual(marks(c), [true]);
    assert.equal(h.r.ledger.ledgerAll.length, 1);
  });
});

describe('two clients in one document', () => {
  test('share nothing: socket, on and off, outbox, answers, early records, presence and ledger are each their own', async () => {
    const a = onlineHarness();
    const c = conv(1, ROOM);
    a.convs.push(c);
    a.last().answersJoins = false;
    send(a, c, pkt(0));
    await flush();
    a.r.early.notePrejoin('dddddddd44444444');
    a.r.routing.routeRelayPacket({ type: 'packet', chatHash: 'dddddddd4444', seq: 0, payload: { iv: 'aa', ct: 'bb', type: 'text' } }, 10);
    a.r.ledger.addLedgerEntry({ h: ROOM, s: 9, b: 1, t: 1 });
    a.r.presence.presenceMap.set('Ander', { nick: 'Ander', bundle: '{}', ts: 1 });
    assert.ok(a.r.early.earlyPacketBuffer.size === 1 && a.r.ledger.ledgerAll.length === 1 && a.client.isOn());

    // A client made after it starts from nothing.
    const b = harness();
    b.convs.push(c);
    assert.deepEqual([b.client.isOn(), b.client.isWanted(), b.sockets.length], [false, false, 0]);
    assert.deepEqual([b.r.early.earlyPacketBuffer.size, b.r.early.prejoinedRooms(), b.r.ledger.ledgerAll.length, b.r.presence.presenceMap.size], [0, [], 0, 0]);
    assert.equal(a.last().closed, false, 'the first one keeps its socket');

    b.client.toggle();
    b.last().open();
    b.last().receive({ type: 'packet', chatHash: 'dddddddd4444', seq: 1, payload: { iv: 'aa', ct: 'cc', type: 'text' } });
    await flush();
    assert.deepEqual(packetsOn(b, 0), [], 'the held packet of the first does not go out on the second socket');
    assert.deepEqual(marks(c), ['pending'], 'the answers on the second socket vouch for nothing of the first');
    assert.deepEqual([b.r.early.earlyPacketBuffer.size, a.r.early.earlyPacketBuffer.get('dddddddd4444')!.records.length], [0, 1]);

    b.client.toggle(); // off by hand: its outbox and its list go
    assert.deepEqual([a.client.isOn(), a.client.isWanted(), a.last().closed], [true, true, false], 'the first stays on');
    assert.deepEqual(marks(c), ['pending'], 'the first keeps its packet');
    assert.equal(a.r.presence.presenceMap.has('Ander'), true, 'and its list');

    a.last().receive({ type: 'joined', chatHash: '__presence__' });
    await flush();
    assert.deepEqual(marks(c), [true]);
    assert.deepEqual([a.r.ledger.ledgerAll.length, b.r.ledger.ledgerAll.length], [2, 0]);

    b.client.toggle();
    b.last().open();
    a.client.stop();
    assert.equal(a.last().closed, true);
    await a.clock.advance(60_000);
    assert.equal(a.sockets.length, 1, 'a stopped client retries nothing');
    assert.deepEqual([b.client.isOn(), b.last().closed], [true, false], 'the second runs on');
  });
});
