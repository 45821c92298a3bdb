// The relay client as the rest of the document sees it: one object that
// switches it, starts it, says whether it is on, and offers what the
// interface asks of it (the ledger list, the request dialog, who is in a
// conversation's room). The interface imports nothing else of client/relay.
//
// Each client holds its own socket, timers, rooms, outbox, presence, ledger
// and receipts: two clients in one document share nothing. The interface
// calls the document's one, `relay`, which main.ts makes with documentRelay.
import type { LedgerEntry, LedgerListView, PresenceEntry, RelayCore, RelayEnv, RelayView } from './outside';
import type { RelaySettings } from './endpoints';
import { ledgerRowMeta, type TickerBlock } from './ledger';
import { createRelayParts, documentCore, type RelayParts } from './init';

export type { LedgerEntry, LedgerListView, PresenceEntry, RelayCore, RelayEnv, RelaySettings, RelayView, TickerBlock };
export { documentCore, ledgerRowMeta };

export interface RelayClient {
  // With settings: start with these; without: settle them first (the
  // shell's configuration, else the build's defaults). Switching and the
  // automatic start made before that wait for it.
  start(settings?: RelaySettings): Promise<void>;
  // Drops the socket, its timers and the ticker, and hears the core no more,
  // without touching the display.
  stop(): void;
  toggle(): void;
  // The messenger view was opened: start by itself unless already wanted.
  autoStart(): void;
  isOn(): boolean;
  isWanted(): boolean;
  fetchLedger(): Promise<void>;
  filterLedger(q: string): void;
  clearLedgerSearch(): void;
  loadMoreLedger(): void;
  onLedgerScroll(area: { scrollTop: number; clientHeight: number; scrollHeight: number }): void;
  // How long the relay keeps a packet for a peer that is away.
  retentionMinutes(): number;
  quickConnect(e: PresenceEntry): void;
  acceptRequest(bundle: string, nick: string): void;
  dismissRequest(fade?: boolean): void;
  // Whether someone besides us is in the room; null while the relay has not said.
  peerInRoom(chatId: string | null): boolean | null;
}

// The face over a client's parts.
export function relayFace(parts: RelayParts): RelayClient {
  const { socket, ledger, presence } = parts;
  return {
    async start(settings) {
      if (settings) parts.startRelay(settings);
      else await parts.initRelayClient();
    },
    stop: parts.stop,
    toggle: socket.toggleRelay,
    autoStart: socket.autoStartRelay,
    isOn: socket.isOn,
    isWanted: socket.isWanted,
    fetchLedger: ledger.fetchLedger,
    filterLedger: ledger.filterLedger,
    clearLedgerSearch: ledger.clearLedgerSearch,
    loadMoreLedger: ledger.loadMoreLedger,
    onLedgerScroll: ledger.onLedgerScroll,
    retentionMinutes: ledger.retentionMinutes,
    quickConnect: presence.quickConnect,
    acceptRequest: presence.acceptIncomingRequest,
    dismissRequest: presence.dismissIncomingRequest,
    peerInRoom: presence.peerInRoom,
  };
}

export function createRelayClient(env: Partial<RelayEnv>, core: Partial<RelayCore>, view: Partial<RelayView>): RelayClient {
  return relayFace(createRelayParts(env, core, view));
}

// The document's client, which the interface calls: one that is never
// started until documentRelay puts the document's own in its place.
export const relay: RelayClient = createRelayClient({}, {}, {});

export function documentRelay(env: Partial<RelayEnv>, core: Partial<RelayCore>, view: Partial<RelayView>): RelayClient {
  relay.stop();
  return Object.assign(relay, createRelayClient(env, core, view));
}
