// Read receipts: a peer of ours tells us how far it has read, and we show
// "✓✓" on our bubbles up to there. A receipt is a record in the
// conversation's room, {"pType":"receipt","upTo":seq,"tag":hex}; a client
// without receipts drops every payload with a "pType" in a conversation room,
// so the two still talk.
//
// Promises kept here:
// - only the two ends of the conversation can make a receipt: the tag is an
//   HMAC-SHA-256 under a key derived from the conversation's master secret
//   (its own label), over the chat id, upTo and the iv of the packet at upTo.
//   The iv is random per packet and never sent in the receipt, so a receipt
//   kept by the relay from an earlier conversation of the same two
//   identities (whose numbers start at 0 again) fits none of our packets;
// - a forged, misplaced or stale receipt changes nothing;
// - the key lives as long as the conversation and is dropped when it ends.
import { LABEL, b2h, h2b, hkdf, hmacKey, hmacSign, hmacVerify, utf8 } from '../crypto/primitives';
import { RECEIPT_TYPE, type Conversation, type SentData } from '../base/records';
import { packetIv } from '../base/packet-text';
const TAG_HEX = 64;

const keys = new WeakMap<Conversation, CryptoKey>();
const read = new WeakSet<SentData>();

// Made by the handshake while it holds the master secret (not wiped here).
export async function receiptKey(master: Uint8Array): Promise<CryptoKey> {
  return hmacKey(await hkdf(master, LABEL.receipt));
}

export function setReceiptKey(c: Conversation, key: CryptoKey): void {
  keys.set(c, key);
}

export function dropReceiptKey(c: Conversation): void {
  keys.delete(c);
}

function tagInput(chatId: string, upTo: number, iv: string): Uint8Array {
  return utf8(`${chatId}:${upTo}:${iv.toLowerCase()}`);
}

// The payload confirming everything up to the packet (upTo, iv) read from
// the peer; null when the conversation has no key.
export async function receiptFor(c: Conversation, upTo: number, iv: string): Promise<Record<string, unknown> | null> {
  const key = keys.get(c);
  if (!key || !c.chatId) return null;
  const tag = await hmacSign(key, tagInput(c.chatId, upTo, iv));
  return { pType: RECEIPT_TYPE, upTo, tag: b2h(tag) };
}

// The newest own entry with this number that the relay took: receipts
// answer only what went through it.
function sentEntry(c: Conversation, seq: number): number {
  for (let i = c.msgs.length - 1; i >= 0; i--) {
    const m = c.msgs[i];
    if (m.dir === 'sent' && m.data.seq === seq && m.data.relayed === true) return i;
  }
  return -1;
}

// Marks our bubbles read up to the receipt's packet; true when a mark
// changed. Checked in full before anything is marked.
export async function takeReceipt(c: Conversation, payload: Record<string, unknown>): Promise<boolean> {
  const { upTo, tag } = payload;
  const key = keys.get(c);
  if (!key || !c.chatId || payload.pType !== RECEIPT_TYPE) return false;
  if (typeof upTo !== 'number' || !Number.isSafeInteger(upTo) || upTo < 0) return false;
  if (typeof tag !== 'string' || tag.length !== TAG_HEX) return false;
  const tagBytes = h2b(tag);
  const at = sentEntry(c, upTo);
  if (!tagBytes || tagBytes.length !== TAG_HEX / 2 || at < 0) return false;
  const entry = c.msgs[at];
  const iv = entry.dir === 'sent' ? packetIv(entry.data.pkt) : null;
  if (!iv || !(await hmacVerify(key, tagBytes, tagInput(c.chatId, upTo, iv)))) return false;
  let changed = false;
  for (const m of c.msgs.slice(0, at + 1)) {
    if (m.dir !== 'sent' || m.data.relayed !== true || read.has(m.data)) continue;
    read.add(m.data);
    changed = true;
  }
  return changed;
}

// The peer confirmed it has read this bubble.
export function isRead(d: SentData): boolean {
  return read.has(d);
}
