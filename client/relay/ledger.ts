// The relay's counters, the searchable ledger list of the online column, and
// the hash-chain ticker of the landing view. All requests fail silently: the
// counters, the list and the strip keep what they showed.
import { sha256 } from '@noble/hashes/sha2.js';
import { utf8ToBytes } from '@noble/hashes/utils.js';
import { b2h } from '../crypto/primitives';
import { fmtNl, fmtSize, fmtTime } from '../base/format';
import type { LedgerEntry, RelayPorts } from './outside';
import { httpFromWs, type Endpoints } from './endpoints';
import { isNum, isObj } from '../base/guards';
import { roomOf } from './protocol';

export const LEDGER_PAGE = 30;
export const LEDGER_KEEP = 500;
export const LEDGER_ROWS = 40;
// Merges are not held to LEDGER_KEEP, but each fetch may bring entries not
// seen before, so without a bound the list would grow with every fetch for
// as long as the document lives. The oldest go first.
export const LEDGER_MERGE_MAX = 5000;
export const FILTER_MAX = 16;
export const TICKER_EVERY_MS = 30_000;
export const TICKER_RECORDS = 12;

// What the relay's ledger shows of a room: 12 hex digits of SHA-256 over
// "velocrin-ledger-v1:" and the room id, so a row gives nothing of the id
// away. Own entries take the same form, so a fetch merges them with the
// relay's rows of the same packets.
export const LEDGER_LABEL = 'velocrin-ledger-v1:';
export function ledgerTag(chatId: string): string {
  return chatId ? b2h(sha256(utf8ToBytes(LEDGER_LABEL + chatId))).slice(0, 12) : '';
}

// Second line of a ledger row: "400B · 09:05:07", sizes as on the file cards.
export function ledgerRowMeta(e: LedgerEntry): string {
  return `${fmtSize(e.b)} · ${fmtTime(e.t)}`;
}

// How long the relay keeps a packet for a peer that is away: what its
// statistics state ("retention_s"), else the 5 minutes the feed tells users.
export const RETENTION_DEFAULT_S = 300;

export function cleanFilter(q: string): string {
  return q.trim().toLowerCase().replace(/[^0-9a-f]/g, '').slice(0, FILTER_MAX);
}

export interface TickerBlock {
  h: string;
  size: string;
  time: string;
}

export function tickerBlocks(records: readonly unknown[]): TickerBlock[] {
  const chosen = records.slice(0, TICKER_RECORDS).map((r) => {
    const o = isObj(r) ? r : {};
    return {
      h: String(o.chatHash ?? '').replace('…', ''),
      size: fmtSize(o.bytes),
      time: fmtTime(isNum(o.timestamp) ? o.timestamp : 0),
    };
  });
  return [...chosen, ...chosen];
}

// One client's counters, ledger list and ticker.
export function createLedger(ports: RelayPorts, ep: Endpoints) {
  const { env, view } = ports;
  const { endpoints, relaySettings } = ep;
  const ledgerAll: LedgerEntry[] = [];
  let ledgerFilter = '';
  let ledgerPage = 0;
  let tickerTimer: unknown = null;
  let retentionS = RETENTION_DEFAULT_S;

  // ---- counters -----------------------------------------------------------

  function retentionMinutes(): number {
    return Math.max(1, Math.round(retentionS / 60));
  }

  async function fetchStats(): Promise<void> {
    const api = endpoints().RELAY_API;
    if (!api) return;
    try {
      const s = await env.getJson(api + '/api/stats');
      if (!isObj(s) || s.ok !== true) return;
      const online = isNum(s.online) ? s.online : 0;
      if (isNum(s.retention_s) && s.retention_s > 0) retentionS = s.retention_s;
      view.onlineCounter(`${online} actief`);
      const tiles: { messages?: string; chats?: string; online: string } = { online: fmtNl(online) };
      if (isNum(s.messages)) tiles.messages = fmtNl(s.messages);
      if (isNum(s.chats)) tiles.chats = fmtNl(s.chats);
      view.tiles(tiles);
    } catch {
      // unreachable relay, not JSON: nothing changes
    }
  }

  function updateOnlineFromWS(n: number): void {
    view.onlineCounter(`${n} actief`);
    view.tiles({ online: String(n) });
  }

  // ---- ledger list --------------------------------------------------------

  const matches = (e: LedgerEntry): boolean => e.h.startsWith(ledgerFilter);
  const matching = (): LedgerEntry[] => ledgerAll.filter(matches);

  // A packet of ours the relay took, or one read from a room: its row, under
  // the room's ledger tag.
  function packetLogged(chatId: string, seq: number, chars: number): void {
    addLedgerEntry({ h: chatId, s: seq, b: chars, t: env.clock() });
  }

  // An own packet: its "h" is the conversation's whole chat id, kept as its
  // ledger tag.
  function addLedgerEntry(own: LedgerEntry): void {
    const e: LedgerEntry = { ...own, h: ledgerTag(own.h) };
    ledgerAll.unshift(e);
    if (ledgerAll.length > LEDGER_KEEP) ledgerAll.pop();
    if (ledgerFilter && !e.h.startsWith(ledgerFilter)) return;
    const list = view.ledger;
    if (list.hasNotice()) list.notice(null);
    list.insertLiveRow(e);
    if (list.rowCount() > LEDGER_ROWS) list.removeLastRow();
  }

  async function fetchLedger(): Promise<void> {
    const api = endpoints().RELAY_API;
    if (!api) return;
    try {
      const a = await env.getJson(api + '/api/ledger');
      if (!isObj(a) || a.ok !== true || !Array.isArray(a.entries)) return;
      mergeLedger(a.entries);
    } catch {
      // nothing changes
    }
  }

  // Appends relay records not yet held (same "h" and "s"), then sorts newest
  // first and rebuilds; a record without "chatHash" ends the merge unsorted.
  // Only the first LEDGER_MERGE_MAX records are read: the relay sends the
  // newest first, and no more could be kept.
  function mergeLedger(records: readonly unknown[]): void {
    const held = new Set(ledgerAll.map((e) => `${e.h}\n${e.s}`));
    for (const r of records.slice(0, LEDGER_MERGE_MAX)) {
      if (!isObj(r) || typeof r.chatHash !== 'string') {
        if (ledgerAll.length > LEDGER_MERGE_MAX) ledgerAll.length = LEDGER_MERGE_MAX;
        return;
      }
      const e: LedgerEntry = {
        h: roomOf(r),
        s: isNum(r.seq) ? r.seq : 0,
        b: isNum(r.bytes) ? r.bytes : 0,
        t: isNum(r.timestamp) ? r.timestamp : 0,
      };
      const k = `${e.h}\n${e.s}`;
      if (held.has(k)) continue;
      held.add(k);
      ledgerAll.push(e);
    }
    ledgerAll.sort((x, y) => y.t - x.t);
    if (ledgerAll.length > LEDGER_MERGE_MAX) ledgerAll.length = LEDGER_MERGE_MAX;
    ledgerPage = 0;
    rerenderLedger();
  }

  function filterLedger(q: string): void {
    ledgerFilter = cleanFilter(q);
    view.ledger.showClear(ledgerFilter !== '');
    ledgerPage = 0;
    rerenderLedger();
  }

  function clearLedgerSearch(): void {
    view.ledger.setSearch('');
    filterLedger('');
  }

  function rerenderLedger(): void {
    const list = view.ledger;
    list.clear();
    const m = matching();
    if (m.length === 0) {
      list.notice(ledgerFilter ? `Geen resultaten voor "${ledgerFilter}"` : 'Nog geen entries');
      return;
    }
    list.appendRows(m.slice(0, LEDGER_PAGE), true);
    if (m.length > LEDGER_PAGE) list.loadMore(`↓ Meer laden (${m.length} totaal)`);
  }

  function loadMoreLedger(): void {
    const list = view.ledger;
    ledgerPage += 1;
    const m = matching();
    const from = ledgerPage * LEDGER_PAGE;
    list.loadMore(null);
    list.appendRows(m.slice(from, from + LEDGER_PAGE), false);
    const rest = m.length - (from + LEDGER_PAGE);
    if (rest > 0) list.loadMore(`↓ Meer laden (${rest} resterend)`);
  }

  function onLedgerScroll(area: { scrollTop: number; clientHeight: number; scrollHeight: number }): void {
    if (area.scrollTop + area.clientHeight >= area.scrollHeight - 40 && view.ledger.hasLoadMore()) loadMoreLedger();
  }

  // ---- landing ticker -----------------------------------------------------

  async function refreshTicker(base: string): Promise<void> {
    try {
      const a = await env.getJson(base + '/api/ledger');
      if (!isObj(a) || a.ok !== true || !Array.isArray(a.entries) || a.entries.length === 0) return;
      view.ticker(tickerBlocks(a.entries));
    } catch {
      // the strip keeps what it shows
    }
  }

  // Reads the clear setting directly: the strip does not depend on the
  // connection or on onion mode.
  function startTicker(): void {
    stopTicker();
    const clear = relaySettings().clear;
    if (!clear) return;
    const base = httpFromWs(clear).replace(/\/+$/, '');
    void refreshTicker(base);
    tickerTimer = env.setInterval(() => void refreshTicker(base), TICKER_EVERY_MS);
  }

  function stopTicker(): void {
    if (tickerTimer !== null) env.clearInterval(tickerTimer);
    tickerTimer = null;
  }

  return {
    ledgerAll,
    retentionMinutes,
    fetchStats,
    updateOnlineFromWS,
    packetLogged,
    addLedgerEntry,
    fetchLedger,
    mergeLedger,
    filterLedger,
    clearLedgerSearch,
    rerenderLedger,
    loadMoreLedger,
    onLedgerScroll,
    startTicker,
    stopTicker,
  };
}

export type Ledger = ReturnType<typeof createLedger>;
