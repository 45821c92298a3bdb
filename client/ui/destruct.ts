// The chat header's two tools: the auto-wipe timer, which makes bubbles drawn
// while it is on fade away after its minutes, and the export of the
// conversation's timeline as a readable JSON file.
//
// An expired message also leaves the timeline: a wipe that came back on the
// next redraw, or stayed in the export and in memory (a received file's data
// with it), would not be one. A redraw's copy of the bubble, if the user
// switched away and back in the meantime, goes at the next redraw.
import { activeConv } from '../conversation/conversation';
import type { Conversation, TimelineEntry } from '../conversation/types';
import { platform } from '../platform';
import { ui } from '../port';
import { showDestruct } from './conversation-list';
import { setExpiryHook, sysMsg } from './timeline';

export const DEST = [0, 5, 10, 30] as const;
export const FADE_MS = 700;
export const EXPORT_MIME = 'application/json';
export const OWN_TEXT = '[versleuteld]';

export const destructLabel = (n: number): string => (n ? `⏱ Wis na ${n}min` : '⏱ Auto-wis');
export const destructNotice = (n: number): string =>
  n ? `🔥 Berichten verdwijnen na ${n} minuten.` : 'Auto-wis uitgeschakeld.';

export function nextDestruct(current: number | undefined): number {
  const i = DEST.indexOf((current ?? 0) as (typeof DEST)[number]);
  return DEST[(Math.max(i, 0) + 1) % DEST.length]!;
}

export function cycleDestruct(): void {
  const c = activeConv();
  if (!c) return;
  c.destructTimer = nextDestruct(c.destructTimer);
  showDestruct(c);
  sysMsg(c, destructNotice(c.destructTimer));
}

// Fades the bubble after its minutes and takes it out 700 ms later; a bubble
// a redraw already removed stays removed. Nothing cancels a running expiry.
export function schedDestruct(bubble: HTMLElement, minutes: number, onGone?: () => void): void {
  if (!(minutes > 0)) return;
  platform.setTimer(() => {
    bubble.style.transition = 'opacity .6s, transform .5s';
    bubble.style.opacity = '0';
    bubble.style.transform = 'scale(0.9)';
    platform.setTimer(() => {
      bubble.remove();
      onGone?.();
    }, FADE_MS);
  }, minutes * 60000);
}

function dropEntry(c: Conversation, entry: TimelineEntry): void {
  const i = c.msgs.indexOf(entry);
  if (i < 0) return;
  c.msgs.splice(i, 1);
  ui.renderList();
}

export function initDestruct(): void {
  setExpiryHook((bubble, minutes, c, entry) => schedDestruct(bubble, minutes, () => dropEntry(c, entry)));
}

// ---- export -------------------------------------------------------------------------

export interface ExportItem {
  dir: TimelineEntry['dir'];
  t: string;
  text?: string;
}

export interface ExportRecord {
  exported: string;
  name: string;
  msgs: ExportItem[];
}

function exportItem(m: TimelineEntry): ExportItem {
  if (m.dir === 'sent') return { dir: m.dir, t: m.t, text: OWN_TEXT };
  const d = m.data as { type?: unknown; text?: unknown };
  if (m.dir === 'recv' && d.type === 'file') return { dir: m.dir, t: m.t };
  return { dir: m.dir, t: m.t, text: typeof d.text === 'string' ? d.text : '' };
}

export function exportRecord(c: Pick<Conversation, 'name' | 'msgs'>, at: number): ExportRecord {
  return { exported: new Date(at).toISOString(), name: c.name, msgs: c.msgs.map(exportItem) };
}

// JSON.stringify leaves characters beyond ASCII as they are and writes no
// final line feed.
export function exportText(rec: ExportRecord): string {
  return JSON.stringify(rec, null, 2);
}

// Without the u flag the class matches 16-bit code units, so a character
// outside the basic plane becomes two "-".
export function exportFileName(name: string, at: number): string {
  return `velocrin-${name.replace(/[^A-Za-z0-9_]/g, '-')}-${at}.json`;
}

export function exportConv(): void {
  const c = activeConv();
  if (!c) return;
  const at = platform.clock();
  ui.download(exportFileName(c.name, at), exportText(exportRecord(c, at)), EXPORT_MIME);
}
