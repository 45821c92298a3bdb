// The dispatcher: every record from the relay, sorted. Records from the
// relay are untrusted: every field is type-checked before use, and a record
// that fails a check is dropped without a trace.
import type { RelayPorts } from './outside';
import { isNum, isObj } from '../base/guards';
import { nonEmpty, PRESENCE_ROOM, roomOf, type Protocol } from './protocol';
import type { Ledger } from './ledger';
import { RECEIPT_TYPE } from '../base/records';
import type { Receipts } from './receipts';
import type { Routing } from './routing';
import type { Presence } from './presence';

// The dispatcher of one client, over its parts.
export function createDispatch(
  { core }: RelayPorts, protocol: Protocol, ledger: Ledger, receipts: Receipts, routing: Routing, presence: Presence,
) {
  const { answersLost, joinAnswered } = protocol;
  const { updateOnlineFromWS } = ledger;
  const { takeRelayReceipt } = receipts;
  const { confirmSent, routeRelayPacket, sentRefused } = routing;
  const { handleConnRequest, handlePresence, noteRoomPeers } = presence;

  // size: the length of the frame's text (estimated when not given).
  function onRelayMsg(r: unknown, size?: number): void | Promise<void> {
    if (!isObj(r)) return;
    if (isNum(r.online)) updateOnlineFromWS(r.online);
    if (isNum(r.peers) && r.type === 'joined') updateOnlineFromWS(isNum(r.online) && r.online !== 0 ? r.online : r.peers);
    let work: Promise<void> | undefined;
    if (r.type === 'packet') {
      const p = r.payload;
      if (!isObj(p)) return;
      const room = typeof r.chatHash === 'string' && r.chatHash !== PRESENCE_ROOM;
      if (p.pType === 'presence' && nonEmpty(p.nick) && nonEmpty(p.bundle) && p.nick !== core.myNick()) {
        work = handlePresence(p);
      } else if (p.pType === 'conn_request' && nonEmpty(p.nick) && nonEmpty(p.bundle) && nonEmpty(p.targetHash)) {
        work = handleConnRequest(p);
      } else if (p.pType === RECEIPT_TYPE && room) {
        work = takeRelayReceipt(r, p);
      } else if (!('pType' in p) && room) {
        // The lobby carries only announcements and requests.
        routeRelayPacket(r, size);
      }
    } else if ((r.type === 'peer_left' || r.type === 'peer_joined') && isNum(r.peers)) {
      updateOnlineFromWS(r.peers);
    } else if (r.type === 'error') {
      answersLost();
      sentRefused();
    }
    if (r.type === 'joined') {
      const a = joinAnswered(roomOf(r));
      if (a) confirmSent(a.socket, a.packets);
    }
    if ((r.type === 'joined' || r.type === 'peer_joined' || r.type === 'peer_left') && isNum(r.peers)) {
      noteRoomPeers(roomOf(r), r.peers);
    }
    return work;
  }

  return { onRelayMsg };
}

export type Dispatch = ReturnType<typeof createDispatch>;
