// The relay client as the rest of the document sees it: one object that
// switches it, starts it, says whether it is on, and offers what the
// interface asks of it (the ledger list, the request dialog, who is in a
// conversation's room). The interface imports nothing else of client/relay.
//
// A document holds one relay client: creating one starts from nothing (no
// socket, no timers, no rooms, outbox, presence, ledger or receipts) and
// replaces the one before.
import {
  resetRelayPorts, setRelayCore, setRelayEnv, setRelayView,
  type LedgerEntry, type LedgerListView, type PresenceEntry, type RelayCore, type RelayEnv, type RelayView,
} from './outside';
import type { RelaySettings } from './endpoints';
import { autoStartRelay, isOn, isWanted, stopRelayClient, toggleRelay } from './socket';
import { resetAnswers } from './protocol';
import { resetEarly } from './early';
import {
  clearLedgerSearch, fetchLedger, filterLedger, ledgerRowMeta, loadMoreLedger, onLedgerScroll, resetLedger, retentionMinutes,
  type TickerBlock,
} from './ledger';
import { resetReceipts } from './receipts';
import { resetRouting } from './routing';
import { acceptIncomingRequest, dismissIncomingRequest, peerInRoom, quickConnect, resetPresence } from './presence';
import { documentCore, initRelayClient, resetStart, startRelay } from './init';

export type { LedgerEntry, LedgerListView, PresenceEntry, RelayCore, RelayEnv, RelaySettings, RelayView, TickerBlock };
export { documentCore, ledgerRowMeta };

export interface RelayClient {
  // With settings: start with these; without: settle them first (the
  // shell's configuration, else the build's defaults). Switching and the
  // automatic start made before that wait for it.
  start(settings?: RelaySettings): Promise<void>;
  // Drops the socket and every timer without touching the display.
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

export const relay: RelayClient = {
  async start(settings) {
    if (settings) startRelay(settings);
    else await initRelayClient();
  },
  stop: stopRelayClient,
  toggle: toggleRelay,
  autoStart: autoStartRelay,
  isOn,
  isWanted,
  fetchLedger,
  filterLedger,
  clearLedgerSearch,
  loadMoreLedger,
  onLedgerScroll,
  retentionMinutes,
  quickConnect,
  acceptRequest: acceptIncomingRequest,
  dismissRequest: dismissIncomingRequest,
  peerInRoom,
};

export function createRelayClient(env: Partial<RelayEnv>, core: Partial<RelayCore>, view: Partial<RelayView>): RelayClient {
  stopRelayClient();
  resetStart();
  resetPresence();
  resetRouting();
  resetEarly();
  resetLedger();
  resetReceipts();
  resetAnswers();
  resetRelayPorts();
  setRelayEnv(env);
  setRelayCore(core);
  setRelayView(view);
  return relay;
}
