// Two clients exchange thousands of messages in both directions while the
// "network" delays, reorders, drops and duplicates packets, and some are
// pasted by hand. At every delivery the receiver must do exactly what the
// chain rules allow: show a packet at or above its expected number unless a
// packet carrying a KEM secret lies unread below it (stepping over that one
// cannot authenticate), and pass silently over anything below. Whichever key
// the sender encapsulated to, both sides must mix the same secret: any slip
// there shows up as a later packet that fails to open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshCore, pair, become, type Client, type Recorder } from './harness.ts';
import { decrypt, decryptPacket, encPayload } from '../../../client/ratchet/ratchet.ts';
import type { Conversation, Packet } from '../../../client/core-port.ts';

function prng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

interface Side {
  me: Client;
  conv: Conversation;
  peer: Side | null;
  inFlight: Packet[];        // packets on their way to the peer
  kemSeqs: Set<number>;      // numbers at which this side sent a KEM secret
  texts: Map<number, string>;
  expectSeq: number;         // the peer's next expected number, by the rules
  shown: number;
}

interface Knobs {
  messages: number;
  dropKem: boolean;          // may the network lose a packet that carries a KEM secret
}

async function run(seed: number, knobs: Knobs) {
  const rec: Recorder = await freshCore();
  const rand = prng(seed);
  const { a, b, ca, cb } = await pair(rec);
  const mk = (me: Client, conv: Conversation): Side => ({
    me, conv, peer: null, inFlight: [], kemSeqs: new Set(), texts: new Map(), expectSeq: 0, shown: 0,
  });
  const A = mk(a, ca);
  const B = mk(b, cb);
  A.peer = B;
  B.peer = A;
  let made = 0;
  let outOfOrder = 0;
  let refusedAhead = 0;

  const deliver = async (from: Side, idx: number, copy: boolean) => {
    const to = from.peer!;
    const p = from.inFlight[idx];
    if (!copy) from.inFlight.splice(idx, 1);
    const pkt: Packet = copy && rand() < 0.5 ? { ...p, replayed: true } : p;
    const blocked = [...from.kemSeqs].some((k) => k >= from.expectSeq && k < p.seq);
    const expect = p.seq < from.expectSeq ? 'skipped' : blocked ? 'refused' : 'shown';
    if (expect === 'shown' && p.seq > from.expectSeq) outOfOrder++;
    become(to.me);
    const before = to.conv.recvSeq;
    let got: string;
    if (rand() < 0.1) {
      const err = await decrypt(to.conv, JSON.stringify(pkt));
      got = err ? 'refused' : to.conv.recvSeq > before ? 'shown' : 'skipped';
    } else {
      try {
        got = await decryptPacket(to.conv, pkt);
      } catch {
        got = 'refused';
      }
    }
    assert.equal(got, expect, `seed ${seed}: seq ${p.seq} with ${from.expectSeq} expected`);
    if (got === 'shown') {
      from.expectSeq = p.seq + 1;
      const m = to.conv.msgs.at(-1)!;
      assert.equal((m.data as { text: string }).text, from.texts.get(p.seq));
      to.shown++;
    } else {
      assert.equal(to.conv.recvSeq, before);
      if (got === 'refused') refusedAhead++;
    }
  };

  const send = async (s: Side) => {
    become(s.me);
    const seq = s.conv.sendSeq;
    const text = `m${seq}-${Math.floor(rand() * 1e6)}`;
    assert.equal(await encPayload(s.conv, text, 'text'), true);
    const p = rec.sent.at(-1) as Packet;
    if (p.kemCt) s.kemSeqs.add(seq);
    s.texts.set(seq, text);
    s.inFlight.push(p);
    made++;
  };

  // Bursts in one direction and quiet spells give the delivery orders in
  // which the sender's idea of our newest KEM key lags behind ours.
  let bias = 0.5;
  while (made < knobs.messages) {
    if (rand() < 0.05) bias = rand();
    const r = rand();
    if (r < 0.45) {
      await send(rand() < bias ? A : B);
    } else {
      const from = rand() < 0.5 ? A : B;
      if (!from.inFlight.length) continue;
      // Mostly the oldest (a network that keeps order), sometimes one of the
      // next few (a small delay), now and then any (a long delay).
      const n = from.inFlight.length;
      const d = rand();
      const idx = d < 0.75 ? 0 : d < 0.93 ? Math.min(n - 1, Math.floor(rand() * 3)) : Math.floor(rand() * n);
      const p = from.inFlight[idx];
      const x = rand();
      if (x < 0.04 && (knobs.dropKem || !p.kemCt)) from.inFlight.splice(idx, 1);
      else await deliver(from, idx, x > 0.9);
    }
  }
  // Drain: what is still on its way arrives, in order.
  for (const s of [A, B]) {
    s.inFlight.sort((x, y) => x.seq - y.seq);
    while (s.inFlight.length) await deliver(s, 0, false);
  }
  return { A, B, outOfOrder, refusedAhead };
}

test('both sides agree on every KEM step whatever the delivery order', async () => {
  for (const seed of [1, 2]) {
    const { A, B, outOfOrder } = await run(seed, { messages: 750, dropKem: false });
    // Nothing carrying a KEM secret was lost, so after the drain every packet
    // that was not dropped has been shown, and the last ones opened.
    assert.ok(A.conv.kemCnt > 10 && B.conv.kemCnt > 10, `seed ${seed}: too few KEM steps to mean anything`);
    assert.ok(outOfOrder > 0, `seed ${seed}: no gaps were exercised`);
    for (const s of [A, B]) assert.equal(s.peer!.conv.recvSeq, s.expectSeq);
    assert.ok(A.shown > 200 && B.shown > 200, `seed ${seed}: only ${A.shown}/${B.shown} shown`);
  }
});

test('a lost KEM packet stalls its direction: later ones are refused, nothing is taken over it', async () => {
  const { A, B, refusedAhead } = await run(7, { messages: 500, dropKem: true });
  assert.ok(refusedAhead > 0, 'no KEM packet was lost in this run');
  // After the drain the stalled direction still ends below what was sent.
  assert.ok([A, B].some((s) => s.expectSeq < s.conv.sendSeq), 'no direction stalled');
});
