// The outbox keeps every packet until the relay vouches for it, and a socket
// that stops answering counts as down: what was sent into a dead path goes
// again on the next socket.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { onlineHarness, conv, flush, type Harness } from './fakes.ts';
import { RETRY_MS } from '../../../client/relay/socket.ts';
import { onRelayMsg } from '../../../client/relay/dispatch.ts';
import { LIVENESS_MS } from '../../../client/relay/protocol.ts';
import { addLedgerEntry, ledgerAll } from '../../../client/relay/ledger.ts';
import { earlyPacketBuffer, notePrejoin } from '../../../client/relay/early.ts';
import { MAX_SENDS, RESEND_MS, routeRelayPacket, sendPacket } from '../../../client/relay/routing.ts';
import { setRelayCore, type Conversation, type Packet } from '../../../client/relay/outside.ts';

const ROOM = 'abcdef0123456789';
const pkt = (seq: number, ct = 'bb'.repeat(48)): Packet => ({ v: 'velocrin-v2', type: 'text', seq, iv: 'a' + String(seq).padStart(23, '0'), ct });

// A sent entry as the core adds it, with the mark sendPacket gave.
function send(c: Conversation, p: Packet): void {
  const relayed = sendPacket(c, p, 100);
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
    send(c, pkt(0));
    send(c, pkt(1));
    await flush();
    assert.deepEqual(packetsOn(h, 0), [0, 1], 'they went into the socket');
    assert.deepEqual(marks(c), ['pending', 'pending']);
    await h.clock.advance(LIVENESS_MS - 1);
    assert.equal(h.sockets[0]!.closed, false);
    await h.clock.advance(1);
    assert.equal(h.sockets[0]!.closed, true, 'no answer: the socket counts as down');
    assert.equal(h.state(), 'con');
    send(c, pkt(2)); // typed while down
    assert.deepEqual(marks(c), ['pending', 'pending', 'pending']);
    await h.clock.advance(RETRY_MS);
    assert.equal(h.sockets.length, 2);
    h.last().open();
    await flush();
    assert.deepEqual(packetsOn(h, 1), [0, 1, 2], 'in order, before anything newer');
    assert.deepEqual(marks(c), [true, true, true]);
    assert.deepEqual(ledgerAll.map((e) => e.s), [2, 1, 0], 'one ledger row each');
    await h.clock.advance(LIVENESS_MS * 3);
    assert.equal(h.sockets.length, 2, 'an answering socket stays');
  });

  test('a socket still sending a large packet is not taken for dead while its unsent bytes go down', async () => {
    const s = h.last();
    s.answersJoins = false;
    s.bufferedAmount = 30_000_000;
    send(c, pkt(0, 'cc'.repeat(64)));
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
      setRelayCore({ decryptPacket: async (_c, p) => void decrypted.push(p.seq) });
      h.last().answersJoins = false;
      const p = pkt(0);
      send(c, p);
      await flush();
      for (const r of after(p)) onRelayMsg(r);
      await flush();
      assert.deepEqual(marks(c), [vouches ? true : 'pending']);
      assert.equal(ledgerAll.filter((e) => e.b === 100).length, vouches ? 1 : 0, 'the own row comes with the vouching');
      if (name.includes('back')) assert.deepEqual(decrypted, [], 'our own packet is not read as the peer\'s');
    });
  }

  test('refused again and again: sent again RESEND_MS later, and after MAX_SENDS left for copying by hand', async () => {
    h.last().answersJoins = false;
    send(c, pkt(0));
    await flush();
    for (let i = 1; i < MAX_SENDS; i++) {
      onRelayMsg({ type: 'error', error: 'not_joined' });
      await h.clock.advance(RESEND_MS);
      assert.equal(packetsOn(h, 0).length, i + 1, `sent ${i + 1} times`);
    }
    assert.deepEqual(marks(c), ['pending']);
    onRelayMsg({ type: 'error', error: 'not_joined' });
    await h.clock.advance(RESEND_MS);
    assert.equal(packetsOn(h, 0).length, MAX_SENDS);
    assert.deepEqual(marks(c), [false]);
  });

  test('an answer heard on a socket vouches for nothing sent on the next one', async () => {
    h.last().answersJoins = false;
    send(c, pkt(0));
    await flush();
    const old = h.last();
    old.drop();
    await h.clock.advance(RETRY_MS);
    h.last().answersJoins = false;
    h.last().open();
    await flush();
    old.receive({ type: 'joined', chatHash: '__presence__' }); // late, from the closed socket
    onRelayMsg({ type: 'joined', chatHash: '__presence__' }); // the new socket's own answer, once
    onRelayMsg({ type: 'joined', chatHash: '__presence__' }); // one more, to no join of ours
    await flush();
    assert.deepEqual(marks(c), [true]);
    assert.equal(ledgerAll.length, 1);
  });
});

describe('a new client', () => {
  test('starts from nothing: no socket, outbox, early records, ledger or answers of the one before', async () => {
    const old = onlineHarness();
    const c = conv(1, ROOM);
    old.convs.push(c);
    old.last().answersJoins = false;
    send(c, pkt(0));
    await flush();
    notePrejoin('dddddddd44444444');
    routeRelayPacket({ type: 'packet', chatHash: 'dddddddd4444', seq: 0, payload: { iv: 'aa', ct: 'bb', type: 'text' } }, 10);
    addLedgerEntry({ h: ROOM, s: 9, b: 1, t: 1 });
    assert.ok(earlyPacketBuffer.size === 1 && ledgerAll.length === 1 && old.client.isOn());

    const h = onlineHarness();
    assert.equal(old.last().closed, true, 'the old socket is closed');
    assert.deepEqual([earlyPacketBuffer.size, ledgerAll.length], [0, 0]);
    h.convs.push(c);
    h.last().receive({ type: 'joined', chatHash: '__presence__' });
    await flush();
    assert.deepEqual(packetsOn(h, 0), [], 'the old outbox does not go out on the new socket');
    assert.deepEqual(ledgerAll, []);
    await old.clock.advance(60_000);
    assert.equal(old.sockets.length, 1, 'no retry of the old client');
  });
});
