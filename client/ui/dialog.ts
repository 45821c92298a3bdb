// The confirmation question of our own, in place of the engine's, which
// titles itself with the document's address and answers in English.
import './dialog.css';
import { button, openModal, type ModalHandle } from './dom';

export const CONFIRM_OK = 'OK';
export const CONFIRM_CANCEL = 'Annuleer';

let pending: ((yes: boolean) => void) | null = null;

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

// The question as the core and the screens ask it: anything but a clear OK
// is a no.
export async function ask(question: string): Promise<boolean> {
  try {
    return (await confirmDialog(question)) === true;
  } catch {
    return false;
  }
}
