// Fakes for the relay client: a clock whose timers run only when told, a
// socket the test opens, fails and feeds, recording views, and a fresh relay
// client on them for each case.
import {
  WS_CONNECTING, WS_OPEN,
  type Conversation, type LedgerEntry, type LedgerListView, type PresenceEntry, type RelayCore, type RelayEnv,
  type RelaySocket, type RelayView,
} from '../../../client/relay/outside.ts';
import { relayStateView, type RelayStateView } from '../../../client/ui/ui-rules.ts';
import { relayFace, type RelayClient } from '../../../client/relay/client.ts';
import { createRelayParts, type RelayParts } from '../../../client/relay/init.ts';

interface Timer {
  id: number;
  at: number;
  every: number | null;
  fn: () => void;
}

export class FakeClock {
  now = 1_700_000_000_000;
  private timers = new Map<number, Timer>();
  private next = 1;

  set(fn: () => void, ms: number, every: boolean): number {
    const id = this.next++;
    this.timers.set(id, { id, at: this.now + Math.max(0, ms), every: every ? Math.max(1, ms) : null, fn });
    return id;
  }
  clear(id: unknown): void {
    this.timers.delete(id as number);
  }
  pending(): number {
    return this.timers.size;
  }
  // Runs every timer due within ms, in time order, letting promises settle
  // after each.
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      let due: Timer | null = null;
      for (const t of this.timers.values()) if (t.at <= end && (!due || t.at < due.at || (t.at === due.at && t.id < due.id))) due = t;
      if (!due) break;
      this.now = due.at;
      if (due.every) due.at += due.every;
      else this.timers.delete(due.id);
      due.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setImmediate(r));
}

export class FakeSocket implements RelaySocket {
  readyState = WS_CONNECTING;
  sent: Record<string, unknown>[] = [];
  // The texts as they went out.
  frames: string[] = [];
  // As the relay does, every join is answered, a moment later; false: a
  // dead path, nothing comes back.
  answersJoins = true;
  bufferedAmount = 0;
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string): void {
    if (this.readyState !== WS_OPEN) throw new Error('not open');
    const r = JSON.parse(data);
    this.sent.push(r);
    this.frames.push(data);
    if (r.type === 'join' && this.answersJoins) {
      queueMicrotask(() => {
        if (this.readyState === WS_OPEN && this.answersJoins) this.receive({ type: 'joined', chatHash: r.chatHash });
      });
    }
  }
  close(): void {
    this.closed = true;
    this.readyState = 2;
  }
  open(): void {
    this.readyState = WS_OPEN;
    this.onopen?.({});
  }
  // A failed attempt: error, then close.
  fail(): void {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
  drop(): void {
    this.readyState = 3;
    this.onclose?.({});
  }
  // Events a socket that was already closed may still report.
  lateClose(): void {
    this.onclose?.({});
  }
  lateError(): void {
    this.onerror?.({});
  }
  receive(record: unknown): void {
    this.onmessage?.({ data: typeof record === 'string' ? record : JSON.stringify(record) });
  }
}

export class FakeLedgerList implements LedgerListView {
  rows: { e: LedgerEntry; tooltip: boolean; live: boolean }[] = [];
  noticeText: string | null = null;
  more: string | null = null;
  clearShown = false;
  search = '';
  rowCount() { return this.rows.length; }
  clear() { this.rows = []; this.noticeText = null; this.more = null; }
  appendRows(entries: readonly LedgerEntry[], withTooltip: boolean) {
    for (const e of entries) this.rows.push({ e, tooltip: withTooltip, live: false });
  }
  insertLiveRow(e: LedgerEntry) { this.rows.unshift({ e, tooltip: true, live: true }); }
  removeLastRow() { this.rows.pop(); }
  notice(text: string | null) { this.noticeText = text; }
  hasNotice() { return this.noticeText !== null; }
  loadMore(text: string | null) { this.more = text; }
  hasLoadMore() { return this.more !== null; }
  showClear(shown: boolean) { this.clearShown = shown; }
  setSearch(text: string) { this.search = text; }
}

export interface Harness {
  clock: FakeClock;
  sockets: FakeSocket[];
  pings: string[];
  gets: string[];
  answers: Map<string, unknown>; // URL -> JSON answer; missing = network failure
  logs: string[];
  toasts: { text: string; bg?: string }[];
  states: RelayStateView[];
  countdowns: (string | null)[];
  hintSubs: string[];
  tips: number;
  counters: string[];
  tiles: Record<string, string>;
  presenceDraws: PresenceEntry[][];
  dialogs: { nick: string; bundle: string; hint: string }[];
  dialogHides: number;
  connectShown: number;
  connectAllowed: boolean;
  filled: { address: string; name: string | null }[];
  connects: number;
  ledger: FakeLedgerList;
  ticker: { h: string; size: string; time: string }[][];
  sys: { conv: number; text: string }[];
  convs: Conversation[];
  client: RelayClient;
  // The client's parts, each with its own state.
  r: RelayParts;
  setEnv(p: Partial<RelayEnv>): void;
  setCore(p: Partial<RelayCore>): void;
  setView(p: Partial<RelayView>): void;
  last(): FakeSocket;
  state(): string | undefined;
}

// A fresh relay client on fakes, started with the given settings.
export function harness(opts: { clear?: string; onion?: string; host?: string; start?: boolean } = {}): Harness {
  const clock = new FakeClock();
  const h: Omit<Harness, 'client' | 'r'> & { client?: RelayClient; r?: RelayParts } = {
    clock, sockets: [], pings: [], gets: [], answers: new Map(), logs: [], toasts: [], states: [], countdowns: [],
    hintSubs: [], tips: 0, counters: [], tiles: {}, presenceDraws: [], dialogs: [], dialogHides: 0, connectShown: 0,
    connectAllowed: true, filled: [], connects: 0, ledger: new FakeLedgerList(), ticker: [], sys: [], convs: [],
    setEnv: (p) => void Object.assign(h.r!.ports.env, p),
    setCore: (p) => void Object.assign(h.r!.ports.core, p),
    setView: (p) => void Object.assign(h.r!.ports.view, p),
    last: () => h.sockets[h.sockets.length - 1]!,
    state: () => h.states[h.states.length - 1]?.state,
  };
  h.r = createRelayParts({
    openSocket: (url) => {
      const s = new FakeSocket(url);
      h.sockets.push(s);
      return s;
    },
    getJson: async (url) => {
      h.gets.push(url);
      if (!h.answers.has(url)) throw new Error('network');
      return h.answers.get(url);
    },
    ping: (url) => void h.pings.push(url),
    clock: () => clock.now,
    setTimeout: (fn, ms) => clock.set(fn, ms, false),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms) => clock.set(fn, ms, true),
    clearInterval: (id) => clock.clear(id),
    log: (line) => void h.logs.push(line),
    hostName: () => opts.host ?? 'app',
  }, {
    convs: () => h.convs, myNick: () => 'Ik_Zelf1', sysMsg: (c, text) => void h.sys.push({ conv: c.id, text }),
  }, {
    relayState: (state, onion) => void h.states.push(relayStateView(state, onion)),
    countdown: (l) => void h.countdowns.push(l),
    relayHintSub: (t) => void h.hintSubs.push(t),
    showToast: (text, bg) => void h.toasts.push({ text, bg }),
    showConfigTip: () => void h.tips++,
    onlineCounter: (t) => void h.counters.push(t),
    tiles: (t) => void Object.assign(h.tiles, t),
    renderPresence: (rows) => void h.presenceDraws.push([...rows]),
    showIncomingRequest: (nick, bundle, hint) => void h.dialogs.push({ nick, bundle, hint }),
    hideIncomingRequest: () => void h.dialogHides++,
    showConnect: () => {
      h.connectShown++;
      return h.connectAllowed;
    },
    fillConnect: (address, name) => void h.filled.push({ address, name }),
    doConnect: () => void h.connects++,
    ledger: h.ledger,
    ticker: (blocks) => void h.ticker.push([...blocks]),
  });
  h.client = relayFace(h.r);
  if (opts.start !== false) void h.client.start({ clear: opts.clear ?? 'ws://127.0.0.1:8080', onion: opts.onion ?? '' });
  return h as Harness;
}

// A harness whose relay is switched on and whose socket is open.
export function onlineHarness(): Harness {
  const h = harness();
  h.client.toggle();
  h.last().open();
  return h;
}

export function conv(id: number, chatId: string | null, connected = true, recvSeq = 0): Conversation {
  return { id, name: `c${id}`, chatId, connected, recvSeq, msgs: [] } as unknown as Conversation;
}
