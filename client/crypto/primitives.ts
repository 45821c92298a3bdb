// Stateless toolbox of the client: hex, randomness, HKDF-SHA-256 with its zero
// salt and labels, SHA-256, AES-256-GCM, block padding, safety numbers, chat
// identifiers, the null-returning ML-KEM-768 wrapper and the validators for
// text from other users.
//
// Sharp edges:
// - aesEnc and aesDec take ownership of the message-key buffer and zero it;
//   never reuse a key buffer after handing it over. hkdf does not wipe.
// - The ML-KEM wrapper never throws: any fault is null, so a missing or broken
//   implementation degrades the client to ECDH alone. Decapsulation with the
//   wrong key gives an unrelated secret, not an error (implicit rejection).
// - h2b is lenient: it skips white space and ignores a final odd digit;
//   callers check lengths themselves.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const subtle = globalThis.crypto.subtle;
const enc = new TextEncoder();

// Sizes in bytes.
export const ECDH_PUB_LEN = 65;
export const IV_LEN = 12;
export const TAG_LEN = 16;
export const KEM_PUB_LEN = 1184;
export const KEM_SEC_LEN = 2400;
export const KEM_CT_LEN = 1088;

export const LABEL = {
  master: 'velocrin-master-v1',
  chainA: 'velocrin-chain-A-v2',
  chainB: 'velocrin-chain-B-v2',
  chatKey: 'velocrin-chat-id-v2',
  chatId: 'velocrin-chat-id-v1',
  chain: 'chain',
  kemRatchet: 'kem-ratchet',
  msg: 'msg',
  receipt: 'velocrin-receipt-v1',
} as const;

export const DECRYPT_FAILED = 'Ontsleutelen mislukt — controleer of je het goede pakket hebt geplakt.';
export const BAD_PADDING = 'Ongeldige padding';
export const CORRUPT_PADDING = 'Padding corrupt';

const ZERO_SALT = new Uint8Array(32);

export function wipe(...bufs: (Uint8Array | null | undefined)[]): void {
  for (const b of bufs) if (b) b.fill(0);
}

type Detachable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };

// Wipes buffers that are done with and, where a view spans its whole buffer,
// detaches that buffer so its memory goes back at once instead of at the
// collector's next run: a file passes through several buffers of its size.
// A buffer released before (detached, so empty) is passed over.
export function release(...bufs: (Uint8Array | null | undefined)[]): void {
  for (const b of bufs) {
    if (!b || b.byteLength === 0) continue;
    b.fill(0);
    const buf = b.buffer as Detachable;
    if (typeof buf.transfer === 'function' && b.byteOffset === 0 && b.byteLength === buf.byteLength) buf.transfer(0);
  }
}

// The engine's own codecs (Uint8Array.prototype.toHex, Uint8Array.fromHex)
// where it has them, looked up once; tests swap them through setNativeHex.
export interface NativeHex {
  toHex: ((bytes: Uint8Array) => string) | null;
  fromHex: ((text: string) => Uint8Array) | null;
}

function detectHex(): NativeHex {
  const proto = Uint8Array.prototype as Uint8Array & { toHex?: (this: Uint8Array) => string };
  const ctor = Uint8Array as unknown as { fromHex?: (s: string) => Uint8Array };
  const toHex = proto.toHex;
  const fromHex = ctor.fromHex;
  return {
    toHex: typeof toHex === 'function' ? (b) => toHex.call(b) : null,
    fromHex: typeof fromHex === 'function' ? (s) => fromHex.call(Uint8Array, s) : null,
  };
}

let nativeHex: NativeHex = detectHex();

// Null puts back what the engine has; returns what was in use.
export function setNativeHex(n: NativeHex | null): NativeHex {
  const old = nativeHex;
  nativeHex = n ?? detectHex();
  return old;
}

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
// Two ASCII codes in one 16-bit cell, first digit first in memory.
const pairCell = (first: number, second: number) => (LITTLE_ENDIAN ? first | (second << 8) : (first << 8) | second);
const HEX_DIGITS = '0123456789abcdef';
const HEX_CODES = new Uint16Array(256);
for (let i = 0; i < 256; i++) HEX_CODES[i] = pairCell(HEX_DIGITS.charCodeAt(i >> 4), HEX_DIGITS.charCodeAt(i & 15));
// The digits are ASCII, which UTF-8 decodes as it is, into the engines'
// compact one-byte strings.
const ascii = new TextDecoder();

// Through one byte buffer rather than string appends: a file packet's
// ciphertext is some 14 million bytes.
export function b2h(bytes: Uint8Array): string {
  if (nativeHex.toHex && bytes instanceof Uint8Array) return nativeHex.toHex(bytes);
  return ascii.decode(hexCodes(bytes));
}

// The hex digits of `bytes` as ASCII codes, two per byte.
export function hexCodes(bytes: Uint8Array): Uint8Array {
  const out = new Uint16Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = HEX_CODES[bytes[i]];
  return new Uint8Array(out.buffer);
}

// Value of a hex digit by character code, -1 for anything else.
const HEX_VALUE = new Int8Array(128).fill(-1);
for (let c = 0; c < 10; c++) HEX_VALUE[48 + c] = c;
for (let c = 0; c < 6; c++) HEX_VALUE[97 + c] = HEX_VALUE[65 + c] = 10 + c;
// Value of two hex digits by the 16-bit cell of their two ASCII codes.
const PAIR_VALUE = new Int16Array(65536).fill(-1);
for (let a = 0; a < 128; a++) {
  if (HEX_VALUE[a] < 0) continue;
  for (let b = 0; b < 128; b++) if (HEX_VALUE[b] >= 0) PAIR_VALUE[pairCell(a, b)] = (HEX_VALUE[a] << 4) | HEX_VALUE[b];
}

// Pairs that are not two hex digits give no value rather than a silent zero
// byte, so a mistyped key is refused instead of quietly changed.
//
// Plain even-length hex, the form every packet carries, goes to the engine's
// decoder, which takes exactly that (either case) and refuses anything else;
// a refusal, odd length or white space falls through to the reading below.
export function h2b(text: string): Uint8Array | null {
  if (typeof text !== 'string') return null;
  if (text.length >= 2 && (text.length & 1) === 0 && nativeHex.fromHex) {
    try {
      return nativeHex.fromHex(text);
    } catch {
      // not plain hex: the lenient reading decides
    }
  }
  return pairsOfAscii(text) ?? h2bLenient(text);
}

// Hex in ASCII whose pairs are all hex digits, read through a table of
// digit pairs; null for anything else (the lenient reading then decides).
// A final odd character is ignored, as the lenient reading does whether or
// not it is white space.
function pairsOfAscii(text: string): Uint8Array | null {
  const n = text.length >> 1;
  if (n === 0) return null;
  const codes = new Uint8Array(2 * n);
  const r = enc.encodeInto(text.length === 2 * n ? text : text.slice(0, 2 * n), codes);
  if (r.read !== 2 * n || r.written !== 2 * n) return null; // something outside ASCII
  const cells = new Uint16Array(codes.buffer);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const v = PAIR_VALUE[cells[i]];
    if (v < 0) return null;
    out[i] = v;
  }
  return out;
}

function h2bLenient(text: string): Uint8Array | null {
  const s = /\s/.test(text) ? text.replace(/\s+/g, '') : text;
  if (s.length < 2) return null;
  const n = s.length >> 1;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const hi = HEX_VALUE[s.charCodeAt(2 * i)] ?? -1;
    const lo = HEX_VALUE[s.charCodeAt(2 * i + 1)] ?? -1;
    if (hi < 0 || lo < 0) return null;
    out[i] = (hi << 4) | lo;
  }
  return out;
}

export function rnd(n: number): Uint8Array {
  const out = new Uint8Array(n);
  // getRandomValues fills at most 65536 bytes per call.
  for (let i = 0; i < n; i += 65536) globalThis.crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
  return out;
}

export async function hkdf(ikm: Uint8Array, label: string, length = 32): Promise<Uint8Array> {
  const key = await subtle.importKey('raw', ikm as BufferSource, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: ZERO_SALT, info: enc.encode(label) },
    key,
    length * 8,
  );
  return new Uint8Array(bits);
}

// An HMAC-SHA-256 key made from raw bytes, which are wiped once imported.
export async function hmacKey(raw: Uint8Array): Promise<CryptoKey> {
  const copy = raw.slice();
  wipe(raw);
  try {
    return await subtle.importKey('raw', copy, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);
  } finally {
    wipe(copy);
  }
}

export async function hmacSign(key: CryptoKey, data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle.sign('HMAC', key, data as BufferSource));
}

// Constant-time in the engine.
export function hmacVerify(key: CryptoKey, tag: Uint8Array, data: Uint8Array): Promise<boolean> {
  return subtle.verify('HMAC', key, tag as BufferSource, data as BufferSource);
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle.digest('SHA-256', bytes as BufferSource));
}

// Imports a copy of the key so the caller's buffer can be zeroed before the
// first await, whatever the engine does with its argument.
async function importAes(msgKey: Uint8Array, use: KeyUsage): Promise<CryptoKey> {
  const copy = msgKey.slice();
  wipe(msgKey);
  try {
    return await subtle.importKey('raw', copy, { name: 'AES-GCM' }, false, [use]);
  } finally {
    wipe(copy);
  }
}

// With `consume`, the input is released (wiped, detached) as soon as the
// engine has taken its own copy of it, which it does when the call is made,
// instead of staying beside that copy and the output until the end.
export async function aesEnc(
  msgKey: Uint8Array,
  plain: Uint8Array,
  ad: Uint8Array,
  iv: Uint8Array = rnd(IV_LEN),
  consume = false,
): Promise<{ iv: Uint8Array; ct: Uint8Array }> {
  const key = await importAes(msgKey, 'encrypt');
  const pending = subtle.encrypt(
    { name: 'AES-GCM', iv: iv as BufferSource, additionalData: ad as BufferSource, tagLength: 128 },
    key,
    plain as BufferSource,
  );
  if (consume) release(plain);
  return { iv, ct: new Uint8Array(await pending) };
}

export async function aesDec(
  msgKey: Uint8Array,
  iv: Uint8Array,
  ct: Uint8Array,
  ad: Uint8Array,
  consume = false,
): Promise<Uint8Array> {
  try {
    const key = await importAes(msgKey, 'decrypt');
    const pending = subtle.decrypt(
      { name: 'AES-GCM', iv: iv as BufferSource, additionalData: ad as BufferSource, tagLength: 128 },
      key,
      ct as BufferSource,
    );
    if (consume) release(ct);
    return new Uint8Array(await pending);
  } catch {
    wipe(msgKey);
    throw new Error(DECRYPT_FAILED);
  }
}

export function pad32(data: Uint8Array): Uint8Array {
  const p = 32 - (data.length % 32);
  const out = new Uint8Array(data.length + p);
  out.set(data);
  out.fill(p, data.length);
  return out;
}

// The buffer for `length` bytes of data padded as pad32 does, with its
// padding already written; the data goes into the first `length` bytes.
export function padded32(length: number): Uint8Array {
  const p = 32 - (length % 32);
  const out = new Uint8Array(length + p);
  out.fill(p, length);
  return out;
}

// Length of the data before the padding, with unpad32's refusals.
export function unpaddedLength(data: Uint8Array): number {
  const p = data.length ? data[data.length - 1] : 0;
  if (p < 1 || p > 32) throw new Error(BAD_PADDING);
  if (p > data.length) throw new Error(CORRUPT_PADDING);
  for (let i = data.length - p; i < data.length; i++) if (data[i] !== p) throw new Error(CORRUPT_PADDING);
  return data.length - p;
}

export function unpad32(data: Uint8Array): Uint8Array {
  return data.slice(0, unpaddedLength(data));
}

// Whether bytes[from, to) are all ASCII from the space up, other than '"' and '\',
// the characters JSON writes inside a string as they are. Four bytes at a
// time: this runs over the 14 million characters of a file record.
export function plainJsonChars(bytes: Uint8Array, from: number, to: number): boolean {
  const ok = (x: number) => x >= 0x20 && x < 0x80 && x !== 0x22 && x !== 0x5c;
  let i = from;
  while (i < to && (bytes.byteOffset + i) & 3) if (!ok(bytes[i++])) return false;
  const words = (to - i) >> 2;
  if (words > 0) {
    // Signed words and `| 0` keep the engines in 32-bit integer arithmetic.
    const w = new Int32Array(bytes.buffer, bytes.byteOffset + i, words);
    for (let k = 0; k < words; k++) {
      const x = w[k];
      const q = x ^ 0x22222222;
      const b = x ^ 0x5c5c5c5c;
      // Some byte with its top bit set, below 0x20, or equal to '"' or '\'
      // (the usual "has a zero byte" and "has a byte below n" tests).
      if ((x | (((x - 0x20202020) | 0) & ~x) | (((q - 0x01010101) | 0) & ~q) | (((b - 0x01010101) | 0) & ~b)) & 0x80808080) {
        return false;
      }
    }
    i += 4 * words;
  }
  while (i < to) if (!ok(bytes[i++])) return false;
  return true;
}

// Encodes ASCII text into `out` at `at`; false (and nothing promised about
// what was written) when the text is not all ASCII or does not fit.
export function asciiInto(text: string, out: Uint8Array, at: number): boolean {
  if (at + text.length > out.length) return false;
  const r = enc.encodeInto(text, out.subarray(at, at + text.length));
  return r.read === text.length && r.written === text.length;
}

export async function safetyNums(master: Uint8Array): Promise<string[]> {
  return safetyGroups(await sha256(master));
}

// Eight groups of five digits from a 32-byte digest; the fourth byte of each
// group of four is not used.
export function safetyGroups(h: Uint8Array): string[] {
  const out: string[] = [];
  for (let i = 0; i < 8; i++) {
    const n = (h[4 * i] * 65536 + h[4 * i + 1] * 256 + h[4 * i + 2]) % 100000;
    out.push(String(n).padStart(5, '0'));
  }
  return out;
}

export async function chatIdFrom(chatKey: Uint8Array): Promise<string> {
  return b2h(await hkdf(chatKey.slice(), LABEL.chatId, 8));
}

// ECDH P-256. Private keys are made extractable so the identity can be stored
// (protected) in the local store; they serve only for deriving bits.
export async function ecdhGenerate(): Promise<CryptoKeyPair> {
  return subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
}

export async function ecdhImportPub(raw: Uint8Array): Promise<CryptoKey> {
  return subtle.importKey('raw', raw as BufferSource, { name: 'ECDH', namedCurve: 'P-256' }, true, []);
}

export async function ecdhImportPriv(pkcs8: Uint8Array): Promise<CryptoKey> {
  return subtle.importKey('pkcs8', pkcs8 as BufferSource, { name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
}

export async function ecdhRawPub(key: CryptoKey): Promise<Uint8Array> {
  return new Uint8Array(await subtle.exportKey('raw', key));
}

export async function ecdhPkcs8(key: CryptoKey): Promise<Uint8Array> {
  return new Uint8Array(await subtle.exportKey('pkcs8', key));
}

export async function ecdhShared(priv: CryptoKey, pub: CryptoKey): Promise<Uint8Array> {
  return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: pub }, priv, 256));
}

// ML-KEM-768 (FIPS 203). The implementation is carried in the document; the
// seam lets tests take it away or break it.
export interface MlKem {
  keygen(): { publicKey: Uint8Array; secretKey: Uint8Array };
  encapsulate(publicKey: Uint8Array): { cipherText: Uint8Array; sharedSecret: Uint8Array };
  decapsulate(cipherText: Uint8Array, secretKey: Uint8Array): Uint8Array;
}

let ml: MlKem | null = {
  keygen: () => ml_kem768.keygen(),
  encapsulate: (pk) => ml_kem768.encapsulate(pk),
  decapsulate: (ct, sk) => ml_kem768.decapsulate(ct, sk),
};

export function setML(impl: MlKem | null): MlKem | null {
  const old = ml;
  ml = impl;
  return old;
}

export function getML(): MlKem | null {
  return ml;
}

export function mlOK(): boolean {
  try {
    return !!ml && typeof ml.keygen === 'function' && typeof ml.encapsulate === 'function' &&
      typeof ml.decapsulate === 'function';
  } catch {
    return false;
  }
}

export function kemEncap(pubHex: string | null | undefined): { ct: string; ss: Uint8Array } | null {
  if (!mlOK() || !pubHex) return null;
  try {
    const pk = h2b(pubHex);
    if (!pk) return null;
    const r = ml!.encapsulate(pk);
    return { ct: b2h(r.cipherText), ss: r.sharedSecret };
  } catch {
    return null;
  }
}

export function kemDecap(ctHex: string | null | undefined, secretKey: Uint8Array | null | undefined): Uint8Array | null {
  if (!mlOK() || !ctHex || !secretKey) return null;
  try {
    const ct = h2b(ctHex);
    if (!ct) return null;
    return ml!.decapsulate(ct, secretKey);
  } catch {
    return null;
  }
}

export function kemKeygen(): { publicKey: Uint8Array; secretKey: Uint8Array } | null {
  if (!mlOK()) return null;
  try {
    const kp = ml!.keygen();
    if (kp.publicKey.length !== KEM_PUB_LEN || kp.secretKey.length !== KEM_SEC_LEN) return null;
    return kp;
  } catch {
    return null;
  }
}

const SAN_MAP: Record<string, string> = {
  '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&#39;', '`': '&#96;',
};

export function san(text: unknown, max = 50): string {
  if (typeof text !== 'string') return '';
  return text.replace(/[<>&"'`]/g, (c) => SAN_MAP[c]).slice(0, max);
}

export function validNick(v: unknown): boolean {
  return typeof v === 'string' && /^[A-Za-z0-9 _\-.!~@#+]{1,20}$/.test(v);
}

export function isHex(v: unknown, n: number): boolean {
  return typeof v === 'string' && n >= 1 && v.length === n && /^[0-9a-fA-F]+$/.test(v);
}

export function utf8(text: string): Uint8Array<ArrayBuffer> {
  return enc.encode(text) as Uint8Array<ArrayBuffer>;
}
