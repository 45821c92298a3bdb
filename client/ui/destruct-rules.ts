// The auto-wipe and export rules that need no document: the timer cycle and
// its texts, a bubble's expiry, and the export record, text and file name.
import type { Conversation, TimelineEntry } from '../base/records';
import { platform } from '../platform';

export const DEST = [0, 5, 10, 30] as const;
export const FADE_MS = 700;
export const EXPORT_MIME = 'application/json';
export const OWN_TEXT = '[versleuteld]';

export const destructLabel = (n: number): string => (n ? `⏱ Wis na ${n}min` : '⏱ Auto-wis');
export const destructNotice = (n: number): string =>
  n ? `🔥 Berichten verdwijnen na ${n} minuten.` : 'Auto-wis uitgeschakeld.';

// A timer that is missing or not one of DEST counts as off.
export function nextDestruct(current: number | undefined): number {
  const i = DEST.indexOf((current ?? 0) as (typeof DEST)[number]);
  return DEST[(Math.max(i, 0) + 1) % DEST.length]!;
}

// What an expiry needs of a bubble.
export interface Fading {
  style: { animation: string; transition: string; opacity: string; transform: string };
  remove(): void;
}

// After its minutes, fades whatever bubble `current` gives for the entry at
// that moment (none while its conversation is not on screen) and takes out
// the one shown 700 ms later, so a redraw in between cannot bring it back.
// Nothing cancels a running expiry.
export function schedDestruct(current: () => Fading | null, minutes: number, onGone?: () => void): void {
  if (!(minutes > 0)) return;
  platform.setTimer(() => {
    const bubble = current();
    if (bubble) {
      // The entry animation holds its end state over inline styles; without
      // it the transition runs from where that animation left the bubble.
      bubble.style.animation = 'none';
      bubble.style.transition = 'opacity .6s, transform .5s';
      bubble.style.opacity = '0';
      bubble.style.transform = 'scale(0.9)';
    }
    platform.setTimer(() => {
      current()?.remove();
      onGone?.();
    }, FADE_MS);
  }, minutes * 60000);
}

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

// Own messages are not kept in clear; a received file has no text at all.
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
