// The dispatcher: every record from the relay, sorted. Records from the
// relay are untrusted: every field is type-checked before use, and a record
// that fails a check is dropped without a trace.
import { core } from './port';
import { isNum, isObj, nonEmpty, PRESENCE_ROOM } from './protocol';
import { updateOnlineFromWS } from './ledger';
import { routeRelayPacket } from './routing';
import { handleConnRequest, handlePresence } from './presence';

// size: the length of the frame's text (estimated when not given).
export function onRelayMsg(r: unknown, size?: number): void | Promise<void> {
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
    } else if (!('pType' in p) && typeof r.chatHash === 'string' && r.chatHash !== PRESENCE_ROOM) {
      // The lobby carries only announcements and requests.
      routeRelayPacket(r, size);
    }
  } else if ((r.type === 'peer_left' || r.type === 'peer_joined') && isNum(r.peers)) {
    updateOnlineFromWS(r.peers);
  }
  return work;
}
