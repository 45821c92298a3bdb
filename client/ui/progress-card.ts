// What the user sees of an outgoing file: its progress card, a row of the
// message area rather than a timeline entry, so the next redraw takes it
// away. The bubbles themselves are the timeline's; the work is client/files'.
import { LOADING, type CardHandle } from '../files/transfer';
import { fmtSize } from '../base/format';
import { el } from './dom';

// The card's looks, for the message area's own style sheet.
export const CARD_STYLE = `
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

const div = (cls: string, text?: string): HTMLElement => el('div', cls, text);

// The card of a file being sent, for the end of the message area.
export function progCard(name: string, size: number): ProgCard {
  const row = div('prog-row');
  const card = div('prog');
  const track = div('prog-track');
  const bar = div('prog-bar');
  const status = div('prog-st mono', LOADING);
  track.append(bar);
  card.append(div('prog-name', `📎 ${name} (${fmtSize(size)})`), track, status);
  row.append(card);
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
