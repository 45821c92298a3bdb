// The app overlay's frame: the overlay over the landing view, the top bar and
// navigation trail, the sidebar with its shade, the connect form, the paste
// sheet, the growing message field, the app menu and its notification
// switch, toasts, the extension hint, the frame guard and the offline worker.
// Which screen shows, and what the buttons do, is decided above the views.
import './app-shell.css';
import type { Conversation } from '../base/records';
import { $, setText, show, showText } from './dom';
import { READER_INLINE_ID, readerForCopy } from './qr-reader';
import { navState, nickFromAddress, offlineWorkerSource, type Screen } from './ui-rules';
import { NOTIFY_OFF, NOTIFY_ON, notificationsOn } from './unread';
import { platform } from '../platform';

export const BUSY_LABEL = '⟳ Verbinding maken…';
export const IDLE_LABEL = '⚡ Verbinden';
export const TOAST_MS = 3500;
export const TOAST_FADE_MS = 400;
export const MSG_MAX_H = 128;
export const EXT_FLAG = 'vc-ext-checked';

// ---- frame guard ----------------------------------------------------------

// True when this document may run. Framed by another page, it tries to take
// the whole window instead; when that is refused it leaves an empty body.
// Either way the framed copy starts nothing (no store, no identity).
export function frameGuard(): boolean {
  let framed: boolean;
  try {
    framed = window.top !== window.self;
  } catch {
    framed = true;
  }
  if (!framed) return true;
  try {
    window.top!.location.href = window.location.href;
  } catch {
    // refused: the empty body below is all that stays
  }
  // The parser may still add the text after this script; clear again once it is done.
  const empty = (): void => document.body?.replaceChildren();
  empty();
  document.addEventListener('DOMContentLoaded', empty);
  return false;
}

// ---- overlay --------------------------------------------------------------

let extChecked = false;

export function overlayShown(): boolean {
  return $('app-ov')?.hidden === false;
}

export function showOverlay(on: boolean): void {
  show('app-ov', on);
  document.body.classList.toggle('app-open', on);
}

export function showNotifySwitch(): void {
  const on = notificationsOn();
  const sw = $('notify-toggle');
  if (!sw) return;
  sw.textContent = on ? NOTIFY_ON : NOTIFY_OFF;
  sw.setAttribute('aria-checked', String(on));
}

// ---- navigation trail -------------------------------------------------------

export function setNav(screen: Screen, label = ''): void {
  const nav = navState(screen, label);
  show('nav-sep1', nav.sep1);
  show('nav-home', nav.home);
  show('nav-sep2', nav.sep2);
  show('nav-cur', nav.cur);
  setText('nav-cur', nav.label);
}

// ---- connect form ---------------------------------------------------------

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

// ---- sidebar, menu, online column ------------------------------------------

export function openSidebar(): void {
  $('sidebar')?.classList.add('open');
  show('m-shade', true);
}

export function closeSidebar(): void {
  $('sidebar')?.classList.remove('open');
  show('m-shade', false);
}

export function toggleAppMenu(): void {
  const menu = $('app-menu');
  if (menu) menu.hidden = !menu.hidden;
}

export function closeAppMenu(): void {
  show('app-menu', false);
}

// True when the online column is shown now.
export function toggleLedger(): boolean {
  const col = $('ledger-col');
  if (!col) return false;
  col.hidden = !col.hidden;
  $('ledger-btn')?.classList.toggle('on', !col.hidden);
  return !col.hidden;
}

// ---- paste sheet ------------------------------------------------------------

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

// ---- message field ----------------------------------------------------------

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

// ---- toasts -----------------------------------------------------------------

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

// ---- extension hint -----------------------------------------------------------

function sessionFlag(): string | null {
  try {
    return sessionStorage.getItem(EXT_FLAG);
  } catch {
    return extChecked ? '1' : null;
  }
}

function setSessionFlag(): void {
  extChecked = true;
  try {
    sessionStorage.setItem(EXT_FLAG, '1');
  } catch {
    // storage refused: the in-memory flag still stops a second hint in this document
  }
}

// The hint is about browsers: the desktop app's own web view has no
// extensions and no incognito mode.
export function scheduleExtensionHint(): void {
  if (platform.shell() || sessionFlag() !== null) return;
  setSessionFlag();
  setTimeout(() => {
    try {
      extensionHint();
    } catch {
      // a probe that fails says nothing
    }
  }, 1200);
}

function extensionSign(): boolean {
  const root = document.documentElement;
  return (
    root.hasAttribute('data-extension') ||
    root.hasAttribute('data-grammarly') ||
    document.querySelector('[data-extension-id]') !== null ||
    '__parcel_require__' in window
  );
}

function extensionHint(): void {
  if (extensionSign()) {
    showToast('⚠️ Browser-extensie gedetecteerd — gebruik incognito voor maximale veiligheid.', '#7c2d12');
    return;
  }
  if (navigator.webdriver) return;
  const card = document.createElement('div');
  card.className = 'ext-hint slide-in';
  card.id = 'ext-hint';
  const body = document.createElement('div');
  const bold = document.createElement('b');
  bold.textContent = 'Tip voor maximale veiligheid:';
  body.append('🔒 ', bold, document.createElement('br'),
    'Gebruik incognito-modus en schakel extensies uit. Browser-extensies kunnen DOM-toegang hebben vóór encryptie.');
  const x = document.createElement('button');
  x.type = 'button';
  x.className = 'ext-hint-x';
  x.textContent = '✕';
  x.setAttribute('aria-label', 'Sluiten');
  x.addEventListener('click', () => card.remove());
  card.append(body, x);
  document.body.appendChild(card);
  setTimeout(() => {
    if (!card.isConnected) return;
    card.classList.add('out');
    setTimeout(() => card.remove(), 500);
  }, 8000);
}

// ---- offline worker -------------------------------------------------------------

// Only a browser showing the document over http(s) offers the worker; the
// desktop window serves the document from its own scheme, where there is no
// worker and nothing to cache (the document is inside the program).
export function registerOfflineWorker(): void {
  try {
    if (!/^https?:$/.test(location.protocol) || !('serviceWorker' in navigator)) return;
    const url = URL.createObjectURL(new Blob([offlineWorkerSource()], { type: 'text/javascript' }));
    navigator.serviceWorker.register(url).catch(() => {});
  } catch {
    // refused: ignored
  }
}

// ---- start state ------------------------------------------------------------------

// The markup may be a saved copy of the document as it was shown (overlay
// open, a chat on screen, a toast up). Whatever it holds, the frame starts
// with nothing transient left.
export function resetFrame(): void {
  showOverlay(false);
  closeAppMenu();
  closeSidebar();
  hidePaste();
  show('ledger-col', false);
  $('ledger-btn')?.classList.remove('on');
  show('sn-modal', false);
  $('sn-grid')?.replaceChildren();
  for (const el of document.querySelectorAll('body > .toast, #ext-hint')) el.remove();
  $('toast-live')?.replaceChildren();
}

// ---- the page copy ---------------------------------------------------------------

// The document as shown now, with the QR reader's binary inline, since a
// copy has no resource beside it. The message area's bubbles sit in a
// closed shadow root, which neither cloning nor serialisation includes.
export async function pageSnapshot(): Promise<string> {
  const reader = await readerForCopy();
  const root = document.documentElement.cloneNode(true) as HTMLElement;
  if (reader !== null && !root.querySelector('#' + READER_INLINE_ID)) {
    const data = document.createElement('script');
    data.type = 'application/octet-stream';
    data.id = READER_INLINE_ID;
    data.textContent = reader;
    (root.querySelector('body') ?? root).append(data);
  }
  return '<!doctype html>\n' + root.outerHTML;
}
