// The paste sheet: the field a received packet is pasted into, and its
// error line.
import { $, show } from './dom';

export function togglePaste(): void {
  const ov = $('paste-ov');
  if (!ov) return;
  if (!ov.hidden) {
    ov.hidden = true;
    return;
  }
  ov.hidden = false;
  const ta = $('paste-ta') as HTMLTextAreaElement | null;
  if (ta) ta.value = '';
  setPasteError(null);
  ta?.focus();
}

export function hidePaste(): void {
  show('paste-ov', false);
}

// The sheet open with this packet in it, as a paste into the message field
// hands it over.
export function showPaste(text: string): void {
  const ta = $('paste-ta') as HTMLTextAreaElement | null;
  if (ta) ta.value = text;
  show('paste-ov', true);
  setPasteError(null);
}

export function pasteText(): string {
  return ($('paste-ta') as HTMLTextAreaElement | null)?.value ?? '';
}

export function setPasteError(text: string | null): void {
  const err = $('paste-err');
  if (err) err.textContent = text ?? '';
}
