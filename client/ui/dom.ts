// Helpers of the interface that every view may use and that use no view:
// finding, showing and making elements, the clipboard, and the keyboard
// handling every modal layer shares.

export function $<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

export function show(id: string, on: boolean): void {
  const e = $(id);
  if (e) e.hidden = !on;
}

export function setText(id: string, text: string): void {
  const e = $(id);
  // The same text again would still cost the engine a layout and a frame.
  if (e && e.textContent !== text) e.textContent = text;
}

// A line that shows its text, and is hidden while there is none (null).
export function showText(id: string, text: string | null): void {
  const e = $(id);
  if (!e) return;
  e.textContent = text ?? '';
  e.hidden = text === null;
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function button(cls: string, text: string): HTMLButtonElement {
  const b = el('button', cls, text);
  b.type = 'button';
  return b;
}

// A refused clipboard write is ignored: callers confirm anyway.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // refused or unavailable
  }
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface ModalHandle {
  close(): void;
}

// Shows `layer` as a modal: Escape calls onEscape, Tab and Shift+Tab cycle
// through the layer's own controls, and close() gives the focus back to what
// held it before. `first` gets the focus now.
export function openModal(layer: HTMLElement, first: HTMLElement | null, onEscape: () => void): ModalHandle {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const onKey = (e: KeyboardEvent): void => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    } else if (e.key === 'Tab') {
      const items = Array.from(layer.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((x) => x.offsetParent !== null);
      if (!items.length) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
      e.preventDefault();
      items[next].focus();
    }
  };
  // Focus that leaves the layer some other way (a click outside, say) comes back.
  const onFocusIn = (e: FocusEvent): void => {
    if (e.target instanceof Node && !layer.contains(e.target)) first?.focus();
  };
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocusIn);
  layer.hidden = false;
  first?.focus();
  let open = true;
  return {
    close() {
      if (!open) return;
      open = false;
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      layer.hidden = true;
      if (before?.isConnected) before.focus();
    },
  };
}
