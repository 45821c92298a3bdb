// The records exchanged with the relay: joins and packets going out, and the
// dispatcher that sorts what comes in. Records from the relay are untrusted:
// every field is type-checked before use, and a record that fails a check is
// dropped without a trace.
import { core, type Conversation, type Packet } from './port';
import { relayOn, socketOpen, socketSend } from './lifecycle';
import { handleConnRequest, handlePresence, peerLeft } from './presence';
import { routeRelayPacket } from './routing';
import { updateOnlineFromWS } from './ledger';

export const PRESENCE_ROOM = '__presence__';

type Rec = Record<string, unknown>;

export const isObj = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const nonEmpty = (v: unknown): boolean => typeof v === 'string' && v !== '';

export function relayJoin(room: string): void {
  if (!relayOn || !socketOpen()) return;
  socketSend({ type: 'join', chatHash: room, nick: core.myNick() });
}

// The pre-join of an incoming request goes out whenever the socket is open.
export function joinWhenOpen(room: string): void {
  if (!socketOpen()) return;
  socketSend({ type: 'join', chatHash: room, nick: core.myNick() });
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

export function onRelayMsg(r: unknown): void | Promise<void> {
  if (!isObj(r)) return;
  if (isNum(r.online)) updateOnlineFromWS(r.online);
  if (isNum(r.peers) && r.type === 'joined') updateOnlineFromWS(isNum(r.online) && r.online !== 0 ? r.online : r.peers);
  let work: Promise<void> | undefined;
  if (r.type === 'packet') {
    const p = r.payload;
    if (!isObj(p)) return;
    if (p.pType === 'presence' && nonEmpty(p.nick) && nonEmpty(p.bundle) && p.nick !== core.myNick()) {
      work = handlePresence(p);
    } else if (p.pType === 'conn_request' && nonEmpty(p.nick) && nonEmpty(p.bundle) && nonEmpty(p.targetHash)) {
      work = handleConnRequest(p);
    } else if (!('pType' in p)) {
      routeRelayPacket(r);
    }
  } else if (r.type === 'peer_left') {
    if (typeof r.nick === 'string') work = peerLeft(r.nick);
    if (isNum(r.peers)) updateOnlineFromWS(r.peers);
  } else if (r.type === 'peer_joined' && isNum(r.peers)) {
    updateOnlineFromWS(r.peers);
  }
  return work;
}
