// Modal layers of our own: the confirmation question (in place of the
// engine's, which titles itself with the document's address and answers in
// English) and the keyboard handling every modal layer shares: Escape
// closes, Tab stays inside, and the focus goes back where it was.
import './dialog.css';

export const CONFIRM_OK = 'OK';
export const CONFIRM_CANCEL = 'Annuleer';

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

let pending: ((yes: boolean) => void) | null = null;

function button(cls: string, text: string): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  return b;
}

// Asks the question; true for OK (or Enter), false for Annuleer, Escape or a
// click beside the card. A newer question answers an open one with false.
export function confirmDialog(question: string): Promise<boolean> {
  pending?.(false);
  const layer = document.createElement('div');
  layer.className = 'cf-modal';
  layer.id = 'confirm-modal';
  const card = document.createElement('div');
  card.className = 'cf-card';
  card.setAttribute('role', 'alertdialog');
  card.setAttribute('aria-modal', 'true');
  const text = document.createElement('p');
  text.className = 'cf-text';
  text.id = 'confirm-text';
  text.textContent = question;
  card.setAttribute('aria-describedby', text.id);
  const cancel = button('btn-second cf-cancel', CONFIRM_CANCEL);
  const ok = button('btn-primary cf-ok', CONFIRM_OK);
  const row = document.createElement('div');
  row.className = 'cf-btns';
  row.append(cancel, ok);
  card.append(text, row);
  layer.append(card);
  layer.hidden = true;
  document.body.append(layer);

  return new Promise((resolve) => {
    let modal: ModalHandle | null = null;
    const answer = (yes: boolean): void => {
      if (pending !== answer) return;
      pending = null;
      modal?.close();
      layer.remove();
      resolve(yes);
    };
    pending = answer;
    ok.addEventListener('click', () => answer(true));
    cancel.addEventListener('click', () => answer(false));
    layer.addEventListener('click', (e) => {
      if (e.target === layer) answer(false);
    });
    // Enter on Annuleer is Annuleer's own click; anywhere else it confirms.
    layer.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.target === cancel) return;
      e.preventDefault();
      answer(true);
    });
    modal = openModal(layer, ok, () => answer(false));
  });
}
