// Short notices over the whole window, for every part of the interface.
import { $ } from './dom';

export const TOAST_MS = 3500;
export const TOAST_FADE_MS = 400;

// Toasts do not queue: several at once lie on top of each other. Screen
// readers hear each through the page's one status region, which exists
// before the text arrives (a region made with its text is often not read).
export function showToast(text: string, background?: string): void {
  const live = $('toast-live');
  if (live) live.textContent = text;
  const t = document.createElement('div');
  t.className = 'toast';
  if (live) t.setAttribute('aria-hidden', 'true');
  else t.setAttribute('role', 'status');
  t.style.background = background || '#1e293b';
  t.textContent = text;
  document.body.appendChild(t);
  setTimeout(() => {
    t.classList.add('out');
    setTimeout(() => t.remove(), TOAST_FADE_MS);
  }, TOAST_MS);
}
