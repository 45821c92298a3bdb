// The timeline of a conversation and its bubbles. Bubbles live in a closed
// shadow root on the message area, with their own style sheet, so no other
// script of the page (an extension reading the page, say) can reach or query
// them; the document's markup, and so its offline copy, never holds them.
// Every text taken from an entry is set as text, never parsed as markup.
//
// An entry drawn under the conversation's auto-wipe timer fades away after
// its minutes and leaves the timeline too: a wipe that came back on the next
// redraw, or stayed in the export and in memory (a received file's data with
// it), would not be one. The expiry belongs to the entry, not to the element
// first drawn for it: a redraw in between (an outbox flush, switching
// conversations) replaces the element, and the one on screen when the time
// is up is the one that goes.
//
// For screen readers the area is a log whose new rows are announced, and
// each message is an article named by who sent it and when.
import type { Conversation, TimelineEntry } from '../base/records';
import type { FilePayload, RecvData, SentData, SysData } from '../base/records';
import { dropEntry } from '../conversation/conversation';
import { downloadFile } from './downloads';
import { $, button, copyText, el } from './dom';
import { fmtSize } from '../base/format';
import { bubbleMark, packetLine, packetPreview, sysLineText } from './ui-rules';
import { isRead } from '../conversation/receipts';
import { schedDestruct } from './destruct-rules';

export const COPY_CONFIRM_MS = 1800;

const STYLE = `
:host { display: block; }
.area { display: flex; flex-direction: column; gap: 12px; padding: 16px; box-sizing: border-box; min-height: 100%;
  font-family: Inter, system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; }
.mono { font-family: 'JetBrains Mono', ui-monospace, 'Cascadia Code', 'Fira Code', monospace; }
@keyframes fade-up { from { opacity: 0; transform: translateY(12px); } to { opacity: 1; transform: none; } }
.sys { width: 100%; margin: 8px 0; display: flex; justify-content: center; }
.pill { color: #5eead4; font-size: 12px; text-align: center; padding: 4px 16px; background: rgba(20,184,166,.08);
  border-radius: 12px; max-width: 340px; overflow-wrap: anywhere; white-space: pre-wrap; }
/* Not held at its end: a held animation would outrank the expiry's fade. */
.row { display: flex; margin-bottom: 4px; animation: fade-up .4s ease backwards; }
.row.sent { justify-content: flex-end; }
.row.recv { justify-content: flex-start; }
.col { display: flex; flex-direction: column; max-width: 75%; min-width: 0; }
.row.sent .col { align-items: flex-end; }
.row.recv .col { align-items: flex-start; }
@media (min-width: 640px) { .col { max-width: 320px; } }
@media (min-width: 1024px) { .col { max-width: 384px; } }
.bubble { padding: 10px 16px; font-size: 15px; line-height: 1.45; max-width: 100%; box-sizing: border-box;
  overflow-wrap: anywhere; word-break: break-word; white-space: pre-wrap; }
.bubble.sent { background: #14b8a6; color: #0f172a; border-radius: 18px 18px 4px 18px; }
.bubble.recv { background: #1e293b; color: #f1f5f9; border: 1px solid #334155; border-radius: 18px 18px 18px 4px; }
.file { display: flex; align-items: center; gap: 12px; padding: 12px 16px; border-radius: 16px; cursor: pointer;
  max-width: 100%; box-sizing: border-box; min-width: 0; }
button.file { border: 0; font: inherit; text-align: left; }
.file:focus-visible, .pline:focus-visible, .pcopy:focus-visible { outline: 2px solid #5eead4; outline-offset: 2px; }
.file.sent { background: #14b8a6; color: #0f172a; }
.file.recv { background: #334155; color: #fff; }
.file.recv:hover { background: #475569; }
.ico { flex: none; width: 40px; height: 40px; border-radius: 12px; display: flex; align-items: center;
  justify-content: center; font-size: 20px; }
.file.sent .ico { background: rgba(0,0,0,.15); }
.file.recv .ico { background: rgba(255,255,255,.1); }
.finfo { display: flex; flex-direction: column; min-width: 0; }
.fname { font-weight: 700; font-size: 14px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.fsize { font-size: 12px; opacity: .7; }
.foot { display: flex; align-items: center; gap: 4px; margin-top: 2px; }
.time { font-size: 12px; color: #475569; }
.ok { font-size: 11px; color: #0d9488; }
.pq { font-size: 11px; color: #115e59; }
.pline { margin-top: 2px; font-size: 11px; color: #334155; cursor: pointer; user-select: none; -webkit-user-select: none;
  background: none; border: 0; padding: 0; font-family: inherit; }
.pline:hover { color: #64748b; }
.pbox { margin-top: 4px; background: #0f172a; border: 1px solid #334155; border-radius: 12px; padding: 10px;
  width: 260px; max-width: 100%; box-sizing: border-box; }
.pbox[hidden] { display: none; }
.ptext { font-size: 10px; color: #14b8a6; opacity: .5; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.pcopy { margin-top: 8px; width: 100%; padding: 7px 10px; border: 0; border-radius: 8px; background: #14b8a6;
  color: #0f172a; font-weight: 700; font-size: 12px; cursor: pointer; font-family: inherit; }
.pcopy:hover { background: #2dd4bf; }
`;

// The message area's private container, made at the first drawing.
let area: HTMLElement | null = null;
let sheet: HTMLStyleElement | null = null;
let moreStyle = '';

// Looks of rows other modules draw into the area (the file progress card).
export function addAreaStyle(css: string): void {
  moreStyle += css;
  if (sheet) sheet.textContent += css;
}

function messageArea(): HTMLElement | null {
  if (area) return area;
  const host = $('msgs-host');
  if (!host) return null;
  const root = host.attachShadow({ mode: 'closed' });
  const style = document.createElement('style');
  style.textContent = STYLE + moreStyle;
  sheet = style;
  area = document.createElement('div');
  area.className = 'area';
  area.setAttribute('role', 'log');
  area.setAttribute('aria-live', 'polite');
  area.setAttribute('aria-label', 'Berichten');
  root.append(style, area);
  return area;
}

function scrollToEnd(): void {
  const host = $('msgs-host');
  if (host) host.scrollTop = host.scrollHeight;
}

// A received file is a button: saving it must be reachable by keyboard.
function fileBubble(dir: 'sent' | 'recv', f: Partial<FilePayload> | undefined): HTMLElement {
  const box = dir === 'recv' && f ? button('file recv', '') : el('div', 'file ' + dir);
  const mime = typeof f?.mime === 'string' ? f.mime : '';
  box.append(el('div', 'ico', mime.startsWith('image/') ? '🖼️' : '📄'));
  const info = el('div', 'finfo');
  const name = typeof f?.name === 'string' && f.name !== '' ? f.name : 'bestand';
  const size = fmtSize(f?.size) + (dir === 'recv' ? ' · Tik om te openen' : '');
  info.append(el('div', 'fname', name), el('div', 'fsize', size));
  box.append(info);
  if (dir === 'recv' && f) box.addEventListener('click', () => downloadFile(f));
  return box;
}

// The marks of each drawn sent bubble, so they follow the packet (held,
// taken, read) without a redraw of the timeline.
interface Marks {
  mark: HTMLElement;
  line: HTMLElement | null;
  box: HTMLElement | null;
}
const drawnMarks = new WeakMap<SentData, Marks>();

function showMarks(d: SentData, m: Marks): void {
  m.mark.textContent = bubbleMark(d.relayed, isRead(d));
  m.mark.hidden = m.mark.textContent === '';
  if (m.line && m.box) m.line.textContent = packetLine(d.relayed, !m.box.hidden);
}

// The marks of the conversation's drawn sent bubbles, as its entries say now.
export function refreshMarks(c: Conversation): void {
  for (const e of c.msgs) {
    const m = e.dir === 'sent' ? drawnMarks.get(e.data) : undefined;
    if (m && e.dir === 'sent') showMarks(e.data, m);
  }
}

function packetDetail(d: SentData): HTMLElement[] {
  const line = button('pline', packetLine(d.relayed, false));
  const box = el('div', 'pbox');
  box.hidden = true;
  box.append(el('div', 'ptext mono', packetPreview(d.pkt)));
  const copy = button('pcopy', '📋 Kopieer en stuur');
  copy.addEventListener('click', () => {
    void copyText(d.pkt);
    copy.textContent = '✓ Gekopieerd!';
    setTimeout(() => (copy.textContent = '📋 Kopieer en stuur'), COPY_CONFIRM_MS);
  });
  box.append(copy);
  line.addEventListener('click', () => {
    box.hidden = !box.hidden;
    line.textContent = packetLine(d.relayed, !box.hidden);
  });
  return [line, box];
}

// The row each system line is drawn in, so a count can change in place.
const sysRows = new WeakMap<object, HTMLElement>();

// What a screen reader names a message by: its sender and time.
const SELF_NAME = 'Jij';
const whoLine = (sender: string, t: string): string => `${sender} om ${t}`;

// `peer` names the sender of a received entry.
export function buildMsg(dir: TimelineEntry['dir'], data: TimelineEntry['data'], t: string, peer = ''): HTMLElement {
  if (dir === 'sys') {
    const row = el('div', 'sys');
    row.append(el('div', 'pill', sysLineText(data as Partial<SysData>)));
    sysRows.set(data, row);
    return row;
  }
  const row = el('div', 'row ' + dir);
  const col = el('div', 'col');
  col.setAttribute('role', 'article');
  col.setAttribute('aria-label', whoLine(dir === 'sent' ? SELF_NAME : peer || 'Amice', t));
  const d = data as Partial<SentData> & Partial<RecvData> & { meta?: FilePayload; text?: string };
  if (d.type === 'file') {
    col.append(fileBubble(dir, dir === 'sent' ? (d.payload as FilePayload | undefined) : d.meta));
  } else {
    const text = dir === 'sent' ? d.payload : d.text;
    col.append(el('div', 'bubble ' + dir, typeof text === 'string' ? text : ''));
  }
  const foot = el('div', 'foot');
  foot.append(el('span', 'time', t));
  let mark: HTMLElement | null = null;
  if (dir === 'sent') foot.append((mark = el('span', 'ok')));
  if (d.pq) {
    const pq = el('span', 'pq', '⚛');
    pq.title = 'Post-quantum';
    foot.append(pq);
  }
  col.append(foot);
  const detail = dir === 'sent' && typeof d.pkt === 'string' ? packetDetail(d as SentData) : [];
  col.append(...detail);
  if (mark) {
    const m = { mark, line: detail[0] ?? null, box: detail[1] ?? null };
    drawnMarks.set(d as SentData, m);
    showMarks(d as SentData, m);
  }
  row.append(col);
  return row;
}

// The element now drawn for each entry of the conversation on screen.
const drawn = new WeakMap<TimelineEntry, HTMLElement>();

function draw(c: Conversation, entry: TimelineEntry): HTMLElement {
  const b = buildMsg(entry.dir, entry.data, entry.t, c.name);
  drawn.set(entry, b);
  return b;
}

function onScreen(entry: TimelineEntry): HTMLElement | null {
  const b = drawn.get(entry);
  return b?.isConnected ? b : null;
}

// A row of another module at the end of the area; the next redraw removes it.
export function appendToArea(row: HTMLElement): boolean {
  const a = messageArea();
  if (!a) return false;
  a.append(row);
  scrollToEnd();
  return true;
}

// A new entry of the conversation on screen; sent and received ones start
// their expiry when the auto-wipe timer is on.
export function drawEntry(c: Conversation, entry: TimelineEntry): void {
  const a = messageArea();
  if (!a) return;
  a.append(draw(c, entry));
  scrollToEnd();
  if (entry.dir !== 'sys' && c.destructTimer > 0) schedDestruct(() => onScreen(entry), c.destructTimer, () => dropEntry(c, entry));
}

export function redrawEntry(entry: TimelineEntry): void {
  const row = sysRows.get(entry.data);
  if (row?.isConnected) row.replaceWith(buildMsg(entry.dir, entry.data, entry.t));
}

export function renderMsgs(c: Conversation): void {
  const a = messageArea();
  if (!a) return;
  a.replaceChildren(...c.msgs.map((m) => draw(c, m)));
  scrollToEnd();
}
