// Runs inside the web view (injected by files.bench.ts): two identities in
// one document, a conversation each way, and a 10 MiB file from processFile
// on one side to the file entry on the other, with the packet text carried
// across as the paste path carries it (JSON.parse of the text); raw WebCrypto
// AES-GCM of the same bytes as the anchor, on the same page between them.
// Then, on request, each stage of that path on its own.
import { setRelay, setUi } from '../../client/core-port';
import { buildIdentity, identitySnapshot, resetIdentity, useIdentity } from '../../client/identity/identity';
import { connect, convs } from '../../client/conversation/conversation';
import type { Conversation } from '../../client/base/records';
import { decryptPacket, adText, ratchet, packetPlain } from '../../client/ratchet/ratchet';
import { readFile } from '../../client/files/record';
import { packetText } from '../../client/base/packet-text';
import { openStore, NDB } from '../../client/store/store';
import { processFile, fileReader, MAX_FILE_BYTES } from '../../client/files/transfer';
import { base64ToBytes, bytesToBase64 } from '../../client/base/base64';
import { aesDec, aesEnc, b2h, h2b, pad32, setNativeHex, unpad32, unpaddedLength, utf8 } from '../../client/crypto/primitives';

type Snap = ReturnType<typeof identitySnapshot>;


async function timed<T>(fn: () => Promise<T> | T): Promise<[number, T]> {
  const t = performance.now();
  const v = await fn();
  return [performance.now() - t, v];
}

function randomFile(n: number): File {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(b.subarray(i, Math.min(n, i + 65536)));
  return new File([b], 'bench.bin', { type: 'application/octet-stream' });
}

async function pair(): Promise<{ a: Snap; b: Snap; ca: Conversation; cb: Conversation }> {
  resetIdentity();
  await buildIdentity();
  const a = identitySnapshot();
  resetIdentity();
  await buildIdentity();
  const b = identitySnapshot();
  useIdentity(a);
  const ca = await connect(b.bundle, '');
  useIdentity(b);
  const cb = await connect(a.bundle, '');
  return { a, b, ca, cb };
}

let file: File | null = null;
let bytes: Uint8Array<ArrayBuffer> | null = null;
let rawKey: CryptoKey | null = null;
let peers: { a: Snap; b: Snap; ca: Conversation; cb: Conversation } | null = null;
let pktText = '';
let got: unknown = null;

// Frame gaps while a step runs: the longest time between two animation
// frames (from the step's start to the first frame included), and how many
// gaps were over 100 ms. A busy main thread shows here, not in the step's time.
function frames(): { stop: () => { longest: number; over100: number } } {
  let last = performance.now();
  let longest = 0;
  let over100 = 0;
  let on = true;
  const tick = (t: number) => {
    const gap = Math.max(0, t - last);
    last = t;
    if (gap > longest) longest = gap;
    if (gap > 100) over100++;
    if (on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return {
    stop: () => {
      on = false;
      const tail = performance.now() - last;
      return { longest: Math.max(longest, tail), over100: over100 + (tail > 100 ? 1 : 0) };
    },
  };
}

// Two identities, a conversation each way, a 10 MiB file; the sent and the
// received entry are the only ones kept, as the timeline would keep them.
export async function setup(): Promise<Record<string, number>> {
  await openStore();
  file = randomFile(MAX_FILE_BYTES);
  bytes = new Uint8Array(await file.arrayBuffer());
  rawKey = await crypto.subtle.importKey('raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, ['encrypt', 'decrypt']);
  setRelay({ relaySend: () => false });
  setUi({
    entryAdded(c, e) {
      c.msgs.splice(0, c.msgs.length - 1);
      if (e.dir === 'sent') pktText = e.data.pkt;
      else if (e.dir === 'recv') got = e.data;
    },
  });
  peers = await pair();
  convs.splice(0, convs.length, peers.ca, peers.cb);
  return { bytes: MAX_FILE_BYTES };
}

// The same page made quiet: no animation or transition runs and nothing of
// the view is drawn, for the path and its anchor alike.
export async function quiet(): Promise<Record<string, number>> {
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
  document.head.append(style);
  document.body.style.display = 'none';
  await new Promise((r) => setTimeout(r, 500));
  return {};
}

// processFile of the file in A's conversation, up to its packet text.
export async function send(): Promise<Record<string, number>> {
  const { a, ca, cb } = peers!;
  cb.msgs.length = 0;
  got = null;
  useIdentity(a);
  const f = frames();
  const [ms, ok] = await timed(() => processFile(ca, file!));
  const fr = f.stop();
  if (!ok) throw new Error('processFile failed');
  return { ms, chars: pktText.length, ...fr };
}

// The packet text as it arrives to B's file entry.
export async function receive(): Promise<Record<string, number>> {
  const { b, cb } = peers!;
  useIdentity(b);
  const f = frames();
  const [ms] = await timed(() => decryptPacket(cb, JSON.parse(pktText)));
  const fr = f.stop();
  const meta = (got as { meta?: { size?: number } } | null)?.meta;
  if (meta?.size !== MAX_FILE_BYTES) throw new Error('no file entry');
  pktText = '';
  return { ms, ...fr };
}

// The anchor: WebCrypto AES-256-GCM of the file's own bytes, encrypt then
// decrypt, on the same page between the path's rounds.
export async function raw(): Promise<Record<string, number>> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const [enc, ct] = await timed(() => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, rawKey!, bytes!));
  const [dec] = await timed(() => crypto.subtle.decrypt({ name: 'AES-GCM', iv }, rawKey!, ct));
  return { enc, dec };
}

// Each stage of the path on its own, on the same data, called one at a time
// by the bench so each has its own time, peak and longest frame. The former
// form of a stage stands beside it where it changed.
type Stage = [label: string, run: () => unknown];
let stages: Stage[] = [];

const withoutEngineHex = <T>(fn: () => T): T => {
  const engineHex = setNativeHex({ toHex: null, fromHex: null });
  try {
    return fn();
  } finally {
    setNativeHex(engineHex);
  }
};

export async function prepareStages(): Promise<Record<string, number>> {
  const f = file!;
  const bytes = new Uint8Array(await f.arrayBuffer());
  const b64 = bytesToBase64(bytes);
  const record = { name: f.name, mime: f.type, size: f.size, data: b64 };
  const recJson = JSON.stringify(record);
  const plain = utf8(recJson);
  const padded = packetPlain('file', record);
  const key = crypto.getRandomValues(new Uint8Array(32));
  const ad = adText(0, 'file');
  const { iv, ct } = await aesEnc(key.slice(), padded, ad);
  const ctHex = b2h(ct);
  if (withoutEngineHex(() => b2h(ct) !== ctHex || b2h(h2b(ctHex.toUpperCase())!) !== ctHex)) throw new Error('script hex codec differs');
  const pkt = { v: 'velocrin-v2', type: 'file', seq: 0, iv: b2h(iv), ct: ctHex };
  const pktJson = packetText(pkt);
  if (pktJson !== JSON.stringify(pkt)) throw new Error('packet text differs from JSON.stringify');
  const inner = padded.subarray(0, unpaddedLength(padded));
  if (readFile(inner).data !== b64) throw new Error('record read back differs');
  let nonce = 0;
  stages = [
    ['sender: file read as base64 (fileReader)', () => fileReader(f, () => {})],
    ['  (was: read as data URL)', () => new Promise((res, rej) => {
      const r = new FileReader();
      r.onload = () => res(r.result);
      r.onerror = () => rej(r.error);
      r.readAsDataURL(f);
    })],
    ['  (read as bytes, Blob.arrayBuffer)', () => f.arrayBuffer()],
    ['  (base64 encode of those bytes)', () => bytesToBase64(bytes)],
    ['record written into its padded buffer', () => packetPlain('file', record)],
    ['  (was: record JSON.stringify)', () => JSON.stringify(record)],
    ['  (was: UTF-8 encode of the record)', () => utf8(recJson)],
    ['  (was: pad32)', () => pad32(plain)],
    ['AES-GCM encrypt of the padded record', () => aesEnc(key.slice(), padded, ad)],
    ['hex encode of ct (b2h)', () => b2h(ct)],
    ['  (b2h without the engine codec)', () => withoutEngineHex(() => b2h(ct))],
    ['nonce log write (one IndexedDB put)', () => NDB.add(`bench:${nonce++}`)],
    ['packet text (joined, flattened)', () => packetText(pkt).charCodeAt(1 << 20)],
    ['  (was: packet JSON.stringify)', () => JSON.stringify(pkt)],
    ['receiver: packet JSON.parse', () => JSON.parse(pktJson)],
    ['nonce log lookup (one IndexedDB count)', () => NDB.has(`bench:${nonce++}`)],
    ['hex decode of ct (h2b)', () => h2b(ctHex)],
    ['  (h2b without the engine codec)', () => withoutEngineHex(() => h2b(ctHex))],
    ['AES-GCM decrypt', () => aesDec(key.slice(), iv, ct, ad)],
    ['padding check (no copy)', () => unpaddedLength(padded)],
    ['  (was: unpad32, a copy)', () => unpad32(padded)],
    ['record read from the bytes (readFile)', () => readFile(inner)],
    ['  (was: UTF-8 decode)', () => new TextDecoder().decode(inner)],
    ['  (was: record JSON.parse)', () => JSON.parse(recJson)],
    ['base64 decode (at save, not in the path)', () => base64ToBytes(b64)],
    ['one chain step', () => ratchet(key.slice())],
  ];
  const U = Uint8Array as unknown as Record<string, unknown> & { prototype: Record<string, unknown> };
  const has = (fn: unknown) => (typeof fn === 'function' ? 1 : 0);
  return {
    count: stages.length,
    packetChars: pktJson.length,
    nativeToHex: has(U.prototype.toHex), nativeFromHex: has(U.fromHex),
    nativeToBase64: has(U.prototype.toBase64), nativeFromBase64: has(U.fromBase64),
  };
}

export const stageLabel = async (i: number): Promise<{ label: string }> => ({ label: stages[i]![0] });

// One stage once; what it made is dropped before the next.
export async function runStage(i: number): Promise<Record<string, number>> {
  const fr = frames();
  const [ms] = await timed(stages[i]![1]);
  return { ms, ...fr.stop() };
}

(globalThis as { __fileBench?: unknown }).__fileBench = { setup, quiet, send, receive, raw, prepareStages, stageLabel, runStage };
