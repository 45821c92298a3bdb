// The message ratchet: one hash chain per direction, one AES-256-GCM key per
// packet, and every KEM_IV-th packet of a direction a fresh ML-KEM-768 secret
// mixed into the chain.
//
// Promises kept here:
// - a packet that fails (malformed, replayed, unauthentic, bad padding, a
//   KEM ciphertext that fits none of our keys, too far ahead) leaves the
//   receive state exactly as it was;
// - per conversation at most one encPayload and one decryptPacket run at a
//   time, in the order they were started;
// - both sides mix the same KEM secret at every KEM step, whatever order
//   packets arrive in, as long as the packet carrying it is not stepped over;
// - when the peer starts a new conversation of the same identities (a
//   restart, or closed and connected again), this one starts again with it
//   from its first packet that opens from the start (startAgain).
//
// Which key a "kemCt" was made for is not in the packet: the sender uses the
// newest "kemPub" of ours it has read, or our identity key before it has read
// any. So we keep every ratchet key pair we made (newest MAX_RATCHET_KEYS)
// plus the identity key, and find the right one by FIPS 203's implicit
// rejection: decapsulating with the wrong key yields J(z || c), which we can
// compute from our own secret key, so any other result means the key fits.
// Once a key has been used, the sender never goes back to an older one, so
// older ones are dropped.
import { shake256 } from '@noble/hashes/sha3.js';
import {
  DECRYPT_FAILED, LABEL, aesDec, aesEnc, b2h, getML, h2b, hkdf, kemEncap, kemKeygen, mlOK,
  pad32, release, rnd, unpaddedLength, utf8, wipe, IV_LEN, KEM_CT_LEN,
} from '../crypto/primitives';
import { ReplayError } from '../base/errors';
import { serialQueue } from '../base/serial';
import { NDB } from '../store/store';
import { myMLK } from '../identity/identity';
import { activeConv, addMsg, convs, isEnded, sysMsg } from '../conversation/conversation';
import type { Conversation, KemKeyPair } from '../base/records';
import { relay, ui } from '../core-port';
import { filePadded, readFile } from '../files/record';
import { packetText } from '../base/packet-text';
import { now } from '../platform';
import { KEM_IV, PACKET_VERSION, type FilePayload, type Packet, type PacketType, type RecvData } from '../base/records';

export { KEM_IV } from '../base/records';

// Stepping costs time in proportion to the gap (about 1.3 s for 10,000 in
// the shipped engine), and a forged far-ahead number costs that before it
// fails; beyond this the packet is refused unread.
export const MAX_GAP = 10000;
// A packet stepping over more than YIELD_GAP numbers gives way, between
// steps, to a packet of the same conversation that waits behind it with a
// number it would step over: that one runs first and this one queues again
// behind it, at most MAX_YIELDS times. So a forged far-ahead number holds a
// real packet up by a few steps, not by the whole gap, and costs at most
// (MAX_YIELDS + 1) x MAX_GAP steps in all.
export const YIELD_GAP = 64;
export const MAX_YIELDS = 4;
// Engines may run the steps' own completions ahead of socket events; a
// timer turn every STEPS_PER_TURN steps lets the next record in.
const STEPS_PER_TURN = 128;

const nextTurn = (): Promise<void> => new Promise((r) => setTimeout(r, 0));
export const MAX_RATCHET_KEYS = 64;

export const NO_SEND_CHAIN = 'Geen verbinding. Verbind eerst met je amice.';
export const MISSING_INFO = 'Pakket mist informatie.';
export const MALFORMED = 'Ongeldig pakket — volgnummer, iv of ct heeft een verkeerde vorm.';
export const NO_RECV_CHAIN = 'Geen ontvangst-keten. Verbind eerst opnieuw.';
export const REPLAYED = 'Dit pakket is al gelezen (replay-bescherming).';
export const TOO_FAR = `Pakket ligt te ver vooruit (meer dan ${MAX_GAP} berichten overgeslagen) — geweigerd.`;
export const KEM_MISMATCH = 'Kwantumsleutel van dit pakket past bij geen van onze sleutels — pakket geweigerd.';
export const NOT_JSON = 'Ongeldig pakket — plak de volledige inhoud.';
export const SEND_FAILED_PREFIX = '⛔ Fout: ';

// ---- chain step -------------------------------------------------------------

export async function ratchet(ck: Uint8Array, k?: Uint8Array | null): Promise<{ nextCK: Uint8Array; msgKey: Uint8Array }> {
  let km: Uint8Array = ck;
  if (k) {
    km = new Uint8Array(ck.length + k.length);
    km.set(ck);
    km.set(k, ck.length);
  }
  try {
    // Both derivations at once: they do not depend on each other.
    const [nextCK, msgKey] = await Promise.all([hkdf(km, k ? LABEL.kemRatchet : LABEL.chain), hkdf(ck, LABEL.msg)]);
    return { nextCK, msgKey };
  } finally {
    wipe(ck, k, km);
  }
}

// A stepped-over number needs only the next chain key; its message key would
// be thrown away unread.
async function plainStep(ck: Uint8Array): Promise<Uint8Array> {
  try {
    return await hkdf(ck, LABEL.chain);
  } finally {
    wipe(ck);
  }
}

// ---- per-conversation order -------------------------------------------------

// The one encryption order and the one decryption order of a conversation;
// relay deliveries and pasted packets both take their turn here.
const encOrder = serialQueue<Conversation>();
const decOrder = serialQueue<Conversation>();

// A packet this large (a file) takes tens of milliseconds for each of its
// steps (the record, the hex, reading it back); between them the page gets
// its turn, so frames keep coming while a file goes through.
const LONG_WORK_BYTES = 1 << 20;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// ---- sending ----------------------------------------------------------------

export function adText(seq: number, type: string): Uint8Array {
  return utf8(`velocrin:${seq}:${type}`);
}

// The padded plaintext of a packet: pad32 of the UTF-8 of the text or of the
// file record.
export function packetPlain(type: PacketType, payload: string | FilePayload): Uint8Array {
  return type === 'text' ? pad32(utf8(String(payload))) : filePadded(payload as FilePayload);
}

// Encrypts and sends one packet. Never throws: a failure becomes a system
// line (its text also goes to onFail), and the result tells whether the
// packet was made.
export function encPayload(
  c: Conversation, payload: string | FilePayload, type: PacketType, onFail?: (text: string) => void,
): Promise<boolean> {
  return encOrder(c, async () => {
    try {
      return await sealAndSend(c, payload, type);
    } catch (e) {
      // Not onFail?.(sendFailed(...)): an absent callback would skip the line.
      const text = sendFailed(c, e);
      onFail?.(text);
      return false;
    }
  });
}

// Shown in the conversation the send was for while it exists, else in the
// active one, so a failure is never reported next to another peer's messages.
function sendFailed(c: Conversation, e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  const target = convs.includes(c) ? c : activeConv();
  if (target) sysMsg(target, SEND_FAILED_PREFIX + text);
  return text;
}

// False, without a word, when the conversation ended before its packet was
// made: the user closed it, so nothing is reported in another one.
async function sealAndSend(c: Conversation, payload: string | FilePayload, type: PacketType): Promise<boolean> {
  if (isEnded(c)) return false;
  if (!c.sendChainKey) throw new Error(NO_SEND_CHAIN);
  const seq = c.sendSeq;
  let kemSecret: Uint8Array | null = null;
  let kemCt: string | undefined;
  let kemPub: string | undefined;
  if (mlOK() && c.peerMLKEM && seq > 0 && seq % KEM_IV === 0) {
    const enc = kemEncap(c.peerMLKEM);
    if (enc) {
      kemSecret = enc.ss;
      kemCt = enc.ct;
      c.kemCnt++;
    }
    const kp = kemKeygen();
    if (kp) {
      keepRatchetKey(c, kp);
      kemPub = b2h(kp.publicKey);
    }
  }
  const mixed = !!kemSecret;
  const { nextCK, msgKey } = await ratchet(c.sendChainKey, kemSecret);
  if (isEnded(c)) {
    wipe(nextCK, msgKey);
    return false;
  }
  c.sendChainKey = nextCK;
  c.sendSeq++;
  if (mixed) c.sendMixed = true;

  // The log takes the nonce while the packet is encrypted and written out;
  // nothing leaves before it has.
  const iv = rnd(IV_LEN);
  const ivHex = b2h(iv);
  const logged = settle(NDB.add(`s:${seq}:${ivHex.slice(0, 8)}`));
  let ctHex: string;
  try {
    const plain = packetPlain(type, payload);
    const big = plain.length >= LONG_WORK_BYTES;
    if (big) await nextTask();
    const { ct } = await aesEnc(msgKey, plain, adText(seq, type), iv, true);
    if (big) await nextTask();
    ctHex = b2h(ct);
    release(ct);
    if (big) await nextTask();
  } finally {
    const l = await logged;
    if (!l.ok) throw l.error;
  }

  const pkt: Packet = { v: PACKET_VERSION, type, seq, iv: ivHex, ct: ctHex };
  if (kemCt) pkt.kemCt = kemCt;
  if (kemPub) pkt.kemPub = kemPub;
  c.tagsCnt++;
  const text = packetText(pkt);
  const relayed = relay.relaySend(c, pkt, text.length);
  addMsg(c, 'sent', { pkt: text, type, payload, seq, t: now(), relayed, pq: !!kemCt });
  ui.updateAudit(c);
  return true;
}

function keepRatchetKey(c: Conversation, kp: KemKeyPair): void {
  c.myRatchetKEM = kp;
  c.ratchetKeys.push(kp);
  while (c.ratchetKeys.length > MAX_RATCHET_KEYS) wipe(c.ratchetKeys.shift()!.secretKey);
}

// A text typed by the user; true when its packet was made.
export function encrypt(c: Conversation, text: string): Promise<boolean> {
  return encPayload(c, text, 'text');
}

// ---- receiving --------------------------------------------------------------

interface Incoming {
  type: string;
  seq: number;
  iv: string;
  ct: string;
  kemCt: string;
  kemPub: string;
  replayed: boolean;
}

function fail(text: string): never {
  throw new Error(text);
}

// Shape checks come before anything else so a bad packet cannot change state.
function readPacket(p: unknown): Incoming {
  if (!p || typeof p !== 'object' || Array.isArray(p)) fail(MISSING_INFO);
  const r = p as Record<string, unknown>;
  const { seq, iv, ct } = r;
  if (iv === undefined || iv === null || iv === '' || ct === undefined || ct === null || ct === '' ||
      seq === undefined || seq === null) fail(MISSING_INFO);
  if (typeof iv !== 'string' || typeof ct !== 'string' || typeof seq !== 'number' ||
      !Number.isSafeInteger(seq) || seq < 0) fail(MALFORMED);
  const type = r.type === undefined || r.type === null ? 'text' : r.type;
  const opt = (v: unknown) => (v === undefined || v === null ? '' : v);
  const kemCt = opt(r.kemCt);
  const kemPub = opt(r.kemPub);
  if (typeof type !== 'string' || typeof kemCt !== 'string' || typeof kemPub !== 'string') fail(MALFORMED);
  return { type, seq, iv, ct, kemCt, kemPub, replayed: r.replayed === true };
}

export type DecryptResult = 'shown' | 'skipped';

// The numbers of the packets queued for a conversation that have not started.
const waiting = new WeakMap<Conversation, number[]>();

class GaveWay extends Error {}

// Decrypts one packet and adds it to the timeline, after every packet queued
// for the conversation before it. Resolves 'skipped' for a packet already
// handled or passed, rejects with a user-facing text (a ReplayError for a
// replay).
export function decryptPacket(c: Conversation, p: Packet | Record<string, unknown>, yields = 0): Promise<DecryptResult> {
  const seq = p && typeof p === 'object' ? (p as { seq?: unknown }).seq : undefined;
  const n = typeof seq === 'number' ? seq : NaN;
  const list = waiting.get(c) ?? [];
  list.push(n);
  waiting.set(c, list);
  return decOrder(c, async () => {
    list.splice(list.indexOf(n), 1);
    try {
      return await receive(c, p, yields < MAX_YIELDS);
    } catch (e) {
      if (e instanceof GaveWay) return null;
      throw e;
    }
  }).then((r) => r ?? decryptPacket(c, p, yields + 1));
}

// A packet queued behind this one (seq) that this one would step over.
function overtaken(c: Conversation, seq: number): boolean {
  return (waiting.get(c) ?? []).some((s) => s >= c.recvSeq && s < seq);
}

// The keys a "kemCt" may be for: ours, newest first, then the identity key.
// A peer that has just started again knows only the identity key.
function kemKeys(c: Conversation, fresh: boolean): KemKeyPair[] {
  const keys = fresh ? [] : [...c.ratchetKeys].reverse();
  if (myMLK) keys.push(myMLK);
  return keys;
}

// Decapsulates with the keys in order. Null when there are none; throws when
// none fits.
function findKemSecret(keys: KemKeyPair[], ctHex: string): { ss: Uint8Array; used: KemKeyPair } | null {
  const ml = getML();
  if (!mlOK() || !ml) return null;
  if (!keys.length) return null;
  const ct = h2b(ctHex);
  if (!ct || ct.length !== KEM_CT_LEN || ctHex.replace(/\s+/g, '').length !== 2 * KEM_CT_LEN) fail(KEM_MISMATCH);
  for (const kp of keys) {
    let ss: Uint8Array;
    try {
      ss = ml.decapsulate(ct, kp.secretKey);
    } catch {
      continue;
    }
    if (!isRejection(ss, ct, kp.secretKey)) return { ss, used: kp };
    wipe(ss);
  }
  fail(KEM_MISMATCH);
}

// FIPS 203: a ciphertext that does not fit the key decapsulates to
// J(z || c) = SHAKE256(z || c)[0..32], z being the last 32 bytes of the key.
function isRejection(ss: Uint8Array, ct: Uint8Array, sk: Uint8Array): boolean {
  const zc = new Uint8Array(32 + ct.length);
  zc.set(sk.subarray(sk.length - 32));
  zc.set(ct, 32);
  const j = shake256(zc, { dkLen: 32 });
  wipe(zc);
  let diff = 0;
  for (let i = 0; i < 32; i++) diff |= j[i] ^ ss[i];
  wipe(j);
  return diff === 0;
}

interface Opened {
  startSeq: number;
  startKey: Uint8Array;
  kem: { ss: Uint8Array; used: KemKeyPair } | null;
  nextCK: Uint8Array;
  padded: Uint8Array;
  plainLen: number;
}

type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settle<T>(p: Promise<T>): Promise<Settled<T>> {
  return p.then((value) => ({ ok: true as const, value }), (error: unknown) => ({ ok: false as const, error }));
}

// An opening whose outcome is not used is wiped once it is done.
function dropOpened(p: Promise<Settled<Opened>> | null): void {
  void p?.then((r) => {
    if (r.ok) wipe(r.value.nextCK, r.value.padded);
  });
}

// Steps a copy of the receive chain to the packet's number and decrypts;
// fresh: from the chain the conversation started with instead, as the peer
// does when it has started again. Changes nothing of the conversation; what
// it made is wiped when it fails.
async function openPacket(
  c: Conversation, pk: Incoming, ivBytes: Uint8Array, ct: Uint8Array | null, mayYield: boolean, fresh = false,
): Promise<Opened> {
  const startSeq = c.recvSeq;
  const startKey = c.recvChainKey!;
  const from = fresh ? 0 : startSeq;
  const kem = pk.kemCt ? findKemSecret(kemKeys(c, fresh), pk.kemCt) : null;
  let ck: Uint8Array = (fresh ? c.start!.recvChainKey : startKey).slice();
  let nextCK: Uint8Array | null = null;
  let padded: Uint8Array | null = null;
  const long = pk.seq - from > YIELD_GAP;
  try {
    for (let s = from; s < pk.seq; s++) {
      if (long && (s - from) % STEPS_PER_TURN === STEPS_PER_TURN - 1) await nextTurn();
      if (long && mayYield && (overtaken(c, pk.seq) || isEnded(c))) throw new GaveWay();
      ck = await plainStep(ck);
    }
    const step = await ratchet(ck, kem?.ss);
    nextCK = step.nextCK;
    if (!ct) {
      wipe(step.msgKey);
      fail(DECRYPT_FAILED);
    }
    padded = await aesDec(step.msgKey, ivBytes, ct, adText(pk.seq, pk.type), true);
    return { startSeq, startKey, kem, nextCK, padded, plainLen: unpaddedLength(padded) };
  } catch (e) {
    wipe(ck, nextCK, kem?.ss, padded);
    throw e;
  }
}

// How far from the start a packet may be and still show that the peer
// started again. With ML-KEM on both sides the peer mixes a KEM secret into
// its chain at KEM_IV, carried by that packet alone: no later packet can be
// followed from the start without it.
function restartReach(c: Conversation): number {
  return myMLK && c.start?.peerMLKEM ? KEM_IV : MAX_GAP;
}

// A packet that fails under the receive state may be the peer's after it
// started the conversation anew (same identities, both chains back at the
// start): it then opens from the start. One such trial at most per packet;
// never for the relay's repeats, nor before this side has read anything,
// when the receive state is the start anyway.
function mayBeRestart(c: Conversation, pk: Incoming): boolean {
  return !pk.replayed && !!c.start && c.recvSeq > 0 && pk.seq <= restartReach(c) &&
    !(pk.seq < c.recvSeq && wasSteppedOver(c, pk.seq));
}

// The numbers the receive chain stepped over since it started, those within
// reach of a restart, and whether a KEM secret went into it since. Until the
// peer sends a KEM secret its chain is the start's, so the late original of
// such a number opens from the start too; it stays passed. The numbers below
// the first packet read are the exception once a KEM secret went in: a peer
// that kept its conversation when this side started anew goes on where it
// was, and when it later starts anew itself, its first packets have those
// numbers.
interface Passed {
  ranges: [number, number][];
  mixed: boolean;
}
const passedOver = new WeakMap<Conversation, Passed>();

function notePassed(c: Conversation, from: number, to: number, anew: boolean, mixed: boolean): void {
  const p = (!anew && passedOver.get(c)) || { ranges: [], mixed: false };
  const end = Math.min(to, restartReach(c) + 1);
  if (from < end) p.ranges.push([from, end]);
  if (mixed) p.mixed = true;
  passedOver.set(c, p);
}

function wasSteppedOver(c: Conversation, seq: number): boolean {
  const p = passedOver.get(c);
  return !!p && p.ranges.some(([from, to]) => seq >= from && seq < to && (from > 0 || !p.mixed));
}

const isDecryptFailure = (e: unknown): boolean => e instanceof Error && e.message === DECRYPT_FAILED;

export const restartLine = (name: string): string => `🔄 ${name} is opnieuw verbonden. Het gesprek gaat verder.`;

// The peer holds what a new connection gives: the chains of the start and,
// of our keys, only the identity key. The receive side was moved by the
// packet that showed it; the send side follows in the send order, so a
// packet already being made finishes first. A send chain with no KEM secret
// in it is the start's, stepped: the peer steps over to it, and keeping it
// leaves alone a peer that read some of it already.
function startAgain(c: Conversation): void {
  c.peerMLKEM = c.start?.peerMLKEM ?? null;
  sysMsg(c, restartLine(c.name));
  void encOrder(c, async () => {
    if (isEnded(c) || !c.start || (!c.sendMixed && c.sendSeq <= MAX_GAP)) return;
    wipe(c.sendChainKey);
    c.sendChainKey = c.start.sendChainKey.slice();
    c.sendSeq = 0;
    c.sendMixed = false;
  });
}

async function receive(c: Conversation, p: Packet | Record<string, unknown>, mayYield: boolean): Promise<DecryptResult> {
  const pk = readPacket(p);
  if (!c.recvChainKey) fail(NO_RECV_CHAIN);
  // Handled before or stepped over, unless the peer started again.
  const passed = pk.seq < c.recvSeq;
  if (passed && !mayBeRestart(c, pk)) return 'skipped';

  // Formed from the bytes, not the text as it came: h2b reads upper case and
  // skips blanks, so "AB12..." or "ab 12..." would open like "ab12..." and,
  // keyed by the raw text, an old packet would get past the log that way.
  const ivBytes = h2b(pk.iv);
  if (!ivBytes) {
    if (passed) return 'skipped';
    fail(DECRYPT_FAILED);
  }
  const nonceKey = `r:${pk.seq}:${b2h(ivBytes.subarray(0, 4))}`;
  const seen = settle(NDB.has(nonceKey));
  // While the log looks the nonce up, the packet is read and opened on a copy
  // of the chain; nothing of the conversation changes, and the outcome counts
  // only after the lookup, in the order of the checks below. A passed packet
  // opens only from the start, once the log says it is new.
  if (pk.ct.length >= 2 * LONG_WORK_BYTES) await nextTask();
  const ct = h2b(pk.ct);
  const key0 = c.recvChainKey;
  const seq0 = c.recvSeq;
  const openable = () => pk.seq - c.recvSeq <= MAX_GAP && !isEnded(c) && !!c.recvChainKey;
  let opening = !passed && openable() ? settle(openPacket(c, pk, ivBytes, ct, mayYield)) : null;
  const looked = await seen;
  if (!looked.ok) {
    dropOpened(opening);
    if (passed) return 'skipped';
    throw looked.error;
  }
  if (looked.value) {
    dropOpened(opening);
    if (pk.replayed || passed) return 'skipped';
    c.repCnt++;
    ui.updateAudit(c);
    throw new ReplayError(REPLAYED);
  }
  if (pk.seq - c.recvSeq > MAX_GAP) {
    dropOpened(opening);
    fail(TOO_FAR);
  }
  if (isEnded(c) || !c.recvChainKey) { // closed while the log was read
    dropOpened(opening);
    return 'skipped';
  }
  let outcome: Settled<Opened> | null = null;
  if (!passed) {
    if (!opening || c.recvChainKey !== key0 || c.recvSeq !== seq0) {
      dropOpened(opening);
      opening = settle(openPacket(c, pk, ivBytes, h2b(pk.ct), mayYield)); // fresh bytes: a first opening uses its own up
    }
    outcome = await opening;
  }
  const restart = !outcome || (!outcome.ok && isDecryptFailure(outcome.error) && mayBeRestart(c, pk) && !isEnded(c));
  if (restart) {
    const fresh = await settle(openPacket(c, pk, ivBytes, passed ? ct : h2b(pk.ct), false, true));
    if (fresh.ok || passed) outcome = fresh;
  }
  release(ct);
  if (!outcome!.ok) {
    if (passed) return 'skipped';
    throw outcome!.error;
  }
  const { startSeq, startKey, kem, nextCK, padded, plainLen } = outcome!.value;
  const mixed = !!kem;
  // The nonce goes into the log before the chain moves: a write that fails
  // then leaves the packet unread, so a later delivery of it still opens,
  // instead of a moved chain and a message never shown. The plaintext is
  // read while it is written; what it holds counts only once the chain moved.
  const logged = isEnded(c) ? null : settle(NDB.add(nonceKey));
  if (plainLen >= LONG_WORK_BYTES) await nextTask();
  const t = now();
  let entry: RecvData | null = null;
  let unreadable: unknown = null;
  try {
    const plain = padded.subarray(0, plainLen);
    entry = pk.type === 'text'
      ? { text: new TextDecoder().decode(plain), seq: pk.seq, t, pq: mixed }
      : { type: 'file', meta: readFile(plain), seq: pk.seq, t };
  } catch (e) {
    unreadable = e;
  } finally {
    release(padded);
  }
  const l = await logged;
  if (l && !l.ok) {
    wipe(nextCK);
    throw l.error;
  }
  // Another decryption of this conversation cannot have run meanwhile (the
  // lock), but the conversation may have ended while we awaited.
  if (isEnded(c) || c.recvChainKey !== startKey || c.recvSeq !== startSeq) {
    wipe(nextCK);
    return 'skipped';
  }

  wipe(c.recvChainKey);
  c.recvChainKey = nextCK;
  c.recvSeq = pk.seq + 1;
  notePassed(c, restart ? 0 : startSeq, pk.seq, restart, !!kem);
  if (restart) startAgain(c);
  if (pk.kemPub) c.peerMLKEM = pk.kemPub;
  if (kem) {
    c.kemCnt++;
    dropOlderKeys(c, kem.used);
  }
  c.tagsCnt++;

  try {
    if (!entry) throw unreadable;
    addMsg(c, 'recv', entry);
  } finally {
    // Also for an unreadable file record: the chain and the counters moved.
    ui.updateAudit(c);
  }
  return 'shown';
}

function dropOlderKeys(c: Conversation, used: KemKeyPair): void {
  const i = c.ratchetKeys.indexOf(used);
  if (i <= 0) return; // the identity key, or already the oldest kept
  for (const kp of c.ratchetKeys.splice(0, i)) wipe(kp.secretKey);
}

// ---- the paste panel --------------------------------------------------------

// A packet pasted by hand, in the conversation's decryption order: null
// when it was read or already handled, else the text of its failure (for
// the paste panel, not the timeline).
export async function decrypt(c: Conversation, packetText: string): Promise<string | null> {
  let pkt: unknown;
  try {
    pkt = JSON.parse(packetText);
  } catch {
    return NOT_JSON;
  }
  try {
    await decryptPacket(c, pkt as Packet);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// Part of the message-input recognition: a text that is a whole packet.
export function looksLikePacket(text: string): boolean {
  if (!text.startsWith('{')) return false;
  try {
    const o = JSON.parse(text);
    return !!o && typeof o === 'object' && !!o.v && !!o.iv && !!o.ct && o.seq !== undefined;
  } catch {
    return false;
  }
}
