// The sidebar's conversation list, the chat header, the audit bar and the
// safety-number dialog. The list itself (convs, activeId) belongs to the
// conversation module; this file draws it. A row and its delete button name
// their action and conversation in the markup (data-act, data-conv); the
// action table above the views runs them. Names and texts are always set as
// text.
import './conversation-list.css';
import { MAX, activeConv, convs, isActiveConv } from '../conversation/conversation';
import type { Conversation } from '../base/records';
import { sha256, wipe } from '../crypto/primitives';
import { relay } from '../relay/client';
import { drawFractal, fractalParams } from './avatar';
import { $, copyText, openModal, setText, type ModalHandle } from './dom';
import { auditView, chatStatus, lastMessageTime, listPreview, snClipboardText } from './ui-rules';
import { unreadOf } from './unread';

export const SN_COPY_LABEL = '📋 Kopieer alle nummers';
export const SN_COPY_DONE_MS = 2000;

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

// A row opens its conversation by a click anywhere on it; for the keyboard
// its body is a button of its own, followed by the delete button.
function buildRow(c: Conversation): HTMLElement {
  const row = document.createElement('div');
  row.className = 'conv-row' + (isActiveConv(c) ? ' active' : '');
  row.id = 'ci-' + c.id;
  row.dataset.act = 'showChat';
  row.dataset.conv = String(c.id);
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'cr-open';
  open.dataset.act = 'showChat';
  if (isActiveConv(c)) open.setAttribute('aria-current', 'true');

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
  // Green while the peer can read: connected, and not known to be away.
  dot.className = 'cr-dot' + (c.connected && relay.peerInRoom(c.chatId) !== false ? ' on' : '');
  marks.append(dot);
  meta.append(time, marks);

  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'cr-del';
  del.textContent = '✕';
  del.title = 'Verwijderen';
  del.setAttribute('aria-label', `Gesprek met ${c.name} verwijderen`);
  del.dataset.act = 'deleteConv';

  open.append(convAvatar(c), txt, meta);
  row.append(open, del);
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

// ---- chat screen ------------------------------------------------------------------------------

// The chat header of the conversation now on screen.
export function showChatHead(c: Conversation): void {
  setText('ch-nm', c.name);
  showStatus(c);
  showDestruct(c);
  $('ch-av')?.replaceChildren(convAvatar(c));
}

function showStatus(c: Conversation): void {
  setText('ch-st', chatStatus({
    name: c.name, relayOn: relay.isOn(), peerIn: relay.peerInRoom(c.chatId), retentionMin: relay.retentionMinutes(),
  }));
}

// The relay went on or off, or a peer came or went: the header's status
// line and the list's dots follow.
export function presenceChanged(): void {
  const c = activeConv();
  if (c) showStatus(c);
  renderList();
}

// The list marks the conversation on screen, and nothing unread on it.
export function markActive(c: Conversation): void {
  for (const row of document.querySelectorAll('#conv-list .conv-row')) {
    const on = row.id === 'ci-' + c.id;
    row.classList.toggle('active', on);
    if (on) row.querySelector('.cr-open')?.setAttribute('aria-current', 'true');
    else row.querySelector('.cr-open')?.removeAttribute('aria-current');
  }
  document.querySelector(`#ci-${c.id} .cr-unread`)?.remove();
  limitNewButton();
}

export function unmarkActive(): void {
  for (const row of document.querySelectorAll('#conv-list .conv-row.active')) {
    row.classList.remove('active');
    row.querySelector('.cr-open')?.removeAttribute('aria-current');
  }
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

export function updateAudit(c: Conversation): void {
  if (!isActiveConv(c)) return;
  const v = auditView(c);
  setText('au-kx', v.kx);
  setText('au-seq', v.seq);
  setText('au-tags', v.tags);
  setText('au-kem', v.kem ?? '0');
  setText('au-rep', v.rep ?? '0');
  setText('au-id', v.id ?? '—');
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
  setText('sn-copy-btn', SN_COPY_LABEL);
  const modal = $('sn-modal');
  if (!modal || snModal) return;
  snModal = openModal(modal, modal.querySelector<HTMLElement>('.sn-done'), hideSN);
}

export function copySN(): void {
  const c = snConv();
  if (!c) return;
  void copyText(snClipboardText(c.safetyNums));
  setText('sn-copy-btn', '✓ Gekopieerd!');
  setTimeout(() => setText('sn-copy-btn', SN_COPY_LABEL), SN_COPY_DONE_MS);
}

export function hideSN(): void {
  if (!snModal) return;
  snModal.close();
  snModal = null;
  // Nothing of the numbers stays in the markup (the page copy saves the markup).
  $('sn-grid')?.replaceChildren();
}
