// The records sent to the relay (joins, conversation packets) and the
// checks that records from it are read with.
import type { Conversation, Packet, RelayPorts } from './outside';
import type { Rec } from '../base/guards';
import { joinedJson } from '../base/packet-text';
import type { Socket } from './socket';

export const PRESENCE_ROOM = '__presence__';

export const nonEmpty = (v: unknown): boolean => typeof v === 'string' && v !== '';

// A received room id names a room when either starts with the first 8
// characters of the other (the relay may shorten ids, with or without "…").
export const sameRoom = (a: string, b: string): boolean => a.startsWith(b.slice(0, 8)) || b.startsWith(a.slice(0, 8));

// The room a record names in "chatHash", without the "…" of a shortened id;
// '' when it names none.
export const roomOf = (r: Rec): string => (typeof r.chatHash === 'string' ? r.chatHash.replace('…', '') : '');

// The relay keeps a socket in every room it joined until the socket closes
// and refuses joins past its limit (32 rooms). Conversations, the lobby and
// the pending pre-joins need at most 12; rooms of ended conversations and of
// old requests pile up on a long-lived socket, so past ROOM_BUDGET a fresh
// socket takes over and joins only what is still needed.
export const ROOM_BUDGET = 24;

// The packet without "v" and "seq"; absent re-key fields are left out.
export function packetPayload(pkt: Packet): Rec {
  const p: Rec = { iv: pkt.iv, ct: pkt.ct, type: pkt.type };
  if (typeof pkt.kemCt === 'string' && pkt.kemCt) p.kemCt = pkt.kemCt;
  if (typeof pkt.kemPub === 'string' && pkt.kemPub) p.kemPub = pkt.kemPub;
  return p;
}

// The frame of a conversation packet as encrypt makes it (its ct hex).
export function packetFrame(chatId: string, pkt: Packet): string {
  const payload = { ...packetPayload(pkt), ct: '' };
  return joinedJson({ type: 'packet', chatHash: chatId, seq: pkt.seq, payload }, 'ct', pkt.ct);
}

// The answers.
//
// The relay handles one socket's records in order and answers every join
// with a "joined", in the order of the joins. So an answer says the relay
// has handled every packet sent before its join, and that the path still
// works: a socket can look open while nothing gets through. A join left
// unanswered for LIVENESS_MS makes the socket count as down, unless it is
// still sending (a file takes its time) and its unsent bytes keep going
// down. Our relay names the room in "joined"; one that does not answers the
// oldest join waiting.
export const LIVENESS_MS = 6000;

interface Asked {
  socket: number;
  room: string;
  packets: number; // packets sent on the socket before the join
}

// One client's records: its joins and packets, and the answers they wait for.
export function createProtocol(ports: RelayPorts, relaySocket: Socket) {
  const { core, env } = ports;
  const { currentSocket, isOn, renewSocket, socketBuffered, socketDead, socketOpen, socketSend, socketSendText } = relaySocket;
  let rooms = { socket: -1, joined: new Set<string>() };
  let sent = { socket: -1, n: 0 };
  let pending: Asked[] = [];
  let watch: { timer: unknown; buffered: number } | null = null;

  function join(room: string): void {
    if (rooms.socket !== currentSocket()) rooms = { socket: currentSocket(), joined: new Set() };
    if (!rooms.joined.has(room) && rooms.joined.size >= ROOM_BUDGET) {
      renewSocket();
      return;
    }
    if (!socketSend({ type: 'join', chatHash: room, nick: core.myNick() })) return;
    rooms.joined.add(room);
    asked(rooms.socket, room);
  }

  function relayJoin(room: string): void {
    if (!isOn() || !socketOpen()) return;
    join(room);
  }

  // The pre-join of an incoming request goes out whenever the socket is open.
  function joinWhenOpen(room: string): void {
    if (!socketOpen()) return;
    join(room);
  }

  function relaySend(c: Conversation, pkt: Packet): boolean {
    if (!isOn() || !c.chatId || !socketOpen()) return false;
    if (!socketSendText(packetFrame(c.chatId, pkt))) return false;
    if (sent.socket !== currentSocket()) sent = { socket: currentSocket(), n: 0 };
    sent.n++;
    return true;
  }

  // Packets sent on the current socket so far.
  function packetsSent(): number {
    return sent.socket === currentSocket() ? sent.n : 0;
  }

  function asked(socket: number, room: string): void {
    if (pending.length && pending[0]!.socket !== socket) pending = [];
    pending.push({ socket, room, packets: packetsSent() });
    if (!watch) watchAnswer();
  }

  function watchAnswer(): void {
    watch = { timer: env.setTimeout(checkAnswer, LIVENESS_MS), buffered: socketBuffered() };
  }

  function stopWatch(): void {
    if (watch) env.clearTimeout(watch.timer);
    watch = null;
  }

  function checkAnswer(): void {
    const before = watch?.buffered ?? 0;
    watch = null;
    if (!pending.length || pending[0]!.socket !== currentSocket()) {
      pending = [];
      return;
    }
    const now = socketBuffered();
    if (now > 0 && now < before) return watchAnswer();
    pending = [];
    socketDead();
  }

  // A "joined" (of `room`, or of no named room: ''): the packets it vouches
  // for, sent on the current socket before that join, or null when no join of
  // ours was waiting for it. Joins before it are answered in order, so they
  // will not be any more.
  function joinAnswered(room: string): { socket: number; packets: number } | null {
    const i = room ? pending.findIndex((a) => a.room === room || sameRoom(a.room, room)) : 0;
    if (i < 0 || !pending.length) return null;
    const a = pending.splice(0, i + 1)[i]!;
    stopWatch();
    if (pending.length) watchAnswer();
    return a.socket === currentSocket() ? a : null;
  }

  // The conversation of a named room (not ''), if any.
  function convOfRoom(room: string): Conversation | undefined {
    return core.convs().find((c) => c.chatId && sameRoom(c.chatId, room));
  }

  // The relay refused a record without saying which: the answers still due no
  // longer line up with our joins.
  function answersLost(): void {
    pending = [];
    stopWatch();
  }

  return {
    relayJoin,
    joinWhenOpen,
    relaySend,
    packetsSent,
    joinAnswered,
    convOfRoom,
    answersLost,
  };
}

export type Protocol = ReturnType<typeof createProtocol>;
