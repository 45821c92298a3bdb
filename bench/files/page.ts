// Runs inside the web view (injected by files.bench.ts): two identities in
// one document, a conversation each way, and a 10 MiB file from processFile
// on one side to the file entry on the other, with the packet text carried
// across as the paste path carries it (JSON.parse of the text). Then each
// stage of that path on its own, and raw WebCrypto AES-GCM of the same bytes.
import { setRelay, setUi } from '../../client/port';
import { buildIdentity, identitySnapshot, resetIdentity, useIdentity } from '../../client/identity/identity';
import { connect, convs } from '../../client/conversation/conversation';
import type { Conversation } from '../../client/base/records';
import { decryptPacket, adText, ratchet, packetPlain, packetText, readFile } from '../../client/ratchet/ratchet';
import { openStore, NDB } from '../../client/store/store';
import { processFile, bytesToBase64, base64ToBytes, fileReader, MAX_FILE_BYTES } from '../../client/files/files';
import { aesDec, aesEnc, b2h, h2b, pad32, setNativeHex, unpad32, unpaddedLength, utf8 } from '../../client/crypto/primitives';

type Snap = ReturnType<typeof identitySnapshot>;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1]!;

async function timed<T>(fn: () => Promise<T> | T): Promise<[number, T]> {
  const t = performance.now();
  const v = await fn();
  return [performance.now() - t, v];
}

async function stage(runs: number, fn: () => Promise<unknown> | unknown): Promise<number> {
  const xs: number[] = [];
  for (let i = 0; i < runs; i++) xs.push((await timed(fn))[0]);
  return median(xs);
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

// The whole path, `runs` files one after another in one conversation.
export async function runPath(runs = 5): Promise<Record<string, number>> {
  await openStore();
  file = randomFile(MAX_FILE_BYTES);
  let pktText = '';
  let got: unknown = null;
  setRelay({ relaySend: () => false });
  setUi({
    addMsg(c, dir, data) {
      c.msgs.length = 0; // keep one entry at a time, as a bench should not pile up 10 MiB records
      c.msgs.push({ dir, data, t: data.t } as never);
      if (dir === 'sent') pktText = (data as { pkt: string }).pkt;
      else got = data;
    },
  });

  const send: number[] = [];
  const recv: number[] = [];
  // Time spent inside the path in the nonce log and in WebCrypto's AES-GCM,
  // per side (these overlap other work, so they are not simply subtracted).
  const inside: Record<string, number[]> = { sendLog: [], recvLookup: [], recvLog: [], gcmEnc: [], gcmDec: [] };
  let side: 'send' | 'recv' = 'send';
  const acc: Record<string, number> = {};
  const add = (k: string, t: number) => (acc[k] = (acc[k] ?? 0) + t);
  const origAdd = NDB.add;
  const origHas = NDB.has;
  const subtle = crypto.subtle;
  const origEnc = subtle.encrypt.bind(subtle);
  const origDec = subtle.decrypt.bind(subtle);
  const timedCall = async <T>(k: string, p: () => Promise<T>) => {
    const t = performance.now();
    try {
      return await p();
    } finally {
      add(k, performance.now() - t);
    }
  };
  NDB.add = (id) => timedCall(side === 'send' ? 'sendLog' : 'recvLog', () => origAdd(id));
  NDB.has = (id) => timedCall('recvLookup', () => origHas(id));
  subtle.encrypt = (a, k, d) => timedCall('gcmEnc', () => origEnc(a, k, d));
  subtle.decrypt = (a, k, d) => timedCall('gcmDec', () => origDec(a, k, d));
  const { a, b, ca, cb } = await pair();
  convs.splice(0, convs.length, ca, cb);
  try {
  for (let i = 0; i < runs; i++) {
    for (const k of Object.keys(inside)) acc[k] = 0;
    useIdentity(a);
    side = 'send';
    const [ts, ok] = await timed(() => processFile(ca, file!));
    if (!ok) throw new Error('processFile failed');
    useIdentity(b);
    side = 'recv';
    const [tr] = await timed(() => decryptPacket(cb, JSON.parse(pktText)));
    for (const k of Object.keys(inside)) inside[k]!.push(acc[k]!);
    const meta = (got as { meta?: { size?: number } } | null)?.meta;
    if (meta?.size !== MAX_FILE_BYTES) throw new Error('no file entry');
    send.push(ts);
    recv.push(tr);
    ca.msgs.length = cb.msgs.length = 0;
    pktText = '';
    got = null;
  }
  } finally {
    NDB.add = origAdd;
    NDB.has = origHas;
    subtle.encrypt = origEnc;
    subtle.decrypt = origDec;
  }
  const pathTimes = send.map((s, i) => s + recv[i]!);
  const within = Object.fromEntries(Object.entries(inside).map(([k, xs]) => [`in_${k}`, median(xs)]));
  return { runs, path: median(pathTimes), pathMin: Math.min(...pathTimes), send: median(send), recv: median(recv), ...within };
}

// Each stage of the path on its own, on the same data, and raw AES-GCM.
export async function runStages(runs = 5): Promise<Record<string, number>> {
  if (!file) file = randomFile(MAX_FILE_BYTES);
  const f = file;
  const bytes = new Uint8Array(await file.arrayBuffer());
  const readBuf = await stage(runs, () => f.arrayBuffer());
  const readPath = await stage(runs, () => fileReader(f, () => {}));
  const readUrl = await stage(runs, () => new Promise((res, rej) => {
    const r = new FileReader();
    r.onload = () => res(r.result);
    r.onerror = () => rej(r.error);
    r.readAsDataURL(f);
  }));
  const b64 = bytesToBase64(bytes);
  const b64Enc = await stage(runs, () => bytesToBase64(bytes));
  const b64Dec = await stage(runs, () => base64ToBytes(b64));
  const record = { name: f.name, mime: f.type, size: f.size, data: b64 };
  const recJson = JSON.stringify(record);
  // The former route of the record (stringify, encode, pad) for comparison.
  const recStringify = await stage(runs, () => JSON.stringify(record));
  const plain = utf8(recJson);
  const utf8Enc = await stage(runs, () => utf8(recJson));
  const padT = await stage(runs, () => pad32(plain));
  const padded = packetPlain('file', record);
  const recPadded = await stage(runs, () => packetPlain('file', record));
  const key = crypto.getRandomValues(new Uint8Array(32));
  const ad = adText(0, 'file');
  const { iv, ct } = await aesEnc(key.slice(), padded, ad);
  const gcmEncPath = await stage(runs, () => aesEnc(key.slice(), padded, ad));
  const ctHex = b2h(ct);
  const hexEnc = await stage(runs, () => b2h(ct));
  const noNative = { toHex: null, fromHex: null };
  const engineHex = setNativeHex(noNative);
  let hexEncScript = 0;
  let hexDecScript = 0;
  try {
    hexEncScript = await stage(runs, () => b2h(ct));
    hexDecScript = await stage(runs, () => h2b(ctHex));
    if (b2h(ct) !== ctHex || b2h(h2b(ctHex.toUpperCase())!) !== ctHex) throw new Error('script hex codec differs');
  } finally {
    setNativeHex(engineHex);
  }
  const pkt = { v: 'velocrin-v2', type: 'file', seq: 0, iv: b2h(iv), ct: ctHex };
  const pktJson = packetText(pkt);
  if (pktJson !== JSON.stringify(pkt)) throw new Error('packet text differs from JSON.stringify');
  const pktStringify = await stage(runs, () => JSON.stringify(pkt));
  const pktText = await stage(runs, () => packetText(pkt).charCodeAt(1 << 20)); // joined and flattened
  const pktParse = await stage(runs, () => JSON.parse(pktJson));
  const hexDec = await stage(runs, () => h2b(ctHex));
  const gcmDecPath = await stage(runs, () => aesDec(key.slice(), iv, ct, ad));
  const unpadT = await stage(runs, () => unpaddedLength(padded));
  const unpadCopy = await stage(runs, () => unpad32(padded));
  const inner = padded.subarray(0, unpaddedLength(padded));
  const utf8Dec = await stage(runs, () => new TextDecoder().decode(inner));
  const recParse = await stage(runs, () => JSON.parse(recJson));
  const recRead = await stage(runs, () => readFile(inner));
  if (readFile(inner).data !== b64) throw new Error('record read back differs');
  let nonce = 0;
  const ndbAdd = await stage(runs, () => NDB.add(`bench:${nonce++}`));
  const ndbHas = await stage(runs, () => NDB.has(`bench:${nonce++}`));
  const step = await stage(runs, () => ratchet(key.slice()));

  // Raw WebCrypto AES-256-GCM of the file's own bytes, key imported once.
  const raw = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const rawIv = crypto.getRandomValues(new Uint8Array(12));
  const rawCt = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: rawIv }, raw, bytes);
  const rawEnc = await stage(runs, () => crypto.subtle.encrypt({ name: 'AES-GCM', iv: rawIv }, raw, bytes));
  const rawDec = await stage(runs, () => crypto.subtle.decrypt({ name: 'AES-GCM', iv: rawIv }, raw, rawCt));

  const U = Uint8Array as unknown as Record<string, unknown> & { prototype: Record<string, unknown> };
  const has = (f: unknown) => (typeof f === 'function' ? 1 : 0);
  return {
    bytes: MAX_FILE_BYTES,
    base64Chars: b64.length,
    packetChars: pktJson.length,
    nativeToHex: has(U.prototype.toHex), nativeFromHex: has(U.fromHex),
    nativeToBase64: has(U.prototype.toBase64), nativeFromBase64: has(U.fromBase64),
    rawEnc,
    rawDec,
    readPath, readBuf, readUrl, b64Enc, b64Dec, recStringify, recParse, utf8Enc, utf8Dec, padT, unpadT, unpadCopy, recPadded,
    gcmEncPath, gcmDecPath, hexEnc, hexDec, hexEncScript, hexDecScript, pktStringify, pktText, pktParse, recRead,
    ndbAdd, ndbHas, step,
  };
}

(globalThis as { __fileBench?: unknown }).__fileBench = { runPath, runStages };
