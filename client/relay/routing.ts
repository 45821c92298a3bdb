// Conversation packets both ways. Out: to the conversation's room, held in
// the outbox until the relay vouched for them. In: find the conversation by
// the room id the record names, hand the packet to the ratchet (whose queue
// keeps each conversation's packets in arrival order), and hand packets for
// rooms pre-joined for an incoming request to the early buffer until their
// conversation exists.
//
// A record is never handed to a conversation whose room it does not name:
// anyone in the lobby can send records, and a packet in the wrong
// conversation could only fail there, with an error line and the cost of
// its chain steps. A room neither a conversation's nor pre-joined delivers
// nothing.
import type { Conversation, Packet, RelayPorts } from './outside';
import type { Socket } from './socket';
import type { Relayed } from '../base/records';
import { isObj, type Rec } from '../base/guards';
import { PRESENCE_ROOM, roomOf, type Protocol } from './protocol';
import type { Receipts } from './receipts';
import type { EarlyBuffer } from './early';
import { ReplayError } from '../base/errors';
import { PACKET_VERSION } from '../base/records';
import { packetChars } from '../base/packet-text';

// What routing tells the rest of the client: a packet of ours the relay
// took or one read from a room (with the length of its JSON text), and that
// the relay vouched for packets (its counters moved).
export interface RoutingEvents {
  logged(c: Conversation, seq: number, chars: number): void;
  vouched(): void;
}

export function rebuildPacket(r: Rec): Packet {
  const p = isObj(r.payload) ? r.payload : {};
  return { v: PACKET_VERSION, type: typeof p.type === 'string' ? p.type : 'text', seq: r.seq, ...p } as Packet;
}

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : '';
}

// Every packet of ours waits in the outbox, per conversation in order,
// until the relay's answer to a later join vouches for it (see joinAnswered)
// or the relay hands it back as its own echo: a socket can look open while
// nothing gets through, and the packet must then go again on the next one. Packets
// sent while the relay is wanted but its socket is not open go out when it
// opens, before anything newer of that conversation. At most OUTBOX_MAX
// packets a conversation and OUTBOX_BYTES_MAX characters in all: a packet
// beyond that is left for copying by hand, as one sent with the relay
// switched off. A packet the relay refused (it says so, not which one) goes
// again RESEND_MS later, at most MAX_SENDS times in all.
export const OUTBOX_MAX = 64;
export const OUTBOX_BYTES_MAX = 32 * 1024 * 1024;
export const RESEND_MS = 2000;
export const MAX_SENDS = 5;

const noop = (): void => {};

interface Held {
  pkt: Packet;
  chars: number;
  socket: number; // the socket it last went out on, -1 before
  mark: number; // packets sent on that socket up to and with it
  sends: number;
}

// One client's outbox, and the way in for packets from its rooms.
export function createRouting(ports: RelayPorts, relaySocket: Socket, protocol: Protocol, receipts: Receipts, early: EarlyBuffer) {
  const { core, env, view } = ports;
  const { currentSocket, isWanted } = relaySocket;
  const { convOfRoom, packetsSent, relayJoin, relaySend } = protocol;
  const { noteRead } = receipts;
  const { awaited, bufferEarlyPacket, takeEarly } = early;
  const outbox = new Map<Conversation, Held[]>();
  let outboxBytes = 0;
  let askQueued = false;
  let resendTimer: unknown = null;
  let events: RoutingEvents = { logged: noop, vouched: noop };

  function setRoutingEvents(e: RoutingEvents): void {
    events = e;
  }

  // size: the length of the frame's text, what keeping the record costs.
  function routeRelayPacket(r: Rec, size = JSON.stringify(r).length): void {
    const room = roomOf(r);
    if (!room) return;
    const conv = convOfRoom(room);
    if (conv && ownEcho(conv, r)) return;
    if (conv) void queueDecrypt(conv, rebuildPacket(r));
    else if (awaited(room)) bufferEarlyPacket(room, r, size);
  }

  // Never fails: a failure becomes a system line unless it is a relay's
  // repeat, a number already passed or a replay.
  async function queueDecrypt(conv: Conversation, pkt: Packet): Promise<void> {
    try {
      if ((await core.decryptPacket(conv, pkt)) === 'shown') noteRead(conv, pkt);
    } catch (e) {
      const text = failureText(e);
      const recvSeq = typeof conv.recvSeq === 'number' ? conv.recvSeq : 0;
      const silent = pkt.replayed === true || (typeof pkt.seq === 'number' && pkt.seq < recvSeq) || !text || e instanceof ReplayError;
      if (!silent) core.sysMsg(conv, '⚠️ ' + text);
      return;
    }
    events.logged(conv, pkt.seq, packetChars(pkt));
  }

  // A packet of ours to its room; it is marked taken, and logged, once the
  // relay vouched for it. chars: the length of its JSON text.
  function sendPacket(c: Conversation, pkt: Packet, chars: number): Relayed {
    const held = outbox.get(c) ?? [];
    if (!isWanted() || !c.chatId || held.length >= OUTBOX_MAX || outboxBytes + chars > OUTBOX_BYTES_MAX) return false;
    held.push({ pkt, chars, socket: -1, mark: 0, sends: 0 });
    outbox.set(c, held);
    outboxBytes += chars;
    sendHeld(c, held);
    return 'pending';
  }

  // What has not gone out on the current socket goes, in order; then one join
  // of the lobby for the whole burst asks the relay to vouch for it.
  function sendHeld(c: Conversation, held: Held[]): void {
    let any = false;
    for (const h of held) {
      if (h.socket === currentSocket()) continue;
      if (!relaySend(c, h.pkt)) break;
      h.socket = currentSocket();
      h.mark = packetsSent();
      h.sends++;
      any = true;
    }
    if (any && !askQueued) {
      askQueued = true;
      queueMicrotask(() => {
        askQueued = false;
        relayJoin(PRESENCE_ROOM);
      });
    }
  }

  // The sent entry of a held packet takes its final mark.
  function settleMark(c: Conversation, seq: number, mark: boolean): void {
    for (let i = c.msgs.length - 1; i >= 0; i--) {
      const e = c.msgs[i];
      if (e.dir === 'sent' && e.data.seq === seq && e.data.relayed === 'pending') {
        e.data.relayed = mark;
        return;
      }
    }
  }

  function taken(c: Conversation, held: Held[], h: Held): void {
    held.splice(held.indexOf(h), 1);
    outboxBytes -= h.chars;
    settleMark(c, h.pkt.seq, true);
    events.logged(c, h.pkt.seq, h.chars);
  }

  function settled(c: Conversation, held: Held[]): void {
    if (held.length === 0) outbox.delete(c);
    view.timelineChanged(c);
  }

  // The relay vouched for the packets sent on this socket up to `packets`.
  function confirmSent(socket: number, packets: number): void {
    let any = false;
    for (const [c, held] of [...outbox]) {
      const done = held.filter((h) => h.socket === socket && h.mark <= packets);
      for (const h of done) taken(c, held, h);
      if (done.length) settled(c, held);
      any ||= done.length > 0;
    }
    if (any) events.vouched();
  }

  // A packet the relay sent back to us: our own, held, is taken.
  function ownEcho(c: Conversation, r: Rec): boolean {
    const held = outbox.get(c);
    const p = isObj(r.payload) ? r.payload : null;
    const h = p && held?.find((x) => x.socket >= 0 && x.pkt.seq === r.seq && x.pkt.iv === p.iv && x.pkt.ct === p.ct);
    if (!h) return false;
    taken(c, held!, h);
    settled(c, held!);
    events.vouched();
    return true;
  }

  // The relay refused something it does not name: whatever it has not
  // vouched for goes again a little later, or, sent often enough, is left
  // for copying by hand.
  function sentRefused(): void {
    for (const [c, held] of [...outbox]) {
      let dropped = false;
      for (const h of [...held]) {
        if (h.socket < 0) continue;
        h.socket = -1;
        if (h.sends < MAX_SENDS) continue;
        held.splice(held.indexOf(h), 1);
        outboxBytes -= h.chars;
        settleMark(c, h.pkt.seq, false);
        dropped = true;
      }
      if (dropped) settled(c, held);
    }
    if (resendTimer === null) resendTimer = env.setTimeout(resend, RESEND_MS);
  }

  function resend(): void {
    resendTimer = null;
    flushOutbox();
  }

  // The socket opened and the rooms are joined: the held packets go out in
  // order; a conversation that ended meanwhile sends nothing.
  function flushOutbox(): void {
    for (const [c, held] of [...outbox]) {
      if (core.convs().includes(c)) {
        sendHeld(c, held);
        continue;
      }
      dropHeld(c, held);
      settled(c, held);
    }
  }

  function dropHeld(c: Conversation, held: Held[]): void {
    for (const h of held.splice(0)) {
      outboxBytes -= h.chars;
      settleMark(c, h.pkt.seq, false);
    }
  }

  // Switched off by hand: the held packets stay in their bubbles, for copying.
  function dropOutbox(): void {
    for (const [c, held] of outbox) {
      dropHeld(c, held);
      view.timelineChanged(c);
    }
    outbox.clear();
    outboxBytes = 0;
  }

  // A conversation just made: the packets its room sent before it existed.
  function replayBuffered(conv: Conversation): void {
    if (!conv.chatId) return;
    for (const r of takeEarly(conv.chatId.slice(0, 16))) {
      if (isObj(r.payload) && !('pType' in r.payload)) void queueDecrypt(conv, rebuildPacket(r));
    }
  }

  return {
    setRoutingEvents,
    routeRelayPacket,
    queueDecrypt,
    sendPacket,
    confirmSent,
    sentRefused,
    flushOutbox,
    dropOutbox,
    replayBuffered,
  };
}

export type Routing = ReturnType<typeof createRouting>;
