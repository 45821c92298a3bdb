import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { harness, onlineHarness, conv, flush, type Harness } from './fakes.ts';
import {
  PRESENCE_MAX, PRESENCE_SWEEP_MS, PRESENCE_TTL_MS, PREJOINS_PER_MINUTE,
} from '../../../client/relay/presence.ts';
import { avatarSeed } from '../../../client/ui/avatar.ts';

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const sha = (b: Uint8Array) => new Uint8Array(createHash('sha256').update(b).digest());
// Stand-in for the core's nickname rule: any function of the digest will do
// for these checks, as long as both sides use the same one.
const nickOf = (d: Uint8Array) => 'N_' + hex(d.subarray(16, 20));
const chatIdOf = (peer: Uint8Array) => hex(sha(Buffer.concat([Buffer.from('chat'), peer]))).slice(0, 16);

interface Person {
  key: Uint8Array;
  nick: string;
  hint: string;
  bundle: string;
}

function person(): Person {
  const key = new Uint8Array(65);
  key[0] = 4;
  key.set(randomBytes(64), 1);
  const d = sha(key);
  const nick = nickOf(d);
  return { key, nick, hint: hex(d.subarray(0, 8)), bundle: JSON.stringify({ ecdh: hex(key), nick, mlkem: 'ab' }) };
}

const presence = (p: Person, over: Record<string, unknown> = {}) => ({
  type: 'packet', chatHash: '__presence__', seq: 1,
  payload: { pType: 'presence', nick: p.nick, bundle: p.bundle, avatarHint: p.hint, ts: 1000, ...over },
});
const request = (from: Person, to: Person | string, over: Record<string, unknown> = {}) => ({
  type: 'packet', chatHash: '__presence__', seq: 1,
  payload: { pType: 'conn_request', nick: from.nick, bundle: from.bundle, avatarHint: from.hint, targetHash: typeof to === 'string' ? to : to.hint, ts: 1, ...over },
});

const me = person();

function online(): Harness {
  const h = harness();
  h.setCore({
    myNick: () => me.nick,
    myBundle: () => me.bundle,
    myAvatarHint: () => me.hint,
    nickFromHash: nickOf,
    sha256: async (d) => sha(d),
    validNick: (n) => typeof n === 'string' && /^[A-Za-z0-9 _\-.!~@#+]{1,20}$/.test(n),
    chatIdForPeer: async (peer) => chatIdOf(peer),
  });
  h.r.socket.toggleRelay();
  h.last().open();
  h.last().sent.length = 0;
  return h;
}

describe('presence announcements', () => {
  let h: Harness;
  beforeEach(() => {
    h = online();
  });

  test('every 10 s: a lobby join, then the announcement with nick, bundle, hint and clock', async () => {
    await h.clock.advance(10_000);
    const [join, pkt] = h.last().sent.slice(-2);
    assert.deepEqual(join, { type: 'join', chatHash: '__presence__', nick: me.nick });
    assert.deepEqual(pkt, {
      type: 'packet', chatHash: '__presence__', seq: h.clock.now,
      payload: { pType: 'presence', nick: me.nick, bundle: me.bundle, avatarHint: me.hint, ts: h.clock.now },
    });
  });

  test('only announcements that belong to their key are listed', async () => {
    const good = person();
    const other = person();
    const cases: [string, unknown, boolean][] = [
      ['a well-formed announcement', presence(good), true],
      ['no avatar hint', presence(good, { avatarHint: undefined }), true],
      ['the nick of another key', presence(good, { nick: other.nick }), false],
      ['the hint of another key', presence(good, { avatarHint: other.hint }), false],
      ['the hint in upper case', presence(good, { avatarHint: good.hint.toUpperCase() }), false],
      ['a 128-digit key', presence(good, { bundle: JSON.stringify({ ecdh: hex(good.key).slice(0, 128), nick: good.nick }) }), false],
      ['a bundle that is a nested object', presence(good, { bundle: { ecdh: hex(good.key), nick: good.nick } }), false],
      ['a bundle that is not JSON', presence(good, { bundle: 'hallo' }), false],
      ['a nick with markup', presence(good, { nick: '<img src=x>' }), false],
      ['an address with an ML-KEM key', presence(good, { bundle: JSON.stringify({ ecdh: hex(good.key), nick: good.nick, mlkem: 'ab'.repeat(1184) }) }), true],
      ['an address longer than any contact address', presence(good, { bundle: JSON.stringify({ ecdh: hex(good.key), nick: good.nick, mlkem: 'ab'.repeat(5000) }) }), false],
    ];
    for (const [name, rec, listed] of cases) {
      h.r.presence.presenceMap.clear();
      await h.r.dispatch.onRelayMsg(rec);
      assert.equal(h.r.presence.presenceMap.has(good.nick), listed, name);
    }
  });

  test('own echo is dropped; three announcements in 600 ms draw once, oldest on top', async () => {
    const [a, b, c] = [person(), person(), person()];
    await h.r.dispatch.onRelayMsg(presence(me));
    await h.r.dispatch.onRelayMsg(presence(a, { ts: 300 }));
    await h.clock.advance(200);
    await h.r.dispatch.onRelayMsg(presence(b, { ts: 100 }));
    await h.clock.advance(200);
    await h.r.dispatch.onRelayMsg(presence(c, { ts: 200 }));
    await h.clock.advance(599);
    assert.equal(h.presenceDraws.length, 0);
    await h.clock.advance(1);
    assert.deepEqual(h.presenceDraws.map((d) => d.map((e) => e.nick)), [[b.nick, c.nick, a.nick]]);
  });

  test('announcing again with nothing new draws nothing; a new peer draws the list again', async () => {
    const [a, b] = [person(), person()];
    await h.r.dispatch.onRelayMsg(presence(a, { ts: 1 }));
    await h.clock.advance(600);
    await h.r.dispatch.onRelayMsg(presence(a, { ts: 2 }));
    await h.clock.advance(600);
    assert.equal(h.presenceDraws.length, 1);
    await h.r.dispatch.onRelayMsg(presence(b, { ts: 3 }));
    await h.clock.advance(600);
    assert.deepEqual(h.presenceDraws.map((d) => d.map((e) => e.nick)), [[a.nick], [a.nick, b.nick]]);
  });

  test('a later announcement replaces the earlier one; a close empties the list at once', async () => {
    const a = person();
    await h.r.dispatch.onRelayMsg(presence(a, { ts: 1 }));
    await h.r.dispatch.onRelayMsg(presence(a, { ts: 2 }));
    assert.equal(h.r.presence.presenceMap.size, 1);
    assert.equal(h.r.presence.presenceMap.get(a.nick)!.ts, 2);
    h.last().drop();
    assert.deepEqual(h.presenceDraws.at(-1), []);
    await h.clock.advance(1000);
    assert.deepEqual(h.presenceDraws.at(-1), []);
  });

  test('a "peer_left" claiming a listed nick ends nothing; an entry ends 35 s after its last announcement', async () => {
    const [a, b] = [person(), person()];
    await h.r.dispatch.onRelayMsg(presence(a));
    await h.r.dispatch.onRelayMsg(request(b, me));
    await h.r.dispatch.onRelayMsg({ type: 'peer_left', nick: a.nick, peers: 1 });
    await h.r.dispatch.onRelayMsg({ type: 'peer_left', nick: b.nick, peers: 1 });
    await h.clock.advance(PRESENCE_TTL_MS - 10_000);
    assert.deepEqual([...h.r.presence.presenceMap.keys()].sort(), [a.nick, b.nick].sort());
    await h.r.dispatch.onRelayMsg(presence(a)); // a announces again; b stays silent
    await h.clock.advance(10_000 + PRESENCE_SWEEP_MS);
    assert.deepEqual([...h.r.presence.presenceMap.keys()], [a.nick]);
    assert.deepEqual(h.presenceDraws.at(-1)!.map((e) => e.nick), [a.nick]);
    await h.clock.advance(PRESENCE_TTL_MS);
    assert.equal(h.r.presence.presenceMap.size, 0);
    assert.deepEqual(h.presenceDraws.at(-1), []);
  });

  test('a flood of fresh keys keeps the list bounded; the name heard from longest ago goes first', async () => {
    const first = person();
    const second = person();
    await h.r.dispatch.onRelayMsg(presence(first));
    await h.r.dispatch.onRelayMsg(presence(second));
    for (let i = 2; i < PRESENCE_MAX; i++) await h.r.dispatch.onRelayMsg(presence(person()));
    await h.r.dispatch.onRelayMsg(presence(first, { ts: 5 })); // heard again: newest now
    const late = person();
    await h.r.dispatch.onRelayMsg(presence(late));
    assert.equal(h.r.presence.presenceMap.size, PRESENCE_MAX);
    assert.deepEqual([h.r.presence.presenceMap.has(first.nick), h.r.presence.presenceMap.has(second.nick), h.r.presence.presenceMap.has(late.nick)], [true, false, true]);
    const other = person();
    await h.r.dispatch.onRelayMsg(request(other, me));
    assert.equal(h.r.presence.presenceMap.size, PRESENCE_MAX);
    assert.equal(h.r.presence.presenceMap.get(other.nick)!.ts, h.clock.now, 'a requester is listed as well');
  });

  test('quick connect opens the connect screen and fills the address and name 60 ms later', async () => {
    const a = person();
    h.r.presence.quickConnect({ nick: a.nick, bundle: a.bundle, ts: 1 });
    assert.equal(h.connectShown, 1);
    await h.clock.advance(59);
    assert.equal(h.filled.length, 0);
    await h.clock.advance(1);
    assert.deepEqual(h.filled, [{ address: a.bundle, name: a.nick }]);
    h.connectAllowed = false;
    h.r.presence.quickConnect({ nick: a.nick, bundle: a.bundle, ts: 1 });
    await h.clock.advance(100);
    assert.equal(h.filled.length, 1, 'a refused connect screen is not filled');
  });
});

describe('connection requests', () => {
  let h: Harness;
  beforeEach(() => {
    h = online();
  });

  test('a request is sent at 0, 2 and 5 s, addressed by the hash of the peer key', async () => {
    const peer = person();
    const spaced = JSON.stringify({ ecdh: hex(peer.key).replace(/(.{20})/g, '$1 \n'), nick: peer.nick });
    h.r.presence.broadcastConnRequest(spaced);
    await flush();
    await h.clock.advance(5000);
    const reqs = h.last().sent.filter((r) => (r.payload as { pType?: string })?.pType === 'conn_request');
    assert.equal(reqs.length, 3);
    assert.deepEqual(reqs[0], {
      type: 'packet', chatHash: '__presence__', seq: reqs[0]!.seq,
      payload: { pType: 'conn_request', nick: me.nick, bundle: me.bundle, avatarHint: me.hint, targetHash: peer.hint, ts: reqs[0]!.seq },
    });
    h.r.presence.broadcastConnRequest(JSON.stringify({ ecdh: hex(peer.key).slice(2) }));
    await h.clock.advance(5000);
    assert.equal(h.last().sent.filter((r) => (r.payload as { pType?: string })?.pType === 'conn_request').length, 3, 'a 64-byte key sends nothing');
  });

  test('later sends find the socket closed and send nothing', async () => {
    h.r.presence.broadcastConnRequest(person().bundle);
    await flush();
    const s = h.last();
    h.r.socket.toggleRelay();
    await h.clock.advance(5000);
    assert.equal(s.sent.filter((r) => (r.payload as { pType?: string })?.pType === 'conn_request').length, 1);
  });

  test('a request for this user pre-joins the coming room, lists the requester and shows the dialog', async () => {
    const a = person();
    await h.r.dispatch.onRelayMsg(request(a, me));
    assert.deepEqual(h.last().sent, [{ type: 'join', chatHash: chatIdOf(a.key), nick: me.nick }]);
    assert.deepEqual(h.dialogs, [{ nick: a.nick, bundle: a.bundle, hint: a.hint }]);
    assert.equal(h.r.presence.presenceMap.get(a.nick)!.ts, h.clock.now);
    // The requester's packets arrive before the answer and are kept.
    h.convs = [conv(1, 'ffffffff00000000')];
    h.r.routing.routeRelayPacket({ type: 'packet', chatHash: chatIdOf(a.key).slice(0, 12) + '…', seq: 0, payload: { iv: 'aa', ct: 'bb' } });
    assert.equal(h.r.early.earlyPacketBuffer.size, 1);
  });

  test('a flood of requests from fresh keys never keeps a new conversation out of its room', async () => {
    // The relay's own limit: past 32 rooms a socket's joins are refused.
    const RELAY_ROOMS = 32;
    const roomsOf = (sock: typeof h.sockets[number]) => new Set(sock.sent.filter((r) => r.type === 'join').map((r) => r.chatHash));
    const real = 'abcdef0123456789';
    for (let minute = 0; minute < 6; minute++) {
      for (let i = 0; i < 40; i++) await h.r.dispatch.onRelayMsg(request(person(), me));
      await h.clock.advance(60_000);
    }
    h.convs = [conv(1, real)];
    h.r.protocol.relayJoin(real);
    await flush();
    if (h.last().readyState !== 1) h.last().open();
    for (const sock of h.sockets) assert.ok(roomsOf(sock).size <= RELAY_ROOMS, `${roomsOf(sock).size} rooms on one socket`);
    assert.ok(roomsOf(h.last()).has(real), 'the conversation joined its room');
    assert.ok(h.sockets.length > 1, 'a fresh socket took over');
    // The fresh socket holds only what is still needed.
    assert.ok(roomsOf(h.last()).size <= 1 + 1 + PREJOINS_PER_MINUTE, [...roomsOf(h.last())].join());
    // A request's repeats join its room again without using up the rate.
    const again = person();
    for (let i = 0; i < 3; i++) await h.r.dispatch.onRelayMsg(request(again, me));
    const joins = h.last().sent.filter((r) => r.type === 'join' && r.chatHash === chatIdOf(again.key));
    assert.equal(joins.length, 3);
  });

  test('requests that fail a check are ignored', async () => {
    const a = person();
    const other = person();
    const cases: [string, unknown][] = [
      ['for someone else', request(a, other)],
      ['target hash in upper case', request(a, me.hint.toUpperCase())],
      ['forged nick', request(a, me, { nick: other.nick })],
      ['forged avatar hint', request(a, me, { avatarHint: other.hint })],
      ['nested-object bundle', request(a, me, { bundle: JSON.parse(a.bundle) })],
      ['128-digit key', request(a, me, { bundle: JSON.stringify({ ecdh: hex(a.key).slice(0, 128) }) })],
      ['invalid nick', request(a, me, { nick: 'x'.repeat(21) })],
    ];
    for (const [name, rec] of cases) {
      await h.r.dispatch.onRelayMsg(rec);
      assert.deepEqual(h.dialogs, [], name);
      assert.deepEqual(h.last().sent, [], name);
    }
    h.setCore({ myAvatarHint: () => '' });
    await h.r.dispatch.onRelayMsg(request(a, ''));
    assert.deepEqual(h.dialogs, [], 'no identity yet');
  });

  test('a peer already in a connected conversation is ignored; others still get through', async () => {
    const a = person();
    const b = person();
    h.convs = [conv(1, chatIdOf(a.key))];
    await h.r.dispatch.onRelayMsg(request(a, me));
    assert.equal(h.dialogs.length, 0);
    assert.equal(h.last().sent.length, 0);
    await h.r.dispatch.onRelayMsg(request(b, me));
    assert.deepEqual(h.dialogs.map((d) => d.nick), [b.nick]);
  });

  test('a newer request replaces the dialog and gets its own 60 s', async () => {
    const [a, b] = [person(), person()];
    await h.r.dispatch.onRelayMsg(request(a, me));
    await h.clock.advance(30_000);
    await h.r.dispatch.onRelayMsg(request(b, me));
    assert.equal(h.dialogHides, 1, 'the first card went away');
    await h.clock.advance(30_000);
    assert.equal(h.dialogHides, 1, 'the first card\'s timer does not close the second');
    await h.clock.advance(30_000);
    assert.equal(h.dialogHides, 2);
  });

  test('"Later" does not stop the repeats: the next send shows the dialog again', async () => {
    const a = person();
    await h.r.dispatch.onRelayMsg(request(a, me));
    h.r.presence.dismissIncomingRequest();
    await h.r.dispatch.onRelayMsg(request(a, me));
    assert.equal(h.dialogs.length, 2);
    assert.equal(h.last().sent.filter((r) => r.type === 'join').length, 2, 'each run pre-joins again');
  });

  test('accepting fills the form 80 ms later and connects; with three conversations it stops', async () => {
    const a = person();
    h.r.presence.acceptIncomingRequest(a.bundle, a.nick);
    await h.clock.advance(80);
    assert.deepEqual(h.filled, [{ address: a.bundle, name: a.nick }]);
    assert.equal(h.connects, 1);
    h.connectAllowed = false;
    h.r.presence.acceptIncomingRequest(a.bundle, a.nick);
    await h.clock.advance(1000);
    assert.equal(h.connects, 1);
  });
});

describe('the peer in a conversation room', () => {
  let h: Harness;
  let told: number;
  beforeEach(() => {
    h = onlineHarness();
    told = 0;
    h.setView({ roomPresence: () => void told++ });
  });

  test('follows the room\'s counts from joined, peer_joined and peer_left; the lobby and other rooms do not count', async () => {
    const A = 'aaaaaaaa11111111';
    const steps: [Record<string, unknown>, boolean | null][] = [
      [{ type: 'joined', chatHash: '__presence__', peers: 7 }, null],
      [{ type: 'joined', chatHash: A, peers: 1 }, false],
      [{ type: 'peer_joined', chatHash: A, peers: 2 }, true],
      [{ type: 'joined', chatHash: 'bbbbbbbb22222222', peers: 1 }, true],
      [{ type: 'peer_left', chatHash: A, nick: 'x', peers: 1 }, false],
      [{ type: 'peer_joined', chatHash: A.slice(0, 8) + '…', peers: 2 }, true],
      [{ type: 'peer_left', chatHash: A, nick: 'x', peers: '1' }, true],
      [{ type: 'peer_left', nick: 'x', peers: 1 }, true],
    ];
    for (const [r, want] of steps) {
      await h.r.dispatch.onRelayMsg(r);
      assert.equal(h.r.presence.peerInRoom(A), want, JSON.stringify(r));
    }
    const before = told;
    h.last().drop();
    assert.equal(h.r.presence.peerInRoom(A), null, 'not known once the socket is gone');
    assert.ok(told > before, 'the header is told');
  });

  test('the retention shown is what the relay states, else 5 minutes', async () => {
    assert.equal(h.r.ledger.retentionMinutes(), 5);
    h.answers.set('http://127.0.0.1:8080/api/stats', { ok: true, online: 1, retention_s: 600 });
    await h.r.ledger.fetchStats();
    assert.equal(h.r.ledger.retentionMinutes(), 10);
    h.answers.set('http://127.0.0.1:8080/api/stats', { ok: true, online: 1, retention_s: 'lang' });
    await h.r.ledger.fetchStats();
    assert.equal(h.r.ledger.retentionMinutes(), 10, 'a value that is no number changes nothing');
  });
});

describe('avatar seed', () => {
  const cases: [string, number[]][] = [
    ['0102030405060708', [1, 2, 3, 4, 5, 6, 7, 8]],
    ['ffzz10', [255, 0, 16, 0, 0, 0, 0, 0]],
    ['zzzzzzzzzzzzzzzz', [0, 0, 0, 0, 0, 0, 0, 0]],
    ['a', [0, 0, 0, 0, 0, 0, 0, 0]],
    ['', [0, 0, 0, 0, 0, 0, 0, 0]],
  ];
  for (const [hint, first] of cases) {
    test(JSON.stringify(hint), () => {
      const seed = avatarSeed(hint);
      assert.equal(seed.length, 32);
      assert.deepEqual([...seed.subarray(0, 8)], first);
      assert.ok(seed.subarray(8).every((x) => x === 0));
    });
  }
});
