// One side starts its conversation anew (the process restarts, or the user
// closes the conversation and connects again) while the other keeps its
// own. The kept side must notice from the first packet of the new
// conversation, start again itself, and both must read each other from then
// on, before and after a re-key; nothing that a replay or a stranger can
// send may make it start again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { freshCore, makeClient, connect, become, type Client, type Recorder } from './harness.ts';
import { specPeer } from './spec-peer.ts';
import { decryptPacket, encPayload, restartLine, REPLAYED } from '../../../client/ratchet/ratchet.ts';
import { b2h, DECRYPT_FAILED } from '../../../client/crypto/primitives.ts';
import { endConv } from '../../../client/conversation/conversation.ts';
import type { Conversation, Packet } from '../../../client/core-port.ts';

interface Side {
  seal(text: string): Promise<Packet>;
  open(p: Packet): Promise<string>;
  texts(): string[];
  restartLines(): number;
}

// The recorder of the running process; a restart replaces it.
interface Run {
  rec: Recorder;
  factory: IDBFactory;
}

// One process's core with two identities in it, the relay taking every packet.
async function twoClients(): Promise<{ run: Run; a: Client; b: Client }> {
  const factory = new IDBFactory();
  const run = { rec: await freshCore(factory), factory };
  run.rec.relayAccepts = true;
  return { run, a: await makeClient(), b: await makeClient() };
}

const received = (c: Conversation) => c.msgs.filter((m) => m.dir === 'recv').map((m) => (m.data as { text: string }).text);
const restartLines = (c: Conversation) => c.msgs.filter((m) => m.dir === 'sys' && m.data.text === restartLine(c.name)).length;

function coreSide(run: Run, me: Client, c: Conversation): Side {
  return {
    async seal(text) {
      become(me);
      assert.equal(await encPayload(c, text, 'text'), true);
      return run.rec.sent.at(-1) as Packet;
    },
    open(p) {
      become(me);
      return decryptPacket(c, p);
    },
    texts: () => received(c),
    restartLines: () => restartLines(c),
  };
}

async function talk(from: Side, to: Side, text: string): Promise<Packet> {
  const p = await from.seal(text);
  assert.equal(await to.open(p), 'shown', text);
  return p;
}

// n messages each way, taking turns.
async function turns(x: Side, y: Side, n: number, tag: string): Promise<void> {
  for (let i = 0; i < n; i++) {
    await talk(x, y, `${tag} x${i}`);
    await talk(y, x, `${tag} y${i}`);
  }
}

function recvState(c: Conversation) {
  return { key: b2h(c.recvChainKey!), seq: c.recvSeq, send: b2h(c.sendChainKey!), sendSeq: c.sendSeq, tags: c.tagsCnt, msgs: c.msgs.length };
}

type How = 'process' | 'closed' | 'spec';

// The side that starts anew: the client's core after its process restarted
// or after the conversation was closed, or a peer that knows the protocol only.
async function startAnew(run: Run, how: How, me: Client, peer: Client, old: Conversation | null, log: Set<string>): Promise<Side> {
  if (how === 'spec') return peerSide(await specPeer(me, peer.id.bundle, log));
  become(me);
  if (how === 'process') {
    run.rec = await freshCore(run.factory);
    run.rec.relayAccepts = true;
  } else {
    endConv(old!);
    me.convs = me.convs.filter((c) => c !== old);
  }
  return coreSide(run, me, await connect(run.rec, me, peer));
}

function peerSide(p: Awaited<ReturnType<typeof specPeer>>): Side {
  return { seal: (t) => p.seal(t), open: (pkt) => p.open(pkt), texts: () => p.texts, restartLines: () => 0 };
}

const cases: { how: How; who: 'a' | 'b'; rekey: boolean; keptFirst: boolean }[] = [];
for (const how of ['process', 'closed', 'spec'] as const)
  for (const who of ['a', 'b'] as const)
    for (const rekey of [false, true])
      for (const keptFirst of [false, true]) cases.push({ how, who, rekey, keptFirst });

test('the kept side starts again with the peer that did, and both read each other', async () => {
  for (const { how, who, rekey, keptFirst } of cases) {
    const what = `${how}, ${who} starts anew, ${rekey ? 'after' : 'before'} a re-key, ${keptFirst ? 'kept' : 'new'} side first`;
    const { run, a, b } = await twoClients();
    const [me, other] = who === 'a' ? [a, b] : [b, a];
    const log = new Set<string>();
    const kept = await connect(run.rec, other, me);
    const mine = how === 'spec' ? null : await connect(run.rec, me, other);
    const keptSide = coreSide(run, other, kept);
    const before = mine ? coreSide(run, me, mine) : peerSide(await specPeer(me, other.id.bundle, log));
    const n = rekey ? 10 : 3;
    await turns(before, keptSide, n, 'oud');
    assert.equal(kept.kemCnt > 0, rekey, what);

    const anew = await startAnew(run, how, me, other, mine, log);
    if (keptFirst) {
      // Still on the old chain: readable from the start until a KEM secret went in.
      const p = await keptSide.seal('nog op de oude keten');
      if (rekey) await assert.rejects(anew.open(p), { message: DECRYPT_FAILED }, what);
      else assert.equal(await anew.open(p), 'shown', what);
    }
    const sendSeq = kept.sendSeq;
    for (let i = 0; i < 5; i++) await talk(anew, keptSide, `nieuw ${i}`);
    assert.equal(restartLines(kept), 1, what);
    assert.deepEqual(received(kept).slice(0, n), Array.from({ length: n }, (_, i) => `oud x${i}`), `${what}: the timeline stays`);
    const replies: Packet[] = [];
    for (let i = 0; i < 5; i++) replies.push(await talk(keptSide, anew, `antwoord ${i}`));
    // A chain with a KEM secret in it starts at 0 again; one without goes on
    // where it was, which the peer steps over to.
    assert.equal(replies[0]!.seq, rekey ? 0 : sendSeq, what);
    // On through the KEM steps of both directions.
    await turns(anew, keptSide, 12, 'verder');
    assert.equal(restartLines(kept), 1, `${what}: once`);
    assert.ok(kept.kemCnt > (rekey ? 2 : 0), what);
    const expected = [...(keptFirst && !rekey ? ['nog op de oude keten'] : []),
      ...replies.map((_, i) => `antwoord ${i}`), ...Array.from({ length: 12 }, (_, i) => `verder y${i}`)];
    assert.deepEqual(anew.texts(), expected, what);
    assert.equal(anew.restartLines(), 0, `${what}: the side that started anew follows without starting again`);
  }
});

// Set up: n messages each way, then the peer restarts its process.
async function restarted(n: number) {
  const { run, a, b } = await twoClients();
  const kept = await connect(run.rec, b, a);
  const old = await connect(run.rec, a, b);
  const keptSide = coreSide(run, b, kept);
  const oldSide = coreSide(run, a, old);
  const oldPackets: Packet[] = [];
  for (let i = 0; i < n; i++) {
    oldPackets.push(await talk(oldSide, keptSide, `oud ${i}`));
    await talk(keptSide, oldSide, `terug ${i}`);
  }
  const anew = await startAnew(run, 'process', a, b, old, new Set());
  return { run, a, b, kept, keptSide, anew, oldPackets };
}

test('replays and the relay\'s repeats never start it; the first new packet does, once', async () => {
  const { kept, keptSide, anew, oldPackets } = await restarted(10);
  const state = recvState(kept);
  // An old packet already read still opens from the start; the log refuses it.
  for (const p of [oldPackets[0]!, { ...oldPackets[0]!, replayed: true }, oldPackets[1]!])
    assert.equal(await keptSide.open(p), 'skipped');
  const first = await anew.seal('eerste na de herstart');
  assert.equal(await keptSide.open({ ...first, replayed: true }), 'skipped', 'the relay\'s stored copy');
  assert.deepEqual(recvState(kept), state);
  assert.equal(restartLines(kept), 0);

  assert.equal(await keptSide.open(first), 'shown');
  assert.equal(restartLines(kept), 1);
  assert.equal(kept.recvSeq, 1);
  for (const p of [first, { ...first, replayed: true }]) assert.equal(await keptSide.open(p), 'skipped');
  await assert.rejects(keptSide.open(oldPackets[5]!), { message: REPLAYED }, 'an old packet at a number not yet passed');
  assert.equal(restartLines(kept), 1);
  assert.deepEqual(received(kept).slice(-1), ['eerste na de herstart']);
});

test('a stranger, an altered packet or one beyond reach starts nothing, at one trial at most', async () => {
  const { run, b, kept, keptSide, anew } = await restarted(3);
  // A third identity's own conversation with the kept side: its packets
  // authenticate there, not in this one.
  const m = await makeClient();
  const withM = await connect(run.rec, m, b);
  const stranger: Packet[] = [];
  for (let i = 0; i < 12; i++) stranger.push(await coreSide(run, m, withM).seal(`vreemd ${i}`));
  const first = await anew.seal('echt');
  const flip = (hex: string) => (hex[0] === 'a' ? 'b' : 'a') + hex.slice(1);

  // Count the AES-GCM openings each delivery costs.
  const subtle = globalThis.crypto.subtle;
  const real = subtle.decrypt.bind(subtle);
  let opened = 0;
  subtle.decrypt = ((...args: Parameters<typeof real>) => { opened++; return real(...args); }) as typeof subtle.decrypt;
  const state = recvState(kept);
  try {
    const rows: { what: string; p: Packet; fails: boolean; opens: number }[] = [
      { what: 'a stranger\'s packet below the expected number', p: stranger[0]!, fails: false, opens: 1 },
      { what: 'a stranger\'s packet above it', p: stranger[5]!, fails: true, opens: 2 },
      { what: 'a stranger\'s packet with a KEM secret for our identity key', p: stranger[8]!, fails: true, opens: 2 },
      { what: 'a stranger\'s packet beyond the reach of a restart', p: stranger[9]!, fails: true, opens: 1 },
      { what: 'the new packet altered', p: { ...first, ct: flip(first.ct) }, fails: false, opens: 1 },
      { what: 'the new packet with another number', p: { ...first, seq: 1 }, fails: false, opens: 1 },
      { what: 'the new packet as a file', p: { ...first, type: 'file' }, fails: false, opens: 1 },
    ];
    for (const { what, p, fails, opens } of rows) {
      opened = 0;
      if (fails) await assert.rejects(keptSide.open(p), { message: DECRYPT_FAILED }, what);
      else assert.equal(await keptSide.open(p), 'skipped', what);
      assert.equal(opened, opens, what);
      assert.deepEqual(recvState(kept), state, what);
      assert.equal(restartLines(kept), 0, what);
    }
  } finally {
    subtle.decrypt = real;
  }
  assert.equal(await keptSide.open(first), 'shown');
  assert.equal(restartLines(kept), 1);
});

test('what a new conversation would start from is kept with it and wiped at its end', async () => {
  const { run, a, b } = await twoClients();
  const c = await connect(run.rec, a, b);
  const start = c.start!;
  assert.deepEqual([start.sendChainKey, start.recvChainKey], [c.sendChainKey, c.recvChainKey]);
  assert.notEqual(start.sendChainKey, c.sendChainKey, 'a copy, not the chain itself');
  assert.equal(start.peerMLKEM, JSON.parse(b.id.bundle).mlkem);
  assert.equal(await encPayload(c, 'een', 'text'), true);
  assert.notDeepEqual(start.sendChainKey, c.sendChainKey);
  endConv(c);
  assert.equal(c.start, null);
  assert.ok([...start.sendChainKey, ...start.recvChainKey].every((x) => x === 0));
});

test('each side in turn: the one that went on where it was later starts anew itself', async () => {
  const { run, a, b } = await twoClients();
  let ca = await connect(run.rec, a, b);
  let cb = await connect(run.rec, b, a);
  await turns(coreSide(run, a, ca), coreSide(run, b, cb), 3, 'een');
  // a restarts; b's chain has no KEM secret in it and goes on at 3.
  let sa = await startAnew(run, 'process', a, b, ca, new Set());
  ca = a.convs.at(-1)!;
  let sb = coreSide(run, b, cb);
  await talk(sb, sa, 'b gaat door');
  await talk(sa, sb, 'a is terug');
  await turns(sa, sb, 10, 'twee');
  assert.deepEqual([restartLines(ca), restartLines(cb)], [0, 1]);
  // Now b restarts: its first packets carry numbers a stepped over at first.
  sb = await startAnew(run, 'process', b, a, cb, new Set());
  cb = b.convs.at(-1)!;
  sa = coreSide(run, a, ca);
  await talk(sb, sa, 'b is terug');
  assert.equal(restartLines(ca), 1);
  await talk(sa, sb, 'welkom');
  await turns(sb, sa, 10, 'drie');
  assert.deepEqual(received(cb), ['welkom', ...Array.from({ length: 10 }, (_, i) => `drie y${i}`)]);
  assert.equal(restartLines(ca), 1);
});
