// What the user sees of file transfer: the progress card of an outgoing file
// (a row of the message area, not a timeline entry, so the next redraw takes
// it away), the ways files come in (the attach button's chooser and a drop
// anywhere on the window) and the save action of a received file bubble. The
// bubbles themselves are the timeline's; the work is client/files'.
import type { Conversation } from '../conversation/types';
import {
  LOADING, downloadFile, dropFiles, handleFiles, setFileUi, type CardHandle, type FileLike,
} from '../files/files';
import { addAreaStyle, appendToArea, setFileOpenHook } from './timeline';
import { fmtSize } from '../base/format';

export { fmtSize };

const CARD_STYLE = `
.prog-row { display: flex; justify-content: flex-end; padding: 2px 4px; animation: fade-up .4s ease both; }
.prog { max-width: 320px; width: 100%; box-sizing: border-box; background: #1e293b; border: 1px solid #334155;
  border-radius: 16px; padding: 12px; }
.prog-name { font-size: 13px; font-weight: 500; color: #fff; margin-bottom: 8px; overflow: hidden;
  text-overflow: ellipsis; white-space: nowrap; }
.prog-track { height: 6px; background: #334155; border-radius: 9999px; overflow: hidden; }
.prog-bar { height: 100%; width: 0%; background: #14b8a6; border-radius: 4px; transition: width .3s; }
.prog-st { margin-top: 6px; font-size: 11px; color: #64748b; }
`;

export interface ProgCard {
  row: HTMLElement;
  bar: HTMLElement;
  status: HTMLElement;
}

function div(cls: string, text?: string): HTMLElement {
  const e = document.createElement('div');
  e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Draws the card at the end of the message area. The conversation is the one
// on screen: files are only ever sent from it.
export function addProgMsg(_c: Conversation, name: string, size: number): ProgCard {
  const row = div('prog-row');
  const card = div('prog');
  const track = div('prog-track');
  const bar = div('prog-bar');
  const status = div('prog-st mono', LOADING);
  track.append(bar);
  card.append(div('prog-name', `📎 ${name} (${fmtSize(size)})`), track, status);
  row.append(card);
  appendToArea(row);
  return { row, bar, status };
}

export function updateProg(card: CardHandle, pct: number, status: string): void {
  const h = card as ProgCard | null | undefined;
  if (!h || !h.bar || !h.status) return;
  h.bar.style.width = pct + '%';
  h.status.textContent = status;
}

export function removeProg(card: CardHandle): void {
  (card as ProgCard | null | undefined)?.row?.remove();
}

// Accepting every drag keeps the window from opening a dropped file itself.
function onDragOver(e: DragEvent): void {
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
}

function onDrop(e: DragEvent): void {
  e.preventDefault();
  const list = e.dataTransfer?.files;
  if (list && list.length) void dropFiles(Array.from(list) as FileLike[]);
}

export function initFiles(): void {
  addAreaStyle(CARD_STYLE);
  setFileUi({ addProgMsg, updateProg, removeProg });
  setFileOpenHook(downloadFile);
  window.addEventListener('dragenter', onDragOver);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('drop', onDrop);
}

// The attach button's chooser (cleared by the input row already).
export function chosenFiles(list: File[]): void {
  void handleFiles(list);
}
