// The conversation list, each conversation's timeline and the handshake.
// Entries reach a timeline only through this module; the interface draws
// them when told (ui.entryAdded) and never writes them. A conversation is
// created whole by connect from the peer's contact address and this side's
// identity: both sides compute the same ECDH secret, master secret, safety
// numbers, chains and chat identifier without exchanging a message, and pick
// opposite chains by comparing the two public keys. Nothing here is stored; chain keys are
// zeroed when a conversation ends.
import {
  LABEL, chatIdFrom, ecdhImportPub, ecdhShared, h2b, hkdf, safetyNums, wipe, ECDH_PUB_LEN,
} from '../crypto/primitives';
import { myKP, myMLK, myPublicRaw } from '../identity/identity';
import { ui } from '../core-port';
import { emitCoreEvent, onCoreEvent } from '../events';
import { now, platform } from '../platform';
import type { Conversation, RecvData, SentData, TimelineEntry } from '../base/records';
import { dropReceiptKey, receiptKey, setReceiptKey } from './receipts';

export type { Conversation, TimelineEntry, KemKeyPair, SysData } from '../base/records';

export const MAX = 3;
export const BAD_ADDRESS = 'Ongeldig adres. Heb je het volledige adres geplakt?';
export const TOO_MANY = 'Je hebt al 3 gesprekken. Sluit er eerst één.';
export const NO_IDENTITY = 'Geen identiteit geladen. Herlaad de pagina.';
export const KX_ECDH = 'ECDH P-256';
export const KX_HYBRID = 'ECDH P-256 + ML-KEM-768';

export const convs: Conversation[] = [];
export let activeId: number | null = null;

export function setActiveId(id: number | null): void {
  activeId = id;
}

export function getConv(id: number | null | undefined): Conversation | undefined {
  return id == null ? undefined : convs.find((c) => c.id === id);
}

export function activeConv(): Conversation | undefined {
  return getConv(activeId);
}

export function isActiveConv(c: Conversation): boolean {
  return activeId !== null && c.id === activeId;
}

export function newConv(id: number, name: string): Conversation {
  return {
    id,
    name,
    chatId: null,
    sendChainKey: null,
    sendSeq: 0,
    recvChainKey: null,
    recvSeq: 0,
    get chainKey() {
      return this.sendChainKey;
    },
    safetyNums: [],
    msgs: [],
    connected: false,
    tagsCnt: 0,
    repCnt: 0,
    kemCnt: 0,
    kxType: '—',
    peerMLKEM: null,
    myRatchetKEM: null,
    ratchetKeys: [],
    destructTimer: 0,
    start: null,
    sendMixed: false,
  };
}

// A conversation's timeline is written only here; the interface is told of
// each new entry and draws it.
export function addMsg(c: Conversation, dir: 'sent', data: SentData): void;
export function addMsg(c: Conversation, dir: 'recv', data: RecvData): void;
export function addMsg(c: Conversation, dir: 'sent' | 'recv', data: SentData | RecvData): void {
  const entry = { dir, data, t: data.t || now() } as TimelineEntry;
  c.msgs.push(entry);
  ui.entryAdded(c, entry);
}

// A warning that repeats the line just above it (forged packets can come by
// the thousand) counts up on that line instead of adding one.
export function sysMsg(c: Conversation, text: string): void {
  const last = c.msgs.at(-1);
  if (last?.dir === 'sys' && last.data.text === text && text.startsWith('⚠️')) {
    last.data.count = (last.data.count ?? 1) + 1;
    last.t = now();
    ui.entryChanged(c, last);
    return;
  }
  const entry: TimelineEntry = { dir: 'sys', data: { text }, t: now() };
  c.msgs.push(entry);
  ui.entryAdded(c, entry);
}

// An expired entry leaves the timeline (and the list's preview with it).
export function dropEntry(c: Conversation, entry: TimelineEntry): void {
  const i = c.msgs.indexOf(entry);
  if (i < 0) return;
  c.msgs.splice(i, 1);
  ui.renderList();
}

export function setDestructTimer(c: Conversation, minutes: number): void {
  c.destructTimer = minutes;
}

const ended = new WeakSet<Conversation>();

// True once endConv has run: an encryption or decryption still in flight
// must then not put a new chain key into the record, where nothing would
// ever wipe it.
export function isEnded(c: Conversation): boolean {
  return ended.has(c);
}

// Zeroes the chain keys (and the ratchet secret key) and drops the
// conversation; the caller decides which screen comes next.
export function endConv(c: Conversation): void {
  ended.add(c);
  wipe(c.sendChainKey, c.recvChainKey, c.myRatchetKEM?.secretKey, c.start?.sendChainKey, c.start?.recvChainKey);
  for (const kp of c.ratchetKeys) wipe(kp.secretKey);
  c.sendChainKey = c.recvChainKey = null;
  c.start = null;
  c.myRatchetKEM = null;
  c.ratchetKeys = [];
  const i = convs.indexOf(c);
  if (i >= 0) convs.splice(i, 1);
  if (activeId === c.id) activeId = null;
  dropReceiptKey(c);
  emitCoreEvent('conversationEnded', c);
}

export function endAllConvs(): void {
  for (const c of [...convs]) endConv(c);
  activeId = null;
}

// Conversations belong to the identity they were made with.
onCoreEvent('identityReplaced', endAllConvs);

// The parsed contact address: an object with at least "ecdh", or the bare
// key text.
interface Address {
  record: Record<string, unknown>;
  ecdh: Uint8Array;
}

function readAddress(text: string): Address {
  let record: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(text);
    record = parsed && typeof parsed === 'object' && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>)
      : { ecdh: text };
  } catch {
    record = { ecdh: text };
  }
  const hex = 'ecdh' in record ? record.ecdh : text;
  const raw = typeof hex === 'string' ? h2b(hex.replace(/\s+/g, '')) : null;
  if (!raw || raw.length !== ECDH_PUB_LEN) throw new Error(BAD_ADDRESS);
  return { record, ecdh: raw };
}

// Initiator is the side whose key is smaller at the first differing byte;
// equal keys (one's own address) make this side the responder.
export function isInitiator(mine: Uint8Array, theirs: Uint8Array): boolean {
  for (let i = 0; i < mine.length && i < theirs.length; i++) {
    if (mine[i] !== theirs[i]) return mine[i] < theirs[i];
  }
  return false;
}

function nonEmpty(v: unknown): v is string {
  return typeof v === 'string' && v.length > 0;
}

// The chat identifier a conversation with the owner of this raw public key
// gets, without making the conversation; every secret on the way is wiped.
export async function chatIdForPeer(peerRaw: Uint8Array): Promise<string> {
  if (!myKP) throw new Error(NO_IDENTITY);
  let shared: Uint8Array | null = null;
  let master: Uint8Array | null = null;
  let chatKey: Uint8Array | null = null;
  try {
    shared = await ecdhShared(myKP.privateKey, await ecdhImportPub(peerRaw));
    master = await hkdf(shared, LABEL.master);
    chatKey = await hkdf(master, LABEL.chatKey);
    return await chatIdFrom(chatKey);
  } finally {
    wipe(shared, master, chatKey);
  }
}

// Makes a conversation from the peer's contact address and the name typed
// for it (the address's nick when none was typed), both as typed: blanks
// around them do not count. Fails with the text the connect form shows.
export async function connect(addressText: string, nameTyped: string): Promise<Conversation> {
  const address = addressText.trim();
  const nameText = nameTyped.trim();
  let shared: Uint8Array | null = null;
  let master: Uint8Array | null = null;
  let chatKey: Uint8Array | null = null;
  let chainA: Uint8Array | null = null;
  let chainB: Uint8Array | null = null;
  let added = false;
  try {
    if (convs.length >= MAX) throw new Error(TOO_MANY);
    const { record, ecdh } = readAddress(address);
    const peer = await ecdhImportPub(ecdh);
    const mine = myPublicRaw();
    if (!myKP || !mine) throw new Error(NO_IDENTITY);
    shared = await ecdhShared(myKP.privateKey, peer);
    master = await hkdf(shared, LABEL.master);
    const nums = await safetyNums(master);
    const initiator = isInitiator(mine, ecdh);
    chainA = await hkdf(master, LABEL.chainA);
    chainB = await hkdf(master, LABEL.chainB);
    chatKey = await hkdf(master, LABEL.chatKey);
    const chatId = await chatIdFrom(chatKey);
    const receipts = await receiptKey(master);
    // Checked again, with no wait from here to the push: an accepted request
    // may have run its own handshake while this one was deriving.
    if (convs.length >= MAX) throw new Error(TOO_MANY);

    const name = nameText || (nonEmpty(record.nick) ? record.nick : 'Amice ' + (convs.length + 1));
    // The id is the local key (list rows, decryption queues): two handshakes
    // ending in one millisecond must not share it.
    let id = platform.clock();
    while (getConv(id)) id++;
    const c = newConv(id, name);
    c.sendChainKey = initiator ? chainA : chainB;
    c.recvChainKey = initiator ? chainB : chainA;
    chainA = chainB = null; // owned by the conversation now
    c.safetyNums = nums;
    c.connected = true;
    c.kxType = myMLK && nonEmpty(record.mlkem) ? KX_HYBRID : KX_ECDH;
    if (nonEmpty(record.mlkem)) c.peerMLKEM = record.mlkem;
    c.start = { sendChainKey: c.sendChainKey.slice(), recvChainKey: c.recvChainKey.slice(), peerMLKEM: c.peerMLKEM };
    c.chatId = chatId;
    setReceiptKey(c, receipts);
    convs.push(c);
    added = true;

    sysMsg(c, `🎉 Verbonden met ${c.name}! Versleuteld via ${c.kxType}.`);
    sysMsg(c, '💡 Tip: Bel even en vergelijk de veiligheidsnummers (knop rechtsboven) voor 100% zekerheid.');
    emitCoreEvent('conversationAdded', c, record);
    return c;
  } catch (e) {
    if (!added) wipe(chainA, chainB);
    throw e;
  } finally {
    wipe(shared, master, chatKey);
  }
}

// Tests: an empty list (a restart).
export function resetConvs(): void {
  endAllConvs();
}
