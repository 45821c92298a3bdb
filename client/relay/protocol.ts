// The records sent to the relay (joins, conversation packets) and the
// checks that records from it are read with.
import { core, type Conversation, type Packet } from './port';
import { currentSocket, relayOn, renewSocket, socketOpen, socketSend } from './lifecycle';

export const PRESENCE_ROOM = '__presence__';

type Rec = Record<string, unknown>;

export const isObj = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
export const nonEmpty = (v: unknown): boolean => typeof v === 'string' && v !== '';

// The relay keeps a socket in every room it joined until the socket closes
// and refuses joins past its limit (32 rooms). Conversations, the lobby and
// the pending pre-joins need at most 12; rooms of ended conversations and of
// old requests pile up on a long-lived socket, so past ROOM_BUDGET a fresh
// socket takes over and joins only what is still needed.
export const ROOM_BUDGET = 24;
let rooms = { socket: -1, joined: new Set<string>() };

function join(room: string): void {
  if (rooms.socket !== currentSocket()) rooms = { socket: currentSocket(), joined: new Set() };
  if (!rooms.joined.has(room) && rooms.joined.size >= ROOM_BUDGET) {
    renewSocket();
    return;
  }
  if (socketSend({ type: 'join', chatHash: room, nick: core.myNick() })) rooms.joined.add(room);
}

export function relayJoin(room: string): void {
  if (!relayOn || !socketOpen()) return;
  join(room);
}

// The pre-join of an incoming request goes out whenever the socket is open.
export function joinWhenOpen(room: string): void {
  if (!socketOpen()) return;
  join(room);
}

// The packet without "v" and "seq"; absent re-key fields are left out.
export function packetPayload(pkt: Packet): Rec {
  const p: Rec = { iv: pkt.iv, ct: pkt.ct, type: pkt.type };
  if (typeof pkt.kemCt === 'string' && pkt.kemCt) p.kemCt = pkt.kemCt;
  if (typeof pkt.kemPub === 'string' && pkt.kemPub) p.kemPub = pkt.kemPub;
  return p;
}

export function relaySend(c: Conversation, pkt: Packet): boolean {
  if (!relayOn || !c.chatId || !socketOpen()) return false;
  return socketSend({ type: 'packet', chatHash: c.chatId, seq: pkt.seq, payload: packetPayload(pkt) });
}
