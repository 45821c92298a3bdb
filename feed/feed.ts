// The relay feed: polls the relay's two HTTP endpoints and draws its
// counters, the ledger of packets it still holds and a 12-minute activity
// graph. It shares nothing with the messenger (no keys, no socket).
//
// Everything the relay sends is put into the page as text nodes: a
// "chatHash" is outside input like any other.
import { boundedText, RELAY_REPLY_MAX } from '../client/base/bounded';
import { fmtNl, fmtSize, fmtTime } from '../client/base/format';
import { fmtAge, fmtUptime } from './format';

/** One ledger record as the relay sends it, after checking its fields. */
export interface RelayLedgerRecord {
  chatHash: string;
  seq: number;
  bytes: number;
  timestamp: number;
}

const POLL_MS = 5000;
const GIVE_UP_MS = 30_000;
const BARS = 12;
const BAR_MAX_PX = 44;
const TEAL = '#14b8a6';
const IDLE = '#334155';
const RED = '#ef4444';

let allEntries: RelayLedgerRecord[] = [];
let blockIndex = 0;
let httpBase = '';

const $ = (id: string) => document.getElementById(id) as HTMLElement;

function el(tag: string, cls: string, text?: string): HTMLElement {
  const e = document.createElement(tag);
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/**
 * The HTTP base of a relay WebSocket endpoint: "wss://" → "https://",
 * "ws://" → "http://", the rest unchanged. Anything else gives "" (no polling).
 */
export function httpBaseOf(relayUrl: string): string {
  if (relayUrl.startsWith('wss://')) return `https://${relayUrl.slice(6)}`;
  if (relayUrl.startsWith('ws://')) return `http://${relayUrl.slice(5)}`;
  return '';
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : NaN);
// A time a date can hold (±8.64e15 ms); beyond that there is no clock time to show.
const time = (v: unknown) => (Math.abs(num(v)) <= 8.64e15 ? num(v) : NaN);

// A record with fields of the wrong kind still gets a block; its unreadable
// numbers show as "—" instead of "NaNB".
function toRecord(r: unknown): RelayLedgerRecord {
  const o = (r && typeof r === 'object' ? r : {}) as Record<string, unknown>;
  return {
    chatHash: typeof o.chatHash === 'string' ? o.chatHash : String(o.chatHash ?? ''),
    seq: num(o.seq),
    bytes: num(o.bytes),
    timestamp: time(o.timestamp),
  };
}

const orDash = (v: number, f: (n: number) => string) => (Number.isFinite(v) ? f(v) : '—');

/** buildBlock: one ledger record as a block; a new one starts highlighted. */
export function buildBlock(r: RelayLedgerRecord, isNew: boolean, now = Date.now()): HTMLElement {
  blockIndex += 1;
  const block = el('div', isNew ? 'block new' : 'block');
  block.append(el('div', 'cell-num', `#${String(blockIndex).padStart(3, '0')}`));
  const hash = el('div', 'cell-hash');
  hash.append(el('span', 'hash-head', r.chatHash.slice(0, 8)));
  hash.append(document.createTextNode(`${r.chatHash.slice(8).replaceAll('…', '')}…`));
  block.append(hash);
  block.append(el('div', 'cell-size', orDash(r.bytes, fmtSize)));
  block.append(el('div', 'cell-time', orDash(r.timestamp, fmtTime)));
  block.append(el('div', 'cell-age', orDash(r.timestamp, (t) => fmtAge(t, now))));
  return block;
}

/** The twelve per-minute counters; index 11 is the current minute. */
export function activityCounts(records: readonly RelayLedgerRecord[], now: number): number[] {
  const counts = new Array<number>(BARS).fill(0);
  for (const r of records) {
    const age = Math.floor((now - r.timestamp) / 60000);
    if (age >= 0 && age < BARS) counts[BARS - 1 - age] += 1;
  }
  return counts;
}

/** updateActivityGraph: bar heights from the records' ages. */
export function updateActivityGraph(records: readonly RelayLedgerRecord[], now = Date.now()): void {
  const counts = activityCounts(records, now);
  const max = Math.max(1, ...counts);
  const bars = $('graph').children;
  counts.forEach((c, i) => {
    const bar = bars[i] as HTMLElement;
    bar.style.height = `${Math.max(2, Math.round((c / max) * BAR_MAX_PX))}px`;
    bar.classList.toggle('active', c > 0);
  });
}

function notice(main: string, small: string): HTMLElement {
  const n = el('div', 'notice', main);
  n.append(document.createElement('br'), el('span', 'small', small));
  return n;
}

/** renderFeed: redraws the feed, the count and the graph from scratch. */
export function renderFeed(records: readonly RelayLedgerRecord[], refresh: boolean): void {
  const feed = $('feed');
  const count = $('feed-count');
  if (records.length === 0) {
    feed.replaceChildren(
      notice('Geen pakketten in de laatste 5 minuten.', 'Stuur een bericht in VELOCRIN om er één te zien verschijnen.'),
    );
    count.textContent = '0 entries';
    return;
  }
  blockIndex = 0;
  count.textContent = `${records.length}${records.length === 1 ? ' entry' : ' entries'}`;
  const now = Date.now();
  feed.replaceChildren(...records.map((r, i) => buildBlock(r, refresh && i < 3, now)));
  updateActivityGraph(records, now);
}

function setDot(colour: string): void {
  $('live-dot').style.background = colour;
}

// A request that fails on the network, or an answer larger than any relay
// of ours gives, reads as an answer that is not ok; a body that is not JSON
// throws, which the poll shows as a red dot. A relay
// that never answers is given up on, so polls cannot pile up behind it.
async function getJson(path: string): Promise<unknown> {
  const giveUp = new AbortController();
  const timer = setTimeout(() => giveUp.abort(), GIVE_UP_MS);
  let text: string;
  try {
    const res = await fetch(httpBase + path, { signal: giveUp.signal });
    text = await boundedText(res, RELAY_REPLY_MAX);
  } catch {
    return { ok: false };
  } finally {
    clearTimeout(timer);
  }
  return JSON.parse(text);
}

function applyStats(st: Record<string, unknown>): void {
  const online = num(st.online) || 0;
  const messages = fmtNl(num(st.messages) || 0);
  $('hdr-messages').textContent = messages;
  $('st-messages').textContent = messages;
  $('hdr-online').textContent = String(online);
  $('st-online').textContent = String(online);
  $('st-chats').textContent = String(num(st.chats) || 0);
  $('st-uptime').textContent = fmtUptime(num(st.uptime_s) || 0);
  setDot(online > 0 ? TEAL : IDLE);
}

/** fetchAll: one poll of both endpoints, in parallel. */
export async function fetchAll(): Promise<void> {
  try {
    const [st, lg] = (await Promise.all([getJson('/api/stats'), getJson('/api/ledger')])) as [
      Record<string, unknown> | null,
      Record<string, unknown> | null,
    ];
    if (st?.ok === true) applyStats(st);
    if (lg?.ok === true && lg.entries !== undefined) {
      if (!Array.isArray(lg.entries)) throw new TypeError('ledger entries is not a list');
      const refresh = allEntries.length > 0;
      allEntries = lg.entries.map(toRecord);
      renderFeed(allEntries, refresh);
    }
  } catch {
    setDot(RED);
  }
}

/** Sets up the static parts and polls from now on, every 5 s without end. */
export function startFeed(relayUrl: string): void {
  httpBase = httpBaseOf(relayUrl);
  const graph = $('graph');
  graph.replaceChildren(...Array.from({ length: BARS }, () => el('div', 'bar')));
  let host = '';
  try {
    host = new URL(httpBase).host;
  } catch {
    host = '';
  }
  $('relay-host').textContent = host || 'geen relay ingesteld';
  setDot(IDLE);
  if (!httpBase) return;
  void fetchAll();
  setInterval(() => void fetchAll(), POLL_MS);
}
