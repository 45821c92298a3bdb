// Read receipts over the relay: after a burst of packets read from a
// conversation's room, one receipt for the last of them goes back into the
// room; a receipt coming from a room is handed to its conversation, which
// checks it. Only packets that came through the relay and were read now
// count: a repeat, or a packet pasted by hand, sends nothing.
import type { Conversation, Packet, RelayPorts } from './outside';
import type { Socket } from './socket';
import { PRESENCE_ROOM, roomOf, type Protocol } from './protocol';

export const RECEIPT_DELAY_MS = 1000;

interface Owed {
  upTo: number;
  iv: string;
}

// One client's receipts owed, and the timer that sends them.
export function createReceipts(ports: RelayPorts, relaySocket: Socket, protocol: Protocol) {
  const { core, env, view } = ports;
  const { isOn, socketOpen, socketSend } = relaySocket;
  const { convOfRoom } = protocol;
  const owed = new Map<Conversation, Owed>();
  let timer: unknown = null;

  // A packet of the conversation was read now.
  function noteRead(c: Conversation, pkt: Packet): void {
    const o = owed.get(c);
    if (!o || pkt.seq > o.upTo) owed.set(c, { upTo: pkt.seq, iv: pkt.iv });
    if (timer === null) timer = env.setTimeout(sendReceipts, RECEIPT_DELAY_MS);
  }

  // What is owed goes out while the socket is open; the rest waits for the
  // next open.
  function sendReceipts(): void {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
    for (const [c, o] of [...owed]) {
      if (!core.convs().includes(c)) owed.delete(c);
      else if (isOn() && socketOpen()) {
        owed.delete(c);
        void sendOne(c, o);
      }
    }
  }

  async function sendOne(c: Conversation, o: Owed): Promise<void> {
    const payload = await core.receiptFor(c, o.upTo, o.iv);
    if (!payload || !c.chatId) return;
    // The lobby's rule for the outer number: the sender's clock.
    if (socketSend({ type: 'packet', chatHash: c.chatId, seq: env.clock(), payload })) return;
    if (!owed.has(c)) owed.set(c, o);
  }

  // A receipt record from a conversation room; the lobby carries none.
  async function takeRelayReceipt(r: Record<string, unknown>, payload: Record<string, unknown>): Promise<void> {
    const room = roomOf(r);
    if (!room || room === PRESENCE_ROOM) return;
    const c = convOfRoom(room);
    if (c && (await core.takeReceipt(c, payload))) view.timelineChanged(c);
  }

  return {
    noteRead,
    sendReceipts,
    takeRelayReceipt,
  };
}

export type Receipts = ReturnType<typeof createReceipts>;
