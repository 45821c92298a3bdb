// What the relay client reaches outside itself, in three groups:
//   env  - browser facilities (WebSocket, fetch, clock, timers, console);
//   core - conversations, identity and crypto of the client core;
//   view - the relay's pieces of the interface (state display, presence
//          list, request dialog, counters, ledger list, ticker).
// Each relay client holds its own three groups: what createRelayClient is
// given, over do-nothing defaults (the browser's own facilities for env),
// so a client runs in Node on fakes and recorders as in the document.
import type { Conversation, LedgerEntry, Packet } from '../base/records';
import { boundedText, RELAY_REPLY_MAX } from '../base/bounded';

export type { Conversation, LedgerEntry, Packet };

export const WS_CONNECTING = 0;
export const WS_OPEN = 1;

// The part of a WebSocket the client uses.
export interface RelaySocket {
  readonly readyState: number;
  // Bytes queued by send and not yet sent; absent counts as 0.
  readonly bufferedAmount?: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export type TimerHandle = unknown;

export interface RelayEnv {
  openSocket(url: string): RelaySocket;
  // Plain GET; resolves with the parsed JSON body (rejects on any failure,
  // and on a body above RELAY_REPLY_MAX bytes, which is not read further).
  getJson(url: string): Promise<unknown>;
  // Plain GET whose answer is not read.
  ping(url: string): void;
  clock(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(h: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(h: TimerHandle): void;
  log(line: string): void;
  // Host name of the document's own address ("" when it has none).
  hostName(): string;
}

export interface RelayCore {
  convs(): readonly Conversation[];
  myNick(): string;
  myBundle(): string;
  // First 8 bytes of the identity hash as 16 lower-case hex digits, "" while
  // there is no identity.
  myAvatarHint(): string;
  nickFromHash(digest: Uint8Array): string;
  validNick(nick: unknown): boolean;
  sha256(data: Uint8Array): Promise<Uint8Array>;
  // The chat id a conversation with the owner of this raw P-256 key will get;
  // the implementation wipes every secret it derives on the way.
  chatIdForPeer(peerRaw: Uint8Array): Promise<string>;
  // 'shown' when the packet was read now (not skipped as one read before).
  decryptPacket(c: Conversation, p: Packet): Promise<'shown' | 'skipped' | void>;
  sysMsg(c: Conversation, text: string): void;
  // The receipt payload for what was read up to the packet (seq, iv), null
  // when the conversation cannot make one.
  receiptFor(c: Conversation, upTo: number, iv: string): Promise<Record<string, unknown> | null>;
  // A receipt from the conversation's room; true when a mark changed.
  takeReceipt(c: Conversation, payload: Record<string, unknown>): Promise<boolean>;
}

export interface PresenceEntry {
  nick: string;
  bundle: string;
  avatarHint?: string;
  ts: number;
}

// The ledger part of the online column's list. Rows are the ledger rows only;
// presence rows above them are never touched through this interface.
export interface LedgerListView {
  rowCount(): number;
  // Remove every ledger row, notice and load-more control.
  clear(): void;
  appendRows(entries: readonly LedgerEntry[], withTooltip: boolean): void;
  // A live row just below the presence rows, with the slide-in.
  insertLiveRow(e: LedgerEntry): void;
  removeLastRow(): void;
  // The empty-list or no-results notice below the rows; null removes it.
  // The list's first notice ("connect to see who is online") is not one of
  // these: only clear() removes it.
  notice(text: string | null): void;
  hasNotice(): boolean;
  loadMore(text: string | null): void;
  hasLoadMore(): boolean;
  showClear(shown: boolean): void;
  setSearch(text: string): void;
}

export interface RelayView {
  // The socket's state ("on", "con", "err", "off"); onion: the endpoint is
  // a Tor hidden service.
  relayState(state: string, onion: boolean): void;
  countdown(label: string | null): void; // null hides the badge
  relayHintSub(text: string): void;
  showToast(text: string, background?: string): void;
  showConfigTip(): void;
  onlineCounter(text: string): void;
  tiles(t: { messages?: string; chats?: string; online?: string }): void;
  renderPresence(rowsTopDown: readonly PresenceEntry[]): void;
  showIncomingRequest(nick: string, bundle: string, avatarHint: string): void;
  hideIncomingRequest(fade: boolean): void; // fade: the 60-second timeout
  // The connect screen; false when it refused (three conversations).
  showConnect(): boolean;
  fillConnect(address: string, name: string | null): void;
  doConnect(): void;
  ledger: LedgerListView;
  // The marks of a conversation's sent entries changed.
  timelineChanged(c: Conversation): void;
  // Whether the peer of a conversation is in its room may have changed.
  roomPresence(): void;
  ticker(records: readonly { h: string; size: string; time: string }[]): void;
}

const noop = (): void => {};

function defaultEnv(): RelayEnv {
  const g = globalThis as unknown as {
    WebSocket?: new (url: string) => RelaySocket;
    location?: { hostname?: string };
  };
  return {
    openSocket(url) {
      if (!g.WebSocket) throw new Error('no WebSocket');
      return new g.WebSocket(url);
    },
    async getJson(url) {
      return JSON.parse(await boundedText(await fetch(url), RELAY_REPLY_MAX));
    },
    ping(url) {
      fetch(url).catch(noop);
    },
    clock: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    log: (line) => console.info(line),
    hostName: () => g.location?.hostname ?? '',
  };
}

function defaultCore(): RelayCore {
  return {
    convs: () => [],
    myNick: () => '',
    myBundle: () => '',
    myAvatarHint: () => '',
    nickFromHash: () => '',
    validNick: () => false,
    sha256: async (d) => new Uint8Array(await crypto.subtle.digest('SHA-256', d as BufferSource)),
    chatIdForPeer: () => Promise.reject(new Error('no identity')),
    decryptPacket: () => Promise.resolve(),
    sysMsg: noop,
    receiptFor: () => Promise.resolve(null),
    takeReceipt: () => Promise.resolve(false),
  };
}

function defaultLedgerView(): LedgerListView {
  return {
    rowCount: () => 0,
    clear: noop,
    appendRows: noop,
    insertLiveRow: noop,
    removeLastRow: noop,
    notice: noop,
    hasNotice: () => false,
    loadMore: noop,
    hasLoadMore: () => false,
    showClear: noop,
    setSearch: noop,
  };
}

function defaultView(): RelayView {
  return {
    relayState: noop,
    countdown: noop,
    relayHintSub: noop,
    showToast: noop,
    showConfigTip: noop,
    onlineCounter: noop,
    tiles: noop,
    renderPresence: noop,
    showIncomingRequest: noop,
    hideIncomingRequest: noop,
    showConnect: () => false,
    fillConnect: noop,
    doConnect: noop,
    ledger: defaultLedgerView(),
    timelineChanged: noop,
    roomPresence: noop,
    ticker: noop,
  };
}

export interface RelayPorts {
  env: RelayEnv;
  core: RelayCore;
  view: RelayView;
}

// Fresh groups for one client: the given parts over the defaults.
export function createPorts(env: Partial<RelayEnv>, core: Partial<RelayCore>, view: Partial<RelayView>): RelayPorts {
  return {
    env: { ...defaultEnv(), ...env },
    core: { ...defaultCore(), ...core },
    view: { ...defaultView(), ...view },
  };
}
