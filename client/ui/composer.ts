// The message field under the timeline: it grows with its text up to
// MSG_MAX_H, and takes text once the conversation has its chains.
import type { Conversation } from '../base/records';
import { $ } from './dom';

export const MSG_MAX_H = 128;

export function autoResize(el: HTMLTextAreaElement): void {
  el.style.height = 'auto';
  el.style.height = Math.min(el.scrollHeight + (el.offsetHeight - el.clientHeight), MSG_MAX_H) + 'px';
}

export function msgInput(): string {
  return ($('msg-inp') as HTMLTextAreaElement | null)?.value ?? '';
}

export function clearMsgInput(): void {
  const inp = $('msg-inp') as HTMLTextAreaElement | null;
  if (!inp) return;
  inp.value = '';
  inp.style.height = '';
}

// After a send or a new connection the keys go to the message again.
export function focusMsgInput(): void {
  const inp = $('msg-inp') as HTMLTextAreaElement | null;
  if (inp && !inp.disabled && !inp.closest('[hidden]')) inp.focus();
}

// The field takes text once the conversation has its chains.
export function setInputReady(c: Conversation): void {
  const inp = $('msg-inp') as HTMLTextAreaElement | null;
  if (!inp) return;
  const ready = c.chainKey !== null;
  inp.disabled = !ready;
  inp.placeholder = ready ? 'Typ een bericht…' : 'Verbind eerst voor je een bericht kunt sturen…';
  inp.style.opacity = ready ? '1' : '0.5';
}
