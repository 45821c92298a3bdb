// The connect form: the contact address and the name it gives the
// conversation, the form's error line and its button.
import { $, showText } from './dom';
import { nickFromAddress } from './ui-rules';

export const BUSY_LABEL = '⟳ Verbinding maken…';
export const IDLE_LABEL = '⚡ Verbinden';

// The name field holds what the address filled in (not typed by the user).
let nameFilled = false;

// A name the address filled in is no typed name: the address's nick then
// names the conversation in full, not cut to the field's length.
export function connectInput(): { address: string; name: string } {
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const name = $('peer-name') as HTMLInputElement | null;
  return { address: key?.value ?? '', name: nameFilled ? '' : (name?.value ?? '') };
}

export function setConnectError(text: string | null): void {
  showText('conn-err', text);
}

export function setConnectButton(disabled: boolean, label: string): void {
  const btn = $('conn-btn') as HTMLButtonElement | null;
  if (!btn) return;
  btn.disabled = disabled;
  btn.textContent = label;
}

// An empty form with its button ready, the address field focused soon after
// (once the screen has been laid out), unless the user is already typing in
// one of the form's fields: the keys would jump into the address.
export function resetConnectForm(): void {
  fillConnect('', '');
  setConnectError(null);
  setConnectButton(false, IDLE_LABEL);
  setTimeout(() => {
    if (!$('conn-scr')?.contains(document.activeElement)) $('peer-key')?.focus();
  }, 80);
}

export function connectBusy(): boolean {
  return ($('conn-btn') as HTMLButtonElement | null)?.disabled === true;
}

// The name field was typed in: from now on it is the user's.
export function nameEdited(): void {
  nameFilled = false;
}

// A pasted contact address that carries a nick names the conversation,
// unless the user typed a name; a nick filled in from an earlier address
// gives way to the new one's.
export function addressEdited(): void {
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const name = $('peer-name') as HTMLInputElement | null;
  if (!key || !name || (name.value !== '' && !nameFilled)) return;
  const nick = nickFromAddress(key.value);
  name.value = nick === null ? '' : nick.slice(0, name.maxLength > 0 ? name.maxLength : 30);
  nameFilled = name.value !== '';
}

// Puts an address (and a name, when given) into the form, as a peer's
// accepted request does before the handshake runs.
export function fillConnect(address: string, name: string | null): void {
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const nm = $('peer-name') as HTMLInputElement | null;
  if (key) key.value = address;
  if (nm && name !== null) nm.value = name;
  nameFilled = nm !== null && name !== null && name !== '';
}
