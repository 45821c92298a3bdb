// The rooms pre-joined for incoming requests, and the records their rooms
// sent before the conversation exists (its peer starts sending as soon as
// it connected; this side may still be reading the address).
import type { Rec } from '../base/guards';
import { sameRoom } from './protocol';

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

interface Held {
  records: Rec[];
  bytes: number;
}

// One client's pre-joined rooms and their buffered records.
export function createEarly() {
  const earlyPacketBuffer = new Map<string, Held>();
  let earlyBytes = 0;
  const prejoined = new Set<string>();

  // Remembers a room pre-joined for a request; false when it already was.
  function notePrejoin(chatId: string): boolean {
    const known = prejoined.delete(chatId);
    prejoined.add(chatId);
    if (prejoined.size > PREJOINED_MAX) forgetPrejoin(prejoined.values().next().value!);
    return !known;
  }

  function prejoinedRooms(): string[] {
    return [...prejoined];
  }

  function forgetPrejoin(chatId: string): void {
    prejoined.delete(chatId);
    for (const id of [...earlyPacketBuffer.keys()]) if (sameRoom(id, chatId)) dropEarly(id);
  }

  function dropEarly(id: string): Held | undefined {
    const e = earlyPacketBuffer.get(id);
    if (!e) return undefined;
    earlyPacketBuffer.delete(id);
    earlyBytes -= e.bytes;
    return e;
  }

  // Whether a room is one pre-joined and awaited.
  function awaited(room: string): boolean {
    return [...prejoined].some((id) => sameRoom(id, room));
  }

  function bufferEarlyPacket(hash: string, r: Rec, size: number): void {
    const e = earlyPacketBuffer.get(hash) ?? { records: [], bytes: 0 };
    if (e.records.length < EARLY_PER_ROOM && earlyBytes + size <= EARLY_BYTES_MAX) {
      e.records.push(r);
      e.bytes += size;
      earlyBytes += size;
    }
    earlyPacketBuffer.set(hash, e);
  }

  function earlyBufferBytes(): number {
    return earlyBytes;
  }

  // The records buffered for the room, which is awaited no more.
  function takeEarly(key: string): Rec[] {
    const out: Rec[] = [];
    for (const id of [...earlyPacketBuffer.keys()]) if (sameRoom(id, key)) out.push(...dropEarly(id)!.records);
    for (const id of [...prejoined]) if (sameRoom(id, key)) prejoined.delete(id);
    return out;
  }

  return {
    earlyPacketBuffer,
    notePrejoin,
    prejoinedRooms,
    awaited,
    bufferEarlyPacket,
    earlyBufferBytes,
    takeEarly,
  };
}

export type EarlyBuffer = ReturnType<typeof createEarly>;
