// Conversation packets from the relay: find the conversation by room id,
// decrypt one packet at a time per conversation in arrival order, and keep
// packets that arrive before their conversation exists.
//
// Rooms pre-joined for an incoming request belong to a conversation that
// does not exist yet: their packets are kept for it rather than handed to
// whichever conversation happens to be connected, where they could only fail
// and show an error line in the wrong timeline.
import { core, env, type Conversation, type Packet } from './port';
import { isObj } from './protocol';
import { addLedgerEntry } from './ledger';

export const EARLY_PER_ROOM = 20;
// Every valid connection request makes this client pre-join one more room,
// and anyone in the lobby can send requests from fresh keys: the rooms
// awaited and the rooms buffered are capped, the one stored first making
// room. A dropped room loses little: the relay replays its store when the
// conversation joins.
export const EARLY_ROOMS_MAX = 16;
export const PREJOINED_MAX = 16;
export const PACKET_VERSION = 'velocrin-v2';

type Rec = Record<string, unknown>;

export const decryptQueues = new Map<number, Promise<void>>();
export const earlyPacketBuffer = new Map<string, Rec[]>();
const prejoined = new Set<string>();

const roomOf = (r: Rec): string => (typeof r.chatHash === 'string' ? r.chatHash.replace('…', '') : '');

// Either id starts with the first 8 characters of the other.
const sameRoom = (a: string, b: string): boolean => a.startsWith(b.slice(0, 8)) || b.startsWith(a.slice(0, 8));

export function notePrejoin(chatId: string): void {
  prejoined.delete(chatId);
  prejoined.add(chatId);
  if (prejoined.size > PREJOINED_MAX) prejoined.delete(prejoined.values().next().value!);
}

export function rebuildPacket(r: Rec): Packet {
  const p = isObj(r.payload) ? r.payload : {};
  return { v: PACKET_VERSION, type: typeof p.type === 'string' ? p.type : 'text', seq: r.seq, ...p } as Packet;
}

export function routeRelayPacket(r: Rec): void {
  const room = roomOf(r);
  const convs = core.convs();
  let conv: Conversation | undefined;
  if (room) conv = convs.find((c) => c.chatId && sameRoom(c.chatId, room));
  const awaited = room !== '' && [...prejoined].some((id) => sameRoom(id, room));
  if (!conv && !awaited) conv = convs.find((c) => c.chatId && c.connected);
  if (!conv) {
    if (room) bufferEarlyPacket(room, r);
    return;
  }
  void queueDecrypt(conv, rebuildPacket(r));
}

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : '';
}

// Runs job after every job already queued for c, whether those succeeded or
// not; the pasted-packet path of the core queues here as well.
export function enqueueDecrypt(c: Conversation, job: () => Promise<void>): Promise<void> {
  const last = decryptQueues.get(c.id) ?? Promise.resolve();
  const next = last.then(job).catch(() => {});
  decryptQueues.set(c.id, next);
  void next.then(() => {
    if (decryptQueues.get(c.id) === next) decryptQueues.delete(c.id);
  });
  return next;
}

export function queueDecrypt(conv: Conversation, pkt: Packet): Promise<void> {
  return enqueueDecrypt(conv, async () => {
    try {
      await core.decryptPacket(conv, pkt);
    } catch (e) {
      const text = failureText(e);
      const recvSeq = typeof conv.recvSeq === 'number' ? conv.recvSeq : 0;
      const silent = pkt.replayed === true || (typeof pkt.seq === 'number' && pkt.seq < recvSeq) || !text || text.includes('al gelezen');
      if (!silent) core.sysMsg(conv, '⚠️ ' + text);
      return;
    }
    addLedgerEntry({ h: conv.chatId ?? '', s: pkt.seq, b: JSON.stringify(pkt).length, t: env.clock() });
  });
}

export function bufferEarlyPacket(hash: string, r: Rec): void {
  const list = earlyPacketBuffer.get(hash) ?? [];
  if (list.length < EARLY_PER_ROOM) list.push(r);
  earlyPacketBuffer.set(hash, list);
  if (earlyPacketBuffer.size > EARLY_ROOMS_MAX) earlyPacketBuffer.delete(earlyPacketBuffer.keys().next().value!);
}

export function replayBuffered(conv: Conversation): void {
  if (!conv.chatId) return;
  const key = conv.chatId.slice(0, 16);
  for (const [id, list] of [...earlyPacketBuffer]) {
    const bare = id.replace('…', '');
    if (!(key.startsWith(bare.slice(0, 8)) || bare.startsWith(key.slice(0, 8)))) continue;
    earlyPacketBuffer.delete(id);
    for (const r of list) {
      if (isObj(r.payload) && !('pType' in r.payload)) void queueDecrypt(conv, rebuildPacket(r));
    }
  }
  for (const id of [...prejoined]) if (sameRoom(id, key)) prejoined.delete(id);
}

export function resetRouting(): void {
  decryptQueues.clear();
  earlyPacketBuffer.clear();
  prejoined.clear();
}
