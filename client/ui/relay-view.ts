// The relay's pieces of the interface: the state in the top bar and on the
// welcome screen, the countdown, the configuration tip, the online column
// (counters, search, presence rows, ledger rows), the incoming-request card
// and the landing ticker. Everything that came from the relay or from other
// users is set as text; innerHTML is used only for our own fixed markup.
import './relay-view.css';
import { avatarSeed, fractalParams, drawFractal } from './avatar';
import { $, button, copyText, el, setText, show, showText } from './dom';
import { noteRequest } from './unread';
import { relayStateView } from './ui-rules';
import {
  ledgerRowMeta, relay, type LedgerEntry, type LedgerListView, type PresenceEntry, type RelayView, type TickerBlock,
} from '../relay/client';

// ---- state display ----------------------------------------------------------

function relayState(state: string, onion: boolean): void {
  const v = relayStateView(state, onion);
  const dot = $('rl-dot');
  if (dot) {
    dot.removeAttribute('style');
    dot.className = 'rl-dot';
    dot.style.background = v.dot;
    if (v.state === 'on') dot.style.boxShadow = `0 0 6px ${v.dot}`;
  }
  setText('rl-lbl', v.label);
  showText('relay-hint', v.hint);
  show('online-badge', v.onlineBadge);
  show('relay-welcome-hint', v.box !== null);
  if (v.box) {
    setText('relay-welcome-title', v.box.title);
    if (v.box.sub !== undefined) setText('relay-welcome-sub', v.box.sub);
  }
}

function countdown(label: string | null): void {
  show('relay-countdown-badge', label !== null);
  if (label !== null) setText('relay-countdown-lbl', label);
}

function relayHintSub(text: string): void {
  setText('relay-welcome-sub', text);
}

const TIP = `
  <div class="rv-tip-title">📡 Relay instellen (optioneel)</div>
  <div class="rv-tip-text">Zet het relay-adres in de build-instellingen van de app of als globale waarde in de pagina:</div>
  <div class="rv-code mono">_VELOCRIN_RELAY = "wss://relay.voorbeeld.nl"</div>
  <div class="rv-code mono">// Via Tor (.onion):<br>_VELOCRIN_RELAY_ONION = "ws://voorbeeldadres.onion"</div>
  <button type="button" class="rv-tip-close">Sluiten</button>`;

function showConfigTip(): void {
  if ($('relay-config-tip')) return;
  const tip = el('div', 'rv-tip');
  tip.id = 'relay-config-tip';
  tip.innerHTML = TIP;
  tip.querySelector('.rv-tip-close')!.addEventListener('click', () => tip.remove());
  document.body.append(tip);
  setTimeout(() => {
    tip.classList.add('rv-fade');
    setTimeout(() => tip.remove(), 400);
  }, 15_000);
}

// ---- online column ------------------------------------------------------------

const HEAD = `
  <div class="rv-title-row">
    <span class="rv-title mono">ACTIEVE GEBRUIKERS</span>
    <button type="button" id="ledger-refresh" class="rv-refresh mono" title="Ververs ledger" aria-label="Ververs ledger">↺</button>
  </div>
  <div class="rv-desc">Wie is er nu online en eerder verstuurde berichten (anoniem — alleen hash zichtbaar).</div>
  <div class="rv-tiles">
    <div class="rv-tile"><div id="st-msgs" class="rv-val mono rv-teal">—</div><div class="rv-lab">berichten</div></div>
    <div class="rv-tile"><div id="st-chats" class="rv-val mono rv-teal">—</div><div class="rv-lab">gesprekken</div></div>
    <div class="rv-tile"><div id="st-online" class="rv-val mono rv-green">—</div><div class="rv-lab">online</div></div>
  </div>
  <div class="rv-search">
    <input id="ledger-search" class="mono" type="text" maxlength="16" placeholder="Zoek hash…" autocomplete="off" spellcheck="false">
    <button type="button" id="ledger-clear" class="rv-clear" hidden>✕</button>
  </div>`;

function list(): HTMLElement | null {
  return $('ledger-col-list');
}

function buildColumn(): void {
  const head = $('ledger-col-head');
  const l = list();
  if (!head || !l) return;
  head.innerHTML = HEAD;
  l.classList.add('rv-list');
  l.replaceChildren(el('div', 'rv-start mono', '📡 Verbind om te zien wie online is'));
  $('ledger-refresh')!.addEventListener('click', () => void relay.fetchLedger());
  const search = $('ledger-search') as HTMLInputElement;
  search.addEventListener('input', () => relay.filterLedger(search.value));
  $('ledger-clear')!.addEventListener('click', () => relay.clearLedgerSearch());
  l.addEventListener('scroll', () => relay.onLedgerScroll(l));
}

function onlineCounter(text: string): void {
  setText('online-count', text);
}

function tiles(t: { messages?: string; chats?: string; online?: string }): void {
  const set = (id: string, v: string | undefined) => {
    if (v !== undefined) setText(id, v);
  };
  set('st-msgs', t.messages);
  set('st-chats', t.chats);
  set('st-online', t.online);
}

function avatarCircle(cls: string, hint: string | undefined, nick: string, size: number, delayMs: number): HTMLElement {
  const box = el('div', cls);
  if (hint) {
    const cv = el('canvas');
    cv.width = size;
    cv.height = size;
    box.append(cv);
    const draw = () => drawFractal(cv, fractalParams(avatarSeed(hint)));
    if (delayMs > 0) setTimeout(draw, delayMs);
    else draw();
  } else {
    box.append(el('span', 'rv-initial', nick.charAt(0).toUpperCase()));
  }
  return box;
}

function buildPresenceRow(e: PresenceEntry): HTMLElement {
  const row = el('div', 'pr-row');
  row.append(avatarCircle('pr-av', e.avatarHint, e.nick, 32, 0));
  const mid = el('div', 'pr-mid');
  mid.append(el('div', 'pr-nick', e.nick), el('div', 'pr-status mono', '● online'));
  const btn = button('pr-btn', 'Verbind');
  row.append(mid, btn);
  row.addEventListener('click', () => relay.quickConnect(e));
  return row;
}

function renderPresence(rows: readonly PresenceEntry[]): void {
  const l = list();
  if (!l) return;
  for (const old of l.querySelectorAll(':scope > .pr-head, :scope > .pr-row')) old.remove();
  if (rows.length === 0) return;
  const head = el('div', 'pr-head mono', 'WIE IS ONLINE');
  l.prepend(head);
  head.after(...rows.map(buildPresenceRow));
}

const LEDGER_ITEMS = ':scope > .lg-row, :scope > .lg-notice, :scope > .lg-more, :scope > .rv-start';

function ledgerRow(e: LedgerEntry, withTooltip: boolean, live: boolean): HTMLElement {
  const row = el('div', live ? 'lg-row rv-slide' : 'lg-row');
  const l1 = el('div', 'lg-l1');
  const copy = button('lg-copy', '⎘');
  copy.setAttribute('aria-label', 'Hash kopiëren');
  if (withTooltip) copy.title = 'Hash kopiëren';
  copy.addEventListener('click', (ev) => {
    ev.stopPropagation();
    void copyText(e.h);
    copy.textContent = '✓';
    setTimeout(() => (copy.textContent = '⎘'), 1200);
  });
  l1.append(el('span', 'lg-h', e.h + '…'), copy);
  row.append(l1, el('div', 'lg-l2', ledgerRowMeta(e)));
  return row;
}

const ledgerView: LedgerListView = {
  rowCount: () => list()?.querySelectorAll(':scope > .lg-row').length ?? 0,
  clear() {
    for (const n of list()?.querySelectorAll(LEDGER_ITEMS) ?? []) n.remove();
  },
  appendRows(entries, withTooltip) {
    list()?.append(...entries.map((e) => ledgerRow(e, withTooltip, false)));
  },
  insertLiveRow(e) {
    const l = list();
    if (!l) return;
    const row = ledgerRow(e, true, true);
    const first = l.querySelector(LEDGER_ITEMS);
    if (first) first.before(row);
    else l.append(row);
  },
  removeLastRow() {
    const rows = list()?.querySelectorAll(':scope > .lg-row');
    rows?.[rows.length - 1]?.remove();
  },
  notice(text) {
    list()?.querySelector(':scope > .lg-notice')?.remove();
    if (text !== null) list()?.append(el('div', 'lg-notice mono', text));
  },
  hasNotice: () => !!list()?.querySelector(':scope > .lg-notice'),
  loadMore(text) {
    list()?.querySelector(':scope > .lg-more')?.remove();
    if (text === null) return;
    const more = el('div', 'lg-more mono', text);
    more.addEventListener('click', () => relay.loadMoreLedger());
    list()?.append(more);
  },
  hasLoadMore: () => !!list()?.querySelector(':scope > .lg-more'),
  showClear(shown) {
    show('ledger-clear', shown);
  },
  setSearch(text) {
    const s = $('ledger-search') as HTMLInputElement | null;
    if (s) s.value = text;
  },
};

// ---- incoming request ------------------------------------------------------------

const REQ_BODY = 'Plak ook jouw adres bij je amice, of klik <b>Accepteer</b> om direct terug te verbinden.';

function showIncomingRequest(nick: string, bundle: string, hint: string): void {
  $('req-card')?.remove();
  const cut = nick.slice(0, 20);
  const card = el('div', 'req-card');
  card.id = 'req-card';
  card.setAttribute('role', 'dialog');
  const top = el('div', 'req-top');
  const titles = el('div', 'req-titles');
  titles.append(el('div', 'req-title', '📨 Inkomend verzoek'), el('div', 'req-who mono', `${cut} wil verbinden`));
  const close = button('req-x', '✕');
  close.setAttribute('aria-label', 'Sluiten');
  close.addEventListener('click', () => relay.dismissRequest());
  top.append(avatarCircle('req-av', hint, nick, 40, 50), titles, close);
  const body = el('div', 'req-body');
  body.innerHTML = REQ_BODY;
  const btns = el('div', 'req-btns');
  const ok = button('req-ok', '⚡ Accepteer & verbind');
  ok.addEventListener('click', () => relay.acceptRequest(bundle, cut));
  const later = button('req-later', 'Later');
  later.addEventListener('click', () => relay.dismissRequest());
  btns.append(ok, later);
  card.append(top, body, btns);
  document.body.append(card);
  noteRequest(nick);
}

function hideIncomingRequest(fade: boolean): void {
  const card = $('req-card');
  if (!card) return;
  if (!fade) {
    card.remove();
    return;
  }
  card.id = '';
  card.classList.add('req-fade');
  setTimeout(() => card.remove(), 500);
}

// ---- landing ticker ----------------------------------------------------------------

function ticker(blocks: readonly TickerBlock[]): void {
  const strip = $('chain-ticker');
  if (!strip) return;
  const parts: HTMLElement[] = [];
  for (const b of blocks) {
    const block = el('span', 'tk-block');
    block.append(el('span', '', b.h), el('span', 'tk-dot', '·'), el('span', '', b.size), el('span', 'tk-dot', '·'), el('span', '', b.time));
    parts.push(block, el('span', 'tk-arrow', '→'));
  }
  strip.replaceChildren(...parts);
  // Start the scroll again from its beginning.
  strip.style.animation = 'none';
  void strip.offsetWidth;
  strip.style.animation = '';
}

// ---- start-up ------------------------------------------------------------------------

// What of the relay's view this module draws; the rest (toasts, the connect
// screen) belongs to other views and is joined to it at start-up.
export const relayViewParts = {
  relayState,
  countdown,
  relayHintSub,
  showConfigTip,
  onlineCounter,
  tiles,
  renderPresence,
  showIncomingRequest,
  hideIncomingRequest,
  ledger: ledgerView,
  ticker,
} satisfies Partial<RelayView>;

export function initRelayView(): void {
  buildColumn();
}
