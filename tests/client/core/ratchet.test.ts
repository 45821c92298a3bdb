import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { freshCore, pair, become, connect, type Recorder, type Client } from './harness.ts';
import {
  encPayload, decryptPacket, decrypt, encrypt, ratchet, adText, MISSING_INFO, MALFORMED, NO_RECV_CHAIN,
  REPLAYED, TOO_FAR, MAX_GAP, MAX_YIELDS, YIELD_GAP, KEM_MISMATCH, NOT_JSON, NO_SEND_CHAIN,
} from '../../../client/ratchet/ratchet.ts';
import { BAD_FILE } from '../../../client/files/record.ts';
import { aesEnc, b2h, pad32, utf8, DECRYPT_FAILED, hkdf, LABEL } from '../../../client/crypto/primitives.ts';
import { NDB, closeStore, openStore, STORE_UNAVAILABLE, STORE_FAILED } from '../../../client/store/store.ts';
import { setPlatform } from '../../../client/platform.ts';
import { newConv, convs, endConv } from '../../../client/conversation/conversation.ts';
import { setRelay, setUi, type Conversation, type Packet } from '../../../client/core-port.ts';

type P = Packet & Record<string, unknown>;

async function send(rec: Recorder, who: Client, c: Conversation, text: string): Promise<P> {
  become(who);
  assert.equal(await encPayload(c, text, 'text'), true);
  return rec.sent.at(-1) as P;
}

function recvState(c: Conversation) {
  return { key: b2h(c.recvChainKey!), seq: c.recvSeq, tags: c.tagsCnt, rep: c.repCnt, kem: c.kemCnt, peer: c.peerMLKEM, msgs: c.msgs.length };
}

const texts = (c: Conversation) => c.msgs.filter((m) => m.dir === 'recv').map((m) => (m.data as { text: string }).text);

test('packet format, lengths, and KEM steps at 8, 16 and 24 only', async () => {
  const rec = await freshCore();
  rec.relayAccepts = true;
  const chars: number[] = [];
  setRelay({ relaySend: (_c, p, n) => { rec.sent.push(p); chars.push(n); return true; } });
  const { a, b, ca, cb } = await pair(rec);
  const first = await send(rec, a, ca, 'x');
  assert.deepEqual(Object.keys(first), ['v', 'type', 'seq', 'iv', 'ct']);
  assert.deepEqual([first.v, first.type, first.seq], ['velocrin-v2', 'text', 0]);
  assert.match(first.iv, /^[0-9a-f]{24}$/);
  assert.equal(first.ct.length, 96);
  const sent = ca.msgs.at(-1)!;
  assert.equal(sent.dir, 'sent');
  assert.deepEqual({ ...sent.data, t: undefined }, { pkt: JSON.stringify(first), type: 'text', payload: 'x', seq: 0, t: undefined, relayed: true, pq: false });
  assert.deepEqual(chars, [JSON.stringify(first).length], 'the relay is told the packet text\'s length');
  assert.equal((await send(rec, a, ca, 'y'.repeat(32))).ct.length, 160);

  const withKem: number[] = [];
  for (let seq = 2; seq <= 25; seq++) {
    const p = await send(rec, a, ca, 'bericht ' + seq);
    if ('kemCt' in p || 'kemPub' in p) {
      withKem.push(p.seq);
      assert.deepEqual(Object.keys(p), ['v', 'type', 'seq', 'iv', 'ct', 'kemCt', 'kemPub']);
      assert.equal(p.kemCt!.length, 2176);
      assert.equal(p.kemPub!.length, 2368);
      assert.equal((ca.msgs.at(-1)!.data as { pq: boolean }).pq, true);
    }
  }
  assert.deepEqual(withKem, [8, 16, 24]);
  assert.equal(ca.kemCnt, 3);
  become(b);
  for (const p of rec.sent as P[]) await decryptPacket(cb, p);
  assert.equal(texts(cb).length, 26);
  assert.equal(cb.kemCnt, 3);
  assert.equal(cb.peerMLKEM, (rec.sent.at(-2) as P).kemPub, 'the newest kemPub becomes the peer key');
  const pq = cb.msgs.filter((m) => m.dir === 'recv' && (m.data as { pq: boolean }).pq).map((m) => (m.data as { seq: number }).seq);
  assert.deepEqual(pq, [8, 16, 24]);
});

test('no KEM towards a peer without ML-KEM; failed encapsulation sends kemPub only', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  ca.peerMLKEM = null;
  for (let i = 0; i < 17; i++) assert.ok(!('kemPub' in (await send(rec, a, ca, 'm' + i))));
  ca.peerMLKEM = 'ff'.repeat(1184); // coefficients of 4095: the modulus check refuses it
  const kemCnt = ca.kemCnt;
  for (let i = 17; i < 25; i++) await send(rec, a, ca, 'm' + i);
  const at24 = rec.sent.at(-1) as P;
  assert.equal(at24.seq, 24);
  assert.deepEqual(Object.keys(at24), ['v', 'type', 'seq', 'iv', 'ct', 'kemPub']);
  assert.equal(ca.kemCnt, kemCnt);
  become(b);
  for (const p of rec.sent as P[]) await decryptPacket(cb, p);
  assert.equal(texts(cb).length, 25, 'the plain step at 24 keeps both chains equal');
  assert.equal(cb.kemCnt, 0);
});

test('gaps, passed numbers, duplicates and replays', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  const ps: P[] = [];
  for (let i = 0; i < 5; i++) ps.push(await send(rec, a, ca, 't' + i));
  become(b);
  assert.equal(await decryptPacket(cb, ps[3]), 'shown');
  assert.equal(cb.recvSeq, 4);
  assert.equal(await decryptPacket(cb, ps[1]), 'skipped');
  assert.equal(await decryptPacket(cb, ps[3]), 'skipped', 'the same packet again is silent');
  assert.deepEqual(texts(cb), ['t3']);

  // The nonce log refuses a packet that still fits the chain: a new
  // conversation with the same peer starts both chains again at 0.
  const cb2 = await connect(rec, b, a);
  // The iv's text may be written otherwise and still open the same: the log
  // must know the packet in every such form.
  const iv = ps[3].iv;
  const forms = [iv, iv.toUpperCase(), iv.slice(0, 3) + ' ' + iv.slice(3), '\n' + iv];
  for (const [i, form] of forms.entries()) {
    await assert.rejects(decryptPacket(cb2, { ...ps[3], iv: form }), { message: REPLAYED }, JSON.stringify(form));
    assert.deepEqual([cb2.repCnt, cb2.recvSeq, cb2.tagsCnt], [i + 1, 0, 0]);
  }
  assert.equal(await decryptPacket(cb2, { ...ps[3], replayed: true }), 'skipped');
  assert.equal(cb2.repCnt, forms.length);
  assert.equal(await decryptPacket(cb2, ps[0]), 'shown', 'unread packets of the old chain still open');
  assert.equal(await decryptPacket(cb2, ps[4]), 'shown');
  assert.deepEqual(texts(cb2), ['t0', 't4']);
});

test('restart: the persisted nonce log refuses packets read before it', async () => {
  const factory = new IDBFactory();
  const rec = await freshCore(factory);
  const { a, b, ca, cb } = await pair(rec);
  const p0 = await send(rec, a, ca, 'een');
  const p1 = await send(rec, a, ca, 'twee');
  become(b);
  await decryptPacket(cb, p0);
  // The process ends: conversations are gone, the database stays.
  const rec2 = await freshCore(factory);
  const cb2 = await connect(rec2, b, a);
  await assert.rejects(decryptPacket(cb2, p0), { message: REPLAYED });
  assert.equal(await decryptPacket(cb2, p1), 'shown');
  assert.deepEqual(texts(cb2), ['twee']);
});

test('tampered and malformed packets are refused and change nothing', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  const ps: P[] = [];
  for (let i = 0; i < 10; i++) ps.push(await send(rec, a, ca, 'p' + i));
  become(b);
  await decryptPacket(cb, ps[0]);
  const flip = (hex: string, at: number) => hex.slice(0, at) + (hex[at] === '0' ? '1' : '0') + hex.slice(at + 1);
  const cases: [string, unknown, string][] = [
    ['type changed', { ...ps[1], type: 'file' }, DECRYPT_FAILED],
    ['seq changed to an unpassed number', { ...ps[1], seq: 5 }, DECRYPT_FAILED],
    ['ct altered', { ...ps[1], ct: flip(ps[1].ct, 10) }, DECRYPT_FAILED],
    ['iv altered', { ...ps[1], iv: flip(ps[1].iv, 30 % 24) }, DECRYPT_FAILED],
    ['ct not hex', { ...ps[1], ct: 'zz' + ps[1].ct.slice(2) }, DECRYPT_FAILED],
    ['kemCt altered', { ...ps[8], kemCt: flip(ps[8].kemCt!, 100) }, KEM_MISMATCH],
    ['kemCt cut short', { ...ps[8], kemCt: ps[8].kemCt!.slice(4) }, KEM_MISMATCH],
    ['iv missing', { ...ps[1], iv: undefined }, MISSING_INFO],
    ['ct empty', { ...ps[1], ct: '' }, MISSING_INFO],
    ['seq missing', { ...ps[1], seq: undefined }, MISSING_INFO],
    ['not a record', 'tekst', MISSING_INFO],
    ['seq as text', { ...ps[1], seq: '1' }, MALFORMED],
    ['seq negative', { ...ps[1], seq: -1 }, MALFORMED],
    ['seq fraction', { ...ps[1], seq: 1.5 }, MALFORMED],
    ['seq huge', { ...ps[1], seq: 2 ** 60 }, MALFORMED],
    ['iv a number', { ...ps[1], iv: 12 }, MALFORMED],
    ['type a number', { ...ps[1], type: 1 }, MALFORMED],
    ['kemPub a record', { ...ps[1], kemPub: {} }, MALFORMED],
    ['too far ahead', { ...ps[1], seq: 1 + MAX_GAP + 1 }, TOO_FAR],
  ];
  for (const [what, pkt, text] of cases) {
    const before = recvState(cb);
    await assert.rejects(decryptPacket(cb, pkt as P), { message: text }, what);
    assert.deepEqual(recvState(cb), before, what);
  }
  for (const p of ps.slice(1)) assert.equal(await decryptPacket(cb, p), 'shown');
  assert.deepEqual(texts(cb), ps.map((_, i) => 'p' + i));
  assert.equal(cb.kemCnt, 1);

  const fresh = newConv(1, 'zonder keten');
  await assert.rejects(decryptPacket(fresh, ps[0]), { message: NO_RECV_CHAIN });
});

test('files: a record round trip; a plaintext that is not JSON is reported and consumed', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  const file = { data: 'AAEC', size: 3, mime: 'application/octet-stream', name: 'a.bin' };
  become(a);
  assert.equal(await encPayload(ca, file, 'file'), true);
  const fp = rec.sent.at(-1) as P;
  assert.equal(fp.type, 'file');
  become(b);
  await decryptPacket(cb, fp);
  const got = cb.msgs.at(-1)!;
  assert.equal(got.dir, 'recv');
  assert.deepEqual(Object.keys((got.data as { meta: object }).meta), ['name', 'mime', 'size', 'data']);
  assert.deepEqual((got.data as { meta: object }).meta, file);

  // Seal a non-JSON "file" at seq 1 with the sender's chain.
  const { msgKey } = await ratchet(ca.sendChainKey!.slice());
  const { iv, ct } = await aesEnc(msgKey, pad32(utf8('geen json')), adText(1, 'file'));
  const bad = { v: 'velocrin-v2', type: 'file', seq: 1, iv: b2h(iv), ct: b2h(ct) };
  const shown = cb.msgs.length;
  const audited: number[] = [];
  setUi({ updateAudit: (c) => audited.push(c.tagsCnt) });
  await assert.rejects(decryptPacket(cb, bad), { message: BAD_FILE });
  assert.deepEqual([cb.recvSeq, cb.tagsCnt, cb.msgs.length], [2, 2, shown]);
  assert.equal(audited.at(-1), 2, 'the audit bar shows the moved counters');
  assert.equal(await NDB.has(`r:1:${bad.iv.slice(0, 8)}`), true, 'its nonce was recorded');
});

test('send failures: no chain, and a store that is gone', async () => {
  const rec = await freshCore();
  const { a, ca } = await pair(rec);
  become(a);
  const lone = newConv(7, 'los');
  convs.push(lone);
  assert.equal(await encPayload(lone, 'hoi', 'text'), false);
  assert.deepEqual(rec.sys.at(-1), { conv: 7, text: '⛔ Fout: ' + NO_SEND_CHAIN });

  const key = b2h(ca.sendChainKey!);
  closeStore();
  setPlatform({ indexedDB: () => null });
  await openStore();
  assert.equal(await encPayload(ca, 'hoi', 'text'), false);
  assert.deepEqual(rec.sys.at(-1), { conv: ca.id, text: '⛔ Fout: ' + STORE_UNAVAILABLE });
  assert.equal(ca.sendSeq, 1, 'the chain moved: the peer steps over the lost number');
  assert.notEqual(b2h(ca.sendChainKey!), key);
  assert.equal(rec.sent.length, 0);
});

test('a store that fails refuses received packets without changing state; they open later', async () => {
  const factory = new IDBFactory();
  const rec = await freshCore(factory);
  const { a, b, ca, cb } = await pair(rec);
  const ps = [await send(rec, a, ca, 'x'), await send(rec, a, ca, 'y')];
  const add = NDB.add;
  const faults: [string, () => Promise<void>, () => Promise<void>, string][] = [
    ['store gone', async () => { closeStore(); setPlatform({ indexedDB: () => null }); await openStore(); },
      async () => { closeStore(); setPlatform({ indexedDB: () => factory }); await openStore(); }, STORE_UNAVAILABLE],
    ['nonce write fails', async () => { NDB.add = () => Promise.reject(new Error(STORE_FAILED)); },
      async () => { NDB.add = add; }, STORE_FAILED],
  ];
  become(b);
  for (const [i, [what, breakIt, mend, text]] of faults.entries()) {
    await breakIt();
    const before = recvState(cb);
    try {
      await assert.rejects(decryptPacket(cb, ps[i]), { message: text }, what);
      assert.deepEqual(recvState(cb), before, what);
    } finally {
      await mend();
    }
    assert.equal(await decryptPacket(cb, ps[i]), 'shown', what);
  }
  assert.deepEqual(texts(cb), ['x', 'y']);
});

test('a conversation that ends while packets wait takes no new chain key and sends nothing', async () => {
  const rec = await freshCore();
  const { a, b, ca } = await pair(rec);
  become(a);
  convs.splice(0, convs.length, ca);
  rec.relayAccepts = true;
  // The user closes the conversation while the first packet goes out and a
  // second is waiting for its turn.
  setRelay({ relaySend: (_c, p) => { rec.sent.push(p); endConv(ca); return true; } });
  const made = await Promise.all([encPayload(ca, 'een', 'text'), encPayload(ca, 'twee', 'text')]);
  assert.deepEqual(made, [true, false]);
  assert.equal(rec.sent.length, 1);
  assert.deepEqual(rec.sys.filter((s) => s.text.startsWith('⛔')), [], 'no failure shown anywhere');
  assert.equal(ca.sendChainKey, null);

  // On the other side the conversation ends while a packet is being read:
  // while the log is asked, and while the nonce is written.
  const hooks = ['has', 'add'] as const;
  for (const hook of hooks) {
    const c = await connect(rec, b, a);
    const key = c.recvChainKey!;
    const real = NDB[hook];
    NDB[hook] = ((id: string) => { endConv(c); return real(id); }) as never;
    try {
      assert.equal(await decryptPacket(c, rec.sent[0] as P), 'skipped', hook);
    } finally {
      NDB[hook] = real as never;
    }
    assert.deepEqual([c.recvChainKey, c.recvSeq, texts(c)], [null, 0, []], hook);
    assert.ok(key.every((x) => x === 0), hook);
  }
});

test('a typed text and a pasted packet', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  become(a);
  assert.equal(await encrypt(ca, 'hallo daar'), true);
  const p = rec.sent.at(-1) as P;

  become(b);
  const tampered = JSON.stringify({ ...p, ct: p.ct.replace(/^./, p.ct[0] === 'a' ? 'b' : 'a') });
  assert.equal(await decrypt(cb, '{kapot'), NOT_JSON);
  assert.equal(await decrypt(cb, tampered), DECRYPT_FAILED);
  assert.equal(await decrypt(cb, JSON.stringify(p)), null);
  assert.deepEqual(texts(cb), ['hallo daar']);
  assert.equal(await decrypt(cb, JSON.stringify(p)), null, 'a passed packet ends silently');
});

test('one encryption and one decryption at a time per conversation, in start order', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  become(a);
  const results = await Promise.all(Array.from({ length: 12 }, (_, i) => encPayload(ca, 'gelijk ' + i, 'text')));
  assert.ok(results.every(Boolean));
  const ps = rec.sent as P[];
  assert.deepEqual(ps.map((p) => p.seq), [...Array(12).keys()]);
  become(b);
  const order: string[] = [];
  // Ten decryptions started at once still step the chain one at a time.
  await Promise.all(ps.slice(0, 10).map((p) => decryptPacket(cb, p).then((r) => order.push(p.seq + r))));
  // The paste takes its turn in the conversation's decryption order: after a
  // delivery queued before it, before one queued after it (which then finds
  // its number passed).
  const before = decryptPacket(cb, ps[10]).then((r) => { order.push('10' + r); });
  const pasted = decrypt(cb, JSON.stringify(ps[11])).then(() => order.push('paste'));
  const later = decryptPacket(cb, ps[11]).then((r) => { order.push('11' + r); });
  await Promise.all([before, pasted, later]);
  assert.deepEqual(order, [...[...Array(11).keys()].map((i) => i + 'shown'), 'paste', '11skipped']);
  assert.deepEqual(texts(cb), ps.map((_, i) => 'gelijk ' + i));
});

test('the chain step: plain and with a KEM secret, inputs wiped', async () => {
  const ck = new Uint8Array(32).fill(1);
  const k = new Uint8Array(32).fill(2);
  const { nextCK, msgKey } = await ratchet(ck.slice(), k);
  const joined = new Uint8Array(64); joined.fill(1, 0, 32); joined.fill(2, 32);
  assert.deepEqual(nextCK, await hkdf(joined, LABEL.kemRatchet));
  assert.deepEqual(msgKey, await hkdf(ck, LABEL.msg), 'the message key never depends on the KEM secret');
  assert.ok(k.every((x) => x === 0));
  const plain = await ratchet(ck);
  assert.deepEqual(plain.nextCK, await hkdf(new Uint8Array(32).fill(1), LABEL.chain));
  assert.ok(ck.every((x) => x === 0));
});

// A packet with a far-ahead number, well-formed but made by nobody who
// holds the chain: it can only fail, after stepping the whole gap.
const forged = (seq: number): P => ({ v: 'velocrin-v2', type: 'text', seq, iv: '00'.repeat(12), ct: 'ab'.repeat(48) });
// Far enough ahead to give way, near enough to keep the test short.
const FAR = 40 * YIELD_GAP;

for (const count of [1, 3]) {
  test(`${count} forged far-ahead packet(s) queued first: the real one behind them is read before they fail`, async () => {
    const rec = await freshCore();
    const { a, b, ca, cb } = await pair(rec);
    const real = await send(rec, a, ca, 'echt');
    become(b);
    const order: string[] = [];
    const fakes = Array.from({ length: count }, (_, i) =>
      decryptPacket(cb, forged(FAR - i)).then(() => order.push('forged read'), (e: Error) => order.push(e.message)));
    // The real packet arrives while the first forged one is stepping.
    await new Promise((r) => setTimeout(r, 5));
    const shown = decryptPacket(cb, real).then((r) => order.push('real ' + r));
    await Promise.all([shown, ...fakes]);
    assert.deepEqual(order, ['real shown', ...Array(count).fill(DECRYPT_FAILED)]);
    assert.deepEqual(texts(cb), ['echt']);
    assert.equal(cb.recvSeq, 1, 'the forged ones moved nothing');
  });
}

test('a far-ahead packet gives way to a lower one that waits behind it, and both are read', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  ca.peerMLKEM = null; // no KEM steps: stepping over them would part the chains
  const ps: P[] = [];
  for (let i = 0; i <= YIELD_GAP + 40; i++) ps.push(await send(rec, a, ca, 'm' + i));
  become(b);
  const far = ps.at(-1)!;
  const near = ps[20]!;
  const results = await Promise.all([decryptPacket(cb, far), decryptPacket(cb, near)]);
  assert.deepEqual(results, ['shown', 'shown']);
  assert.deepEqual(texts(cb), [near, far].map((p) => 'm' + p.seq));
  // A gap within YIELD_GAP keeps arrival order: the later, lower one is passed.
  const ps2 = [await send(rec, a, ca, 'x1'), await send(rec, a, ca, 'x2'), await send(rec, a, ca, 'x3')];
  become(b);
  assert.deepEqual(await Promise.all([decryptPacket(cb, ps2[2]!), decryptPacket(cb, ps2[0]!)]), ['shown', 'skipped']);
});

test(`a forged packet gives way at most ${MAX_YIELDS} times, then runs its gap and fails`, async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  const reals: P[] = [];
  for (let i = 0; i <= MAX_YIELDS + 1; i++) reals.push(await send(rec, a, ca, 'r' + i));
  become(b);
  const order: string[] = [];
  const fake = decryptPacket(cb, forged(FAR)).catch((e: Error) => void order.push(e.message));
  for (const p of reals) {
    await new Promise((r) => setTimeout(r, 5));
    await decryptPacket(cb, p).then((r) => void order.push(`${p.seq} ${r}`));
  }
  await fake;
  // Each real one overtook it; the last came after it had stopped giving way.
  const expected = reals.slice(0, MAX_YIELDS).map((p) => `${p.seq} shown`);
  assert.deepEqual(order.slice(0, MAX_YIELDS), expected);
  assert.deepEqual(order.slice(MAX_YIELDS).sort(), [DECRYPT_FAILED, ...reals.slice(MAX_YIELDS).map((p) => `${p.seq} shown`)].sort());
  assert.equal(order.indexOf(DECRYPT_FAILED) < order.indexOf(`${reals.at(-1)!.seq} shown`), true);
});
