// One relay client put together: its ports and its parts, each holding its
// own state, wired to each other; and its start: settle the endpoints (the
// shell's get_relay_config, else the build's defaults), expose them, connect
// the client to the core, and wire the socket's open, records and close to
// joins, presence, statistics and their timers.
import { BUILD } from '../build-config';
import { setRelay } from '../core-port';
import { shellCommand } from '../shell';
import { offCoreEvent, onCoreEvent } from '../events';
import { convs, chatIdForPeer, sysMsg } from '../conversation/conversation';
import { myBundle, myIdentityHash, myNick, nickFromHash } from '../identity/identity';
import { b2h, sha256, validNick } from '../crypto/primitives';
import { decryptPacket } from '../ratchet/ratchet';
import { receiptFor, takeReceipt } from '../conversation/receipts';
import { createPorts, type RelayCore, type RelayEnv, type RelayView } from './outside';
import { createEndpoints, settleRelaySettings, type RelaySettings } from './endpoints';
import { createSocket } from './socket';
import { createProtocol } from './protocol';
import { createEarly } from './early';
import { createLedger } from './ledger';
import { createReceipts } from './receipts';
import { createRouting } from './routing';
import { createPresence } from './presence';
import { createDispatch } from './dispatch';

export const PRESENCE_EVERY_MS = 10_000;
export const STATS_EVERY_MS = 15_000;
// The follow-ups of state "on".
export const STATS_AGAIN_MS = 500;
export const PRESENCE_AGAIN_MS = 1000;
// A new conversation joins its room at once and again this much later.
export const REJOIN_MS = 1500;

// The relay's view of the client core in the document.
export function documentCore(): RelayCore {
  return {
    convs: () => convs,
    myNick: () => myNick,
    myBundle: () => myBundle,
    myAvatarHint: () => (myIdentityHash ? b2h(myIdentityHash.subarray(0, 8)) : ''),
    nickFromHash,
    validNick,
    sha256,
    chatIdForPeer,
    decryptPacket,
    sysMsg,
    receiptFor,
    takeReceipt,
  };
}

// The parts of one client over its own ports; two clients share nothing.
export function createRelayParts(envPart: Partial<RelayEnv>, corePart: Partial<RelayCore>, viewPart: Partial<RelayView>) {
  const ports = createPorts(envPart, corePart, viewPart);
  const { env, core } = ports;
  const endpoints = createEndpoints();
  const socket = createSocket(ports, endpoints);
  const protocol = createProtocol(ports, socket);
  const early = createEarly();
  const ledger = createLedger(ports, endpoints);
  const receipts = createReceipts(ports, socket, protocol);
  const routing = createRouting(ports, socket, protocol, receipts, early);
  const presence = createPresence(ports, socket, protocol, early);
  const dispatch = createDispatch(ports, protocol, ledger, receipts, routing, presence);
  const { isOn, isWanted } = socket;
  const { relayJoin } = protocol;
  const { fetchStats } = ledger;
  const { broadcastPresence } = presence;

  // On every open: the rooms of the connected conversations and of the
  // requests still awaited, then presence and statistics.
  function opened(): void {
    for (const c of core.convs()) {
      if (c.connected && c.chatId) relayJoin(c.chatId);
    }
    for (const id of early.prejoinedRooms()) relayJoin(id);
    routing.flushOutbox();
    receipts.sendReceipts();
    broadcastPresence();
    if (!endpoints.endpoints().IS_ONION) fetchStats();
    env.setTimeout(() => fetchStats(), STATS_AGAIN_MS);
    env.setTimeout(() => broadcastPresence(), PRESENCE_AGAIN_MS);
  }

  // A conversation just made: its early packets, its room (twice: each join
  // makes the relay send its store) and the request to its peer.
  function conversationAdded(c: { chatId: string | null; connected: boolean }, address: Record<string, unknown>): void {
    routing.replayBuffered(c as Parameters<typeof routing.replayBuffered>[0]);
    const chatId = c.chatId;
    if (!isOn() || !chatId) return;
    relayJoin(chatId);
    presence.broadcastConnRequest(JSON.stringify(address));
    env.setTimeout(() => {
      if (isOn() && core.convs().some((x) => x.connected && x.chatId === chatId)) relayJoin(chatId);
    }, REJOIN_MS);
  }

  // Closed while wanted: held packets wait for the next open; switched off
  // by hand: they are left for copying.
  function wentDown(): void {
    protocol.answersLost();
    presence.clearPresence();
    if (!isWanted()) routing.dropOutbox();
  }

  // The relay tells a room's other sockets only when a socket leaves, and
  // never takes a socket out of a room before it closes: after a conversation
  // ends, a fresh socket (joining only what is still needed) tells its peer
  // that nobody reads here any more.
  let renewing = false;

  function conversationEnded(): void {
    if (!isOn() || renewing) return;
    renewing = true;
    env.setTimeout(() => {
      renewing = false;
      if (isOn()) socket.renewSocket();
    }, 0);
  }

  let wired = false;

  // Starts the client with settled settings; tests call it with their own.
  function startRelay(settings: RelaySettings): void {
    socket.setSocketHandlers({ open: opened, record: dispatch.onRelayMsg, down: wentDown });
    routing.setRoutingEvents({
      logged: (c, seq, chars) => ledger.packetLogged(c.chatId ?? '', seq, chars),
      vouched: () => void fetchStats(),
    });
    if (!wired) {
      onCoreEvent('conversationAdded', conversationAdded);
      onCoreEvent('conversationEnded', conversationEnded);
    }
    wired = true;
    socket.startRelayClient(settings, [
      [PRESENCE_EVERY_MS, () => isOn() && broadcastPresence()],
      [STATS_EVERY_MS, () => isOn() && void fetchStats()],
    ]);
  }

  // Resolves once the settings are settled and the client runs. Switching and
  // the automatic start made before that wait for it.
  async function initRelayClient(): Promise<void> {
    setRelay({ relayOn: isOn, relaySend: routing.sendPacket });
    const settings = await settleRelaySettings(shellCommand('get_relay_config'), { clear: BUILD.relayUrl, onion: BUILD.relayOnion });
    const g = globalThis as unknown as { _VELOCRIN_RELAY?: string; _VELOCRIN_RELAY_ONION?: string };
    g._VELOCRIN_RELAY = settings.clear;
    g._VELOCRIN_RELAY_ONION = settings.onion;
    startRelay(settings);
    ledger.startTicker();
  }

  // The socket, its timers and the ticker go, and the core's events reach
  // this client no more.
  function stop(): void {
    socket.stopRelayClient();
    ledger.stopTicker();
    offCoreEvent('conversationAdded', conversationAdded);
    offCoreEvent('conversationEnded', conversationEnded);
    wired = false;
  }

  return {
    ports, endpoints, socket, protocol, early, ledger, receipts, routing, presence, dispatch,
    startRelay, initRelayClient, stop,
  };
}

export type RelayParts = ReturnType<typeof createRelayParts>;
