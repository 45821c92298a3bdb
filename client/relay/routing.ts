// Conversation packets both ways. Out: to the conversation's room, with its
// ledger entry. In: find the conversation by the room id the record names,
// hand the packet to the ratchet (whose queue keeps each conversation's
// packets in arrival order), and keep packets for rooms pre-joined for an
// incoming request until their conversation exists.
//
// A record is never handed to a conversation whose room it does not name:
// anyone in the lobby can send records, and a packet in the wrong
// conversation could only fail there, with an error line and the cost of
// its chain steps. A room neither a conversation's nor pre-joined delivers
// nothing.
import { core, env, view, type Conversation, type Packet } from './port';
import { relayWant } from './lifecycle';
import type { Relayed } from '../base/records';
import { isObj, relaySend } from './protocol';
import { addLedgerEntry, fetchStats } from './ledger';
import { ReplayError } from '../base/errors';
import { PACKET_VERSION } from '../base/records';

export const EARLY_PER_ROOM = 20;
// Every valid connection request makes this client pre-join one more room,
// and anyone in the lobby can send requests from fresh keys: the rooms
// awaited are few, the one pre-joined first making room, and their buffered
// records go with them. All buffered records together hold at most
// EARLY_BYTES_MAX characters of frame text (two 10 MiB files); a record that
// does not fit is dropped. A dropped record loses little: the relay replays
// its store when the conversation joins.
export const PREJOINED_MAX = 8;
export const EARLY_BYTES_MAX = 64 * 1024 * 1024;

type Rec = Record<string, unknown>;

interface Early {
  records: Rec[];
  bytes: number;
}

export const earlyPacketBuffer = new Map<string, Early>();
let earlyBytes = 0;
const prejoined = new Set<string>();

const roomOf = (r: Rec): string => (typeof r.chatHash === 'string' ? r.chatHash.replace('…', '') : '');

// Either id starts with the first 8 characters of the other.
const sameRoom = (a: string, b: string): boolean => a.startsWith(b.slice(0, 8)) || b.startsWith(a.slice(0, 8));

// Remembers a room pre-joined for a request; false when it already was.
export function notePrejoin(chatId: string): boolean {
  const known = prejoined.delete(chatId);
  prejoined.add(chatId);
  if (prejoined.size > PREJOINED_MAX) forgetPrejoin(prejoined.values().next().value!);
  return !known;
}

export function prejoinedRooms(): string[] {
  return [...prejoined];
}

function forgetPrejoin(chatId: string): void {
  prejoined.delete(chatId);
  for (const id of [...earlyPacketBuffer.keys()]) if (sameRoom(id, chatId)) dropEarly(id);
}

function dropEarly(id: string): Early | undefined {
  const e = earlyPacketBuffer.get(id);
  if (!e) return undefined;
  earlyPacketBuffer.delete(id);
  earlyBytes -= e.bytes;
  return e;
}

export function rebuildPacket(r: Rec): Packet {
  const p = isObj(r.payload) ? r.payload : {};
  return { v: PACKET_VERSION, type: typeof p.type === 'string' ? p.type : 'text', seq: r.seq, ...p } as Packet;
}

// size: the length of the frame's text, what keeping the record costs.
export function routeRelayPacket(r: Rec, size = JSON.stringify(r).length): void {
  const room = roomOf(r);
  if (!room) return;
  const conv = core.convs().find((c) => c.chatId && sameRoom(c.chatId, room));
  if (conv) void queueDecrypt(conv, rebuildPacket(r));
  else if ([...prejoined].some((id) => sameRoom(id, room))) bufferEarlyPacket(room, r, size);
}

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : '';
}

// Never fails: a failure becomes a system line unless it is a relay's
// repeat, a number already passed or a replay.
export async function queueDecrypt(conv: Conversation, pkt: Packet): Promise<void> {
  try {
    await core.decryptPacket(conv, pkt);
  } catch (e) {
    const text = failureText(e);
    const recvSeq = typeof conv.recvSeq === 'number' ? conv.recvSeq : 0;
    const silent = pkt.replayed === true || (typeof pkt.seq === 'number' && pkt.seq < recvSeq) || !text || e instanceof ReplayError;
    if (!silent) core.sysMsg(conv, '⚠️ ' + text);
    return;
  }
  addLedgerEntry({ h: conv.chatId ?? '', s: pkt.seq, b: JSON.stringify(pkt).length, t: env.clock() });
}

// Packets sent while the relay is wanted but its socket is not open wait in
// the outbox, per conversation in order, and go out when it opens again,
// before anything newer of that conversation. At most OUTBOX_MAX packets a
// conversation and OUTBOX_BYTES_MAX characters in all: a packet beyond that
// is left for copying by hand, as one sent with the relay switched off.
export const OUTBOX_MAX = 64;
export const OUTBOX_BYTES_MAX = 32 * 1024 * 1024;

interface Held {
  pkt: Packet;
  chars: number;
}

const outbox = new Map<Conversation, Held[]>();
let outboxBytes = 0;

function relayed(c: Conversation, pkt: Packet, chars: number): boolean {
  if (!relaySend(c, pkt)) return false;
  addLedgerEntry({ h: c.chatId ?? '', s: pkt.seq, b: chars, t: env.clock() });
  void fetchStats();
  return true;
}

// A packet of ours to its room; its ledger entry and the statistics follow
// when the relay took it. chars: the length of the packet's JSON text.
export function sendPacket(c: Conversation, pkt: Packet, chars: number): Relayed {
  const held = outbox.get(c) ?? [];
  if (held.length === 0 && relayed(c, pkt, chars)) return true;
  if (!relayWant || !c.chatId || held.length >= OUTBOX_MAX || outboxBytes + chars > OUTBOX_BYTES_MAX) return false;
  held.push({ pkt, chars });
  outbox.set(c, held);
  outboxBytes += chars;
  return 'pending';
}

// The sent entry of a held packet takes its final mark.
function settleMark(c: Conversation, seq: number, mark: boolean): void {
  const e = c.msgs.find((m) => m.dir === 'sent' && m.data.seq === seq && m.data.relayed === 'pending');
  if (e && e.dir === 'sent') e.data.relayed = mark;
}

// The socket opened and the rooms are joined: the held packets go out in
// order; a conversation that ended meanwhile sends nothing.
export function flushOutbox(): void {
  for (const [c, held] of [...outbox]) {
    const live = core.convs().includes(c);
    while (live && held.length && relayed(c, held[0]!.pkt, held[0]!.chars)) {
      outboxBytes -= held[0]!.chars;
      settleMark(c, held.shift()!.pkt.seq, true);
    }
    if (!live) dropHeld(c, held);
    if (held.length === 0) outbox.delete(c);
    view.timelineChanged(c);
  }
}

function dropHeld(c: Conversation, held: Held[]): void {
  for (const h of held.splice(0)) {
    outboxBytes -= h.chars;
    settleMark(c, h.pkt.seq, false);
  }
}

// Switched off by hand: the held packets stay in their bubbles, for copying.
export function dropOutbox(): void {
  for (const [c, held] of outbox) {
    dropHeld(c, held);
    view.timelineChanged(c);
  }
  outbox.clear();
  outboxBytes = 0;
}

export function bufferEarlyPacket(hash: string, r: Rec, size: number): void {
  const e = earlyPacketBuffer.get(hash) ?? { records: [], bytes: 0 };
  if (e.records.length < EARLY_PER_ROOM && earlyBytes + size <= EARLY_BYTES_MAX) {
    e.records.push(r);
    e.bytes += size;
    earlyBytes += size;
  }
  earlyPacketBuffer.set(hash, e);
}

export function earlyBufferBytes(): number {
  return earlyBytes;
}

export function replayBuffered(conv: Conversation): void {
  if (!conv.chatId) return;
  const key = conv.chatId.slice(0, 16);
  for (const id of [...earlyPacketBuffer.keys()]) {
    if (!sameRoom(id, key)) continue;
    for (const r of dropEarly(id)!.records) {
      if (isObj(r.payload) && !('pType' in r.payload)) void queueDecrypt(conv, rebuildPacket(r));
    }
  }
  for (const id of [...prejoined]) if (sameRoom(id, key)) prejoined.delete(id);
}

export function resetRouting(): void {
  outbox.clear();
  outboxBytes = 0;
  earlyPacketBuffer.clear();
  earlyBytes = 0;
  prejoined.clear();
}
