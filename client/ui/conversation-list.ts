// The sidebar's conversation list, the chat header, the audit bar and the
// safety-number dialog. The list itself (convs, activeId) belongs to the
// conversation module; this file draws it and switches between its entries.
// Names and texts are always set as text.
import './conversation-list.css';
import {
  MAX, activeConv, activeId, convs, endConv as dropConv, getConv, setActiveId,
} from '../conversation/conversation';
import type { Conversation } from '../conversation/types';
import { sha256, wipe } from '../crypto/primitives';
import { relay } from '../port';
import { drawFractal, fractalParams } from './avatar';
import { confirmDialog, openModal, type ModalHandle } from './dialog';
import { closeSidebar, hidePaste, setNav, showScreen, showWelcome } from './app-shell';
import { renderMsgs } from './timeline';
import { auditView, lastMessageTime, listPreview, snClipboardText } from './ui-rules';
import { clearUnread, unreadOf } from './unread';

export { MAX, activeConv };

export const SN_COPY_LABEL = '📋 Kopieer alle nummers';
export const SN_COPY_DONE_MS = 2000;

const $ = (id: string): HTMLElement | null => document.getElementById(id);

export function convCount(): number {
  return convs.length;
}

export function isActive(c: Conversation): boolean {
  return activeId !== null && c.id === activeId;
}

export function clearActive(): void {
  setActiveId(null);
}

// A refused clipboard write is ignored: callers confirm anyway.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // refused or unavailable
  }
}

// ---- avatar -----------------------------------------------------------------------

// The picture follows the send chain: the digest of the current send chain
// key, taken now (the key is replaced at the next send). Until the digest is
// ready, and when it fails, the circle stays empty.
function convAvatar(c: Conversation): HTMLElement {
  const box = document.createElement('div');
  box.className = 'cv-av';
  const key = c.sendChainKey;
  if (!key) {
    box.classList.add('cv-av-letter');
    // by code point, so a name that starts with an emoji keeps it whole
    box.textContent = (Array.from(c.name)[0] ?? '').toUpperCase();
    return box;
  }
  const cv = document.createElement('canvas');
  cv.width = 40;
  cv.height = 40;
  box.append(cv);
  const copy = key.slice();
  sha256(copy)
    .then((d) => drawFractal(cv, fractalParams(d)))
    .catch(() => {})
    .finally(() => wipe(copy));
  return box;
}

// ---- list ---------------------------------------------------------------------------

function buildRow(c: Conversation): HTMLElement {
  const row = document.createElement('div');
  row.className = 'conv-row' + (isActive(c) ? ' active' : '');
  row.id = 'ci-' + c.id;
  row.addEventListener('click', () => showChat(c.id));

  const txt = document.createElement('div');
  txt.className = 'cr-txt';
  const nm = document.createElement('div');
  nm.className = 'cr-nm';
  nm.textContent = c.name;
  const pv = document.createElement('div');
  pv.className = 'cr-pv';
  pv.textContent = listPreview(c);
  txt.append(nm, pv);

  const meta = document.createElement('div');
  meta.className = 'cr-meta';
  const time = document.createElement('span');
  time.className = 'cr-time';
  time.textContent = lastMessageTime(c);
  const marks = document.createElement('div');
  marks.className = 'cr-marks';
  const n = unreadOf(c);
  if (n > 0) {
    const badge = document.createElement('span');
    badge.className = 'cr-unread';
    badge.textContent = n > 99 ? '99+' : String(n);
    badge.title = n === 1 ? '1 nieuw bericht' : `${n} nieuwe berichten`;
    marks.append(badge);
  }
  const dot = document.createElement('span');
  dot.className = 'cr-dot' + (c.connected ? ' on' : '');
  marks.append(dot);
  meta.append(time, marks);

  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'cr-del';
  del.textContent = '✕';
  del.title = 'Verwijderen';
  del.addEventListener('click', (e) => {
    e.stopPropagation();
    void deleteConv(c);
  });

  row.append(convAvatar(c), txt, meta, del);
  return row;
}

export function renderList(): void {
  const list = $('conv-list');
  const empty = $('conv-empty');
  if (!list) return;
  for (const row of list.querySelectorAll('.conv-row')) row.remove();
  if (empty) empty.hidden = convs.length > 0;
  for (const c of convs) {
    const row = buildRow(c);
    if (empty) list.insertBefore(row, empty);
    else list.append(row);
  }
  limitNewButton();
}

function limitNewButton(): void {
  const btn = $('new-btn') as HTMLButtonElement | null;
  if (btn) btn.disabled = convs.length >= MAX;
}

// After a conversation is gone: the first one left, else the welcome screen.
function showFirstOrWelcome(): void {
  if (convs.length) showChat(convs[0].id);
  else showWelcome();
}

async function deleteConv(c: Conversation): Promise<void> {
  if (!(await ask(`Gesprek met ${c.name} verwijderen?`))) return;
  const wasActive = isActive(c);
  dropConv(c);
  if (wasActive) showFirstOrWelcome();
  renderList();
}

// ---- confirmation -------------------------------------------------------------------------

export async function ask(question: string): Promise<boolean> {
  try {
    return (await confirmDialog(question)) === true;
  } catch {
    return false;
  }
}

// ---- chat screen ------------------------------------------------------------------------------

export function showChat(id: number): void {
  const c = getConv(id);
  if (!c) return;
  setActiveId(c.id);
  showScreen('chat');

  const nm = $('ch-nm');
  if (nm) nm.textContent = c.name;
  const st = $('ch-st');
  if (st) st.textContent = (relay.relayOn() ? '📡 Relay · ' : '') + 'Verbonden · quantum-veilig 🔒';

  showDestruct(c);
  $('ch-av')?.replaceChildren(convAvatar(c));

  renderMsgs(c);
  hidePaste();
  updateAudit(c);

  const inp = $('msg-inp') as HTMLTextAreaElement | null;
  if (inp) {
    const ready = c.chainKey !== null;
    inp.disabled = !ready;
    inp.placeholder = ready ? 'Typ een bericht…' : 'Verbind eerst voor je een bericht kunt sturen…';
    inp.style.opacity = ready ? '1' : '0.5';
  }

  clearUnread(c);
  for (const row of document.querySelectorAll('#conv-list .conv-row')) {
    row.classList.toggle('active', row.id === 'ci-' + c.id);
  }
  document.querySelector(`#ci-${c.id} .cr-unread`)?.remove();
  limitNewButton();
  closeSidebar();
  setNav('chat', c.name);
}

// The auto-wipe button reflects the conversation's timer.
export function showDestruct(c: Conversation): void {
  const btn = $('destruct-btn');
  if (!btn) return;
  const on = c.destructTimer > 0;
  const label = on ? `Wis na ${c.destructTimer}min` : 'Auto-wis';
  // The words give way to the icon where the header is short of room; the
  // minutes then show beside it.
  const words = document.createElement('span');
  words.className = 'ch-lbl';
  words.textContent = ' ' + label;
  btn.replaceChildren('⏱', words);
  btn.setAttribute('aria-label', label);
  btn.dataset.min = on ? String(c.destructTimer) : '';
  btn.classList.toggle('armed', on);
}

export async function endConv(): Promise<void> {
  const c = activeConv();
  if (!c) return;
  if (!(await ask(`Gesprek met ${c.name} sluiten?`))) return;
  dropConv(c);
  renderList();
  showFirstOrWelcome();
}

function setItem(id: string, text: string): void {
  const el = $(id);
  if (el) el.textContent = text;
}

export function updateAudit(c: Conversation): void {
  if (!isActive(c)) return;
  const v = auditView(c);
  setItem('au-kx', v.kx);
  setItem('au-seq', v.seq);
  setItem('au-tags', v.tags);
  setItem('au-kem', v.kem ?? '0');
  setItem('au-rep', v.rep ?? '0');
  setItem('au-id', v.id ?? '—');
  const kem = $('au-kem-it');
  if (kem) kem.hidden = v.kem === null;
  const rep = $('au-rep-it');
  if (rep) rep.hidden = v.rep === null;
  const idIt = $('au-id-it');
  if (idIt) idIt.hidden = v.id === null;
}

// ---- safety numbers -------------------------------------------------------------------------------

let snModal: ModalHandle | null = null;

function snConv(): Conversation | undefined {
  const c = activeConv();
  return c && c.safetyNums.length ? c : undefined;
}

export function showSN(): void {
  const c = snConv();
  if (!c) return;
  const grid = $('sn-grid');
  grid?.replaceChildren(
    ...c.safetyNums.map((n) => {
      const tile = document.createElement('div');
      tile.className = 'sn-tile';
      tile.textContent = n;
      return tile;
    }),
  );
  setItem('sn-copy-btn', SN_COPY_LABEL);
  const modal = $('sn-modal');
  if (!modal || snModal) return;
  snModal = openModal(modal, modal.querySelector<HTMLElement>('.sn-done'), hideSN);
}

export function copySN(): void {
  const c = snConv();
  if (!c) return;
  void copyText(snClipboardText(c.safetyNums));
  setItem('sn-copy-btn', '✓ Gekopieerd!');
  setTimeout(() => setItem('sn-copy-btn', SN_COPY_LABEL), SN_COPY_DONE_MS);
}

export function hideSN(): void {
  if (!snModal) return;
  snModal.close();
  snModal = null;
  // Nothing of the numbers stays in the markup (the page copy saves the markup).
  $('sn-grid')?.replaceChildren();
}
