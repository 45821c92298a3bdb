// Sending and saving files through the real ratchet of two paired clients:
// records on the wire, progress of the card, the size limit, the cut at five,
// the order of packets, and what a received record can make the download do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { freshCore, pair, become, type Recorder } from '../core/harness.ts';
import { decryptPacket } from '../../../client/ratchet/ratchet.ts';
import { aesDec, aesEnc, h2b, unpad32, hkdf, release, LABEL } from '../../../client/crypto/primitives.ts';
import { closeStore, openStore, STORE_UNAVAILABLE } from '../../../client/store/store.ts';
import { setPlatform } from '../../../client/platform.ts';
import { setActiveId } from '../../../client/conversation/conversation.ts';
import { type Conversation, type FilePayload, type Packet } from '../../../client/core-port.ts';
import {
  MAX_FILE_BYTES, processFile, readPct, resetFileSeams, savable, saveName, sendFiles,
  setFileReader, setFileUi, tooLarge, type FileLike,
} from '../../../client/files/transfer.ts';
import { base64ToBytes, bytesToBase64 } from '../../../client/base/base64.ts';

interface CardLog {
  cards: { name: string; size: number }[];
  updates: [number, number, string][]; // card index, per cent, status
  removed: number[];
}

function recordCards(): CardLog {
  const log: CardLog = { cards: [], updates: [], removed: [] };
  setFileUi({
    addProgMsg: (_c, name, size) => log.cards.push({ name, size }) - 1,
    updateProg: (card, pct, status) => log.updates.push([card as number, pct, status]),
    removeProg: (card) => log.removed.push(card as number),
  });
  return log;
}

async function setup(): Promise<{ rec: Recorder; ca: Conversation; cb: Conversation; log: CardLog; a: Parameters<typeof become>[0]; b: Parameters<typeof become>[0] }> {
  resetFileSeams();
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  become(a);
  setActiveId(ca.id);
  return { rec, ca, cb, a, b, log: recordCards() };
}

// A file only in name and size; its reader is under the test's control.
const fake = (name: string, size: number, type = ''): FileLike => ({ name, size, type });

// Reads the packet's plaintext with the sender's own chain history: the
// record exactly as it was written, before any parsing.
async function plainOf(pkt: Packet, chainBefore: Uint8Array): Promise<string> {
  const msgKey = await hkdf(chainBefore, LABEL.msg);
  const padded = await aesDec(msgKey, h2b(pkt.iv)!, h2b(pkt.ct)!, new TextEncoder().encode(`velocrin:${pkt.seq}:file`));
  return new TextDecoder().decode(unpad32(padded));
}

const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

test('a file goes over as a FilePayload in its member order and is saved byte for byte', async () => {
  const { rec, ca, cb, a, b, log } = await setup();
  const saved: { name: string; data: unknown; mime: string }[] = [];
  const bytes = new Uint8Array(70000).map((_, i) => (i * 31 + 7) & 255);
  const cases: [File, string, string][] = [
    [new File([bytes], 'foto.png', { type: 'image/png' }), 'image/png', bytesToBase64(bytes)],
    [new File([], 'leeg.txt', { type: 'text/plain' }), 'text/plain', ''],
    [new File([new Uint8Array([1, 2, 3])], 'raw', { type: '' }), 'application/octet-stream', 'AQID'],
  ];
  for (const [f, mime, data] of cases) {
    become(a);
    const chain = ca.sendChainKey!.slice();
    assert.equal(await processFile(ca, f), true, f.name);
    const pkt = rec.sent.at(-1) as Packet;
    assert.equal(pkt.type, 'file');
    const plain = await plainOf(pkt, chain);
    assert.equal(plain, JSON.stringify({ name: f.name, mime, size: f.size, data }), 'record text in member order');
    assert.deepEqual(Object.keys(JSON.parse(plain)), ['name', 'mime', 'size', 'data']);

    become(b);
    assert.equal(await decryptPacket(cb, pkt), 'shown');
    const entry = cb.msgs.at(-1)!;
    assert.equal(entry.dir, 'recv');
    const meta = (entry.data as { type: string; meta: FilePayload }).meta;
    assert.deepEqual(meta, { name: f.name, mime, size: f.size, data });
    const s = savable(meta);
    if (s !== null) saved.push({ name: s.name, data: s.bytes, mime: s.mime });
  }
  // the first and the last saved; the empty one has nothing to save
  assert.equal(saved.length, 2);
  assert.equal(sha(saved[0]!.data as Uint8Array), sha(bytes));
  assert.deepEqual([saved[0]!.name, saved[0]!.mime], ['foto.png', 'image/png']);
  assert.deepEqual([...(saved[1]!.data as Uint8Array)], [1, 2, 3]);
  assert.deepEqual([saved[1]!.name, saved[1]!.mime], ['raw', 'application/octet-stream']);
  assert.deepEqual(rec.toasts, []);
  // each sent file is a sent entry holding its record; each card lingered
  const sent = ca.msgs.filter((m) => m.dir === 'sent');
  assert.deepEqual(sent.map((m) => (m.data as { payload: FilePayload }).payload.name), ['foto.png', 'leeg.txt', 'raw']);
  assert.deepEqual(log.cards.map((c) => c.name), ['foto.png', 'leeg.txt', 'raw']);
  assert.equal(rec.timers.filter((t) => t.ms === 2500).length, 3);
});

test('card steps: reading up to 80, 90 before encrypting, 100 when made, removed 2500 ms later', async () => {
  const { rec, ca, log } = await setup();
  setFileReader(async (f, progress) => {
    for (const loaded of [0, 1, 3, 80, 160]) progress(loaded, f.size);
    return 'AAAA';
  });
  assert.equal(await processFile(ca, fake('a.bin', 160)), true);
  assert.deepEqual(log.updates, [
    [0, 0, 'Laden…'], [0, 1, 'Laden…'], [0, 2, 'Laden…'], [0, 40, 'Laden…'], [0, 80, 'Laden…'],
    [0, 90, 'Versleutelen…'], [0, 100, '✓ Verstuurd!'],
  ]);
  assert.deepEqual(log.removed, []);
  const linger = rec.timers.find((t) => t.ms === 2500)!;
  linger.fn();
  assert.deepEqual(log.removed, [0]);
});

test('read share: nearest whole per cent of 80, halves upward, never above 80', () => {
  const cases: [number, number, number][] = [
    [0, 10, 0], [1, 160, 1], [1, 161, 0], [3, 320, 1], [5, 320, 1], [7, 320, 2], [1, 2, 40], [10, 10, 80],
    [11, 10, 80], [0, 0, 0], [MAX_FILE_BYTES - 1, MAX_FILE_BYTES, 80], [MAX_FILE_BYTES / 2, MAX_FILE_BYTES, 40],
  ];
  for (const [l, t, want] of cases) assert.equal(readPct(l, t), want, `${l}/${t}`);
});

test('failures: reading, encryption and the store leave the card at 0 with the text', async () => {
  const { rec, ca, log } = await setup();
  setFileReader(async () => {
    throw new Error('schijf weg');
  });
  assert.equal(await processFile(ca, fake('kapot.bin', 10)), false);
  assert.deepEqual(log.updates.at(-1), [0, 0, '⛔ Bestand lezen mislukt']);
  assert.equal(ca.sendSeq, 0, 'no packet, no number');
  assert.equal(rec.sent.length, 0);

  setFileReader(async () => 'AAAA');
  closeStore();
  setPlatform({ indexedDB: () => null });
  await openStore();
  assert.equal(await processFile(ca, fake('b.bin', 3)), false);
  assert.deepEqual(log.updates.slice(-2), [[1, 90, 'Versleutelen…'], [1, 0, '⛔ ' + STORE_UNAVAILABLE]]);
  assert.equal(rec.sys.at(-1)!.text, '⛔ Fout: ' + STORE_UNAVAILABLE);
  assert.equal(rec.timers.filter((t) => t.ms === 2500).length, 0, 'failed cards stay');
});

test('the limit is 10485760 bytes: that size is sent, one more gives only the system line', async () => {
  const { rec, ca, log } = await setup();
  setFileReader(async () => 'AAAA');
  assert.equal(await processFile(ca, fake('precies.bin', MAX_FILE_BYTES)), true);
  assert.equal((rec.sent.at(-1) as Packet).seq, 0);
  const before = { seq: ca.sendSeq, sent: rec.sent.length, cards: log.cards.length, msgs: ca.msgs.length };
  assert.equal(await processFile(ca, fake('<b>te groot</b>.bin', MAX_FILE_BYTES + 1)), false);
  assert.deepEqual(rec.sys.at(-1), { conv: ca.id, text: '⛔ <b>te groot</b>.bin is te groot (max 10 MB)' });
  assert.equal(tooLarge('x'), '⛔ x is te groot (max 10 MB)');
  assert.deepEqual(
    { seq: ca.sendSeq, sent: rec.sent.length, cards: log.cards.length, msgs: ca.msgs.length },
    { ...before, msgs: before.msgs + 1 },
    'one system entry and nothing else',
  );
});

test('a choice of seven sends the first five, in reading-finished order, one number each', async () => {
  const { rec, ca, log } = await setup();
  const gates = new Map<string, () => void>();
  setFileReader((f) => new Promise((resolve) => gates.set(f.name, () => resolve(btoa(f.name)))));
  const files = ['f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7'].map((n) => fake(n, 2));
  const done = sendFiles(files);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual([...gates.keys()], ['f1', 'f2', 'f3', 'f4', 'f5'], 'all five read at once, the rest ignored');
  assert.deepEqual(log.cards.map((c) => c.name), ['f1', 'f2', 'f3', 'f4', 'f5']);
  for (const n of ['f3', 'f1', 'f5', 'f2', 'f4']) {
    gates.get(n)!();
    await new Promise((r) => setImmediate(r));
  }
  assert.deepEqual(await done, [true, true, true, true, true]);
  const sent = ca.msgs.filter((m) => m.dir === 'sent').map((m) => {
    const d = m.data as { seq: number; payload: FilePayload };
    return [d.seq, d.payload.name];
  });
  assert.deepEqual(sent, [[0, 'f3'], [1, 'f1'], [2, 'f5'], [3, 'f2'], [4, 'f4']]);
  assert.deepEqual((rec.sent as Packet[]).map((p) => p.seq), [0, 1, 2, 3, 4]);
});

test('the same file twice is sent twice; without a conversation that can send nothing happens', async () => {
  const { rec, ca, log } = await setup();
  setFileReader(async () => 'AAAA');
  const f = fake('zelfde.txt', 3, 'text/plain');
  await sendFiles([f]);
  await sendFiles([f]);
  assert.deepEqual((rec.sent as Packet[]).map((p) => p.seq), [0, 1]);

  setActiveId(null);
  assert.deepEqual(await sendFiles([f]), []);
  setActiveId(ca.id);
  const key = ca.sendChainKey;
  (ca as { sendChainKey: Uint8Array | null }).sendChainKey = null;
  assert.deepEqual(await sendFiles([f]), []);
  (ca as { sendChainKey: Uint8Array | null }).sendChainKey = key;
  assert.equal(log.cards.length, 2);
  assert.equal(rec.sent.length, 2);
});

test('saving: the received name is reduced to its last component; a record without data saves nothing', async () => {
  await setup();
  const names: [unknown, string][] = [
    ['../../x/evil.sh', 'evil.sh'], ['/etc/passwd', 'passwd'], ['C:\\Users\\x\\a.txt', 'a.txt'],
    ['..\\..\\b.txt', 'b.txt'], ['map/', 'bestand'], ['..', 'bestand'], ['.', 'bestand'], ['', 'bestand'],
    [undefined, 'bestand'], [42, 'bestand'], ['rapport <v2>.pdf', 'rapport <v2>.pdf'], ['.verborgen', '.verborgen'],
  ];
  for (const [n, want] of names) assert.equal(saveName(n), want, String(n));

  const s = savable({ name: '../../x/evil.sh', mime: '', size: 1, data: 'eA==' });
  assert.deepEqual(s && [s.name, s.mime, [...s.bytes]], ['evil.sh', 'application/octet-stream', [120]]);
  assert.equal(savable({ name: 'a', mime: 'text/plain', size: 1 } as FilePayload), null);
  assert.equal(savable({ name: 'b', mime: 'text/plain', size: 0, data: '' }), null);
  assert.equal(savable(undefined), null);
  assert.throws(() => savable({ name: 'c', mime: 'text/plain', size: 1, data: '@@@ geen base64' }), (e: unknown) => e instanceof Error && e.message !== '');
});

test('base64 both ways agrees with Node for every tail length and across chunk borders', () => {
  for (const n of [0, 1, 2, 3, 4, 0x8000 - 1, 0x8000, 0x8000 + 1, 3 * 0x8000 + 2]) {
    const b = new Uint8Array(n).map((_, i) => (i * 131 + n) & 255);
    const text = bytesToBase64(b);
    assert.equal(text, Buffer.from(b).toString('base64'), String(n));
    assert.deepEqual(base64ToBytes(text), b);
  }
  assert.equal(bytesToBase64(new Uint8Array(0)), '');
});

// The buffers a file passes through are given back as soon as they are done
// with; a view over part of a buffer must never take the rest of it along.
test('release wipes each view and detaches only a buffer that the view spans whole', () => {
  const cases = [
    { name: 'whole buffer', from: 0, to: 64, detached: true },
    { name: 'head of a buffer', from: 0, to: 32, detached: false },
    { name: 'tail of a buffer', from: 8, to: 64, detached: false },
    { name: 'middle of a buffer', from: 8, to: 24, detached: false },
  ];
  for (const { name, from, to, detached } of cases) {
    const all = new Uint8Array(64).fill(7);
    const calls: number[] = [];
    Object.defineProperty(all.buffer, 'transfer', { value: (n: number) => (calls.push(n), new ArrayBuffer(0)) });
    release(all.subarray(from, to), null, undefined);
    assert.deepEqual([...all].map((x, i) => (i >= from && i < to ? x === 0 : x === 7)), new Array(64).fill(true), name);
    assert.deepEqual(calls, detached ? [0] : [], name);
  }
  // An engine without ArrayBuffer.prototype.transfer: wiped all the same.
  const plain = new Uint8Array(16).fill(9);
  release(plain);
  assert.deepEqual([...plain], new Array(16).fill(0));
  // Released twice: the second finds the buffer detached and leaves it be.
  const gone = new Uint8Array(16).fill(9);
  structuredClone(gone.buffer, { transfer: [gone.buffer] });
  assert.doesNotThrow(() => release(gone));
});

// A consumed input is gone once the engine holds its copy, and the result is
// that of the input as it was; without consume the caller's input stays.
test('AES-GCM that consumes its input still gives the result of that input', async () => {
  const key = () => new Uint8Array(32).fill(5);
  const ad = new TextEncoder().encode('velocrin:3:file');
  for (const consume of [false, true]) {
    const plain = new Uint8Array(4096).map((_, i) => (i * 7 + 1) & 255);
    const original = plain.slice();
    const { iv, ct } = await aesEnc(key(), plain, ad, undefined, consume);
    assert.equal(plain.every((x) => x === 0), consume, `plain, consume ${consume}`);
    const sealed = ct.slice();
    const back = await aesDec(key(), iv, ct, ad, consume);
    assert.deepEqual(back, original, `round trip, consume ${consume}`);
    assert.equal(ct.every((x) => x === 0), consume, `ct, consume ${consume}`);
    assert.deepEqual(await aesDec(key(), iv, sealed, ad), original);
  }
});
