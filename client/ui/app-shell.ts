// The app overlay's frame: opening and closing it over the landing view, the
// top bar and navigation trail, the sidebar with its shade, the switching of
// the three screens, the paste sheet, the growing message field, the app menu,
// toasts, the keyboard table, recognition of pasted packets, the screenshot
// warning, the extension hint, the frame guard and the offline worker.
//
// What the frame needs from the rest of the client comes in through two
// small hook records filled at start-up (main.ts): `shellRelay` for the relay
// client and `shellCore` for the core's actions, so this module never reaches
// into the relay or the ratchet itself.
import './app-shell.css';
import { MAX, activeConv, convs, setActiveId } from '../conversation/conversation';
import { sysMsg } from './timeline';
import { looksLikePacket, navState, nickFromAddress, offlineWorkerSource, type Screen } from './ui-rules';
import {
  NOTIFY_OFF, NOTIFY_ON, OPEN_CHAT_EVENT, chatOfEvent, clearUnread, notificationsOn, setNotifications,
} from './unread';

export interface ShellRelay {
  // The app was opened: start the relay unless it is already wanted.
  autoStart(): void;
  toggle(): void;
  // The online column was just shown.
  ledgerShown(): void;
}

export interface ShellCore {
  connect(): void;          // the connect form's handshake
  encrypt(): void;          // send the message field's text
  decrypt(): void;          // read the paste sheet's packet
  files(list: File[]): void; // files chosen in the input row
  cycleDestruct(): void;
  exportConv(): void;
  showChat(id: number): void; // back to a conversation's chat screen
  listChanged(): void;        // a row's marks changed (its unread count)
}

const noop = (): void => {};
export const shellRelay: ShellRelay = { autoStart: noop, toggle: noop, ledgerShown: noop };
export const shellCore: ShellCore = {
  connect: noop,
  encrypt: noop,
  decrypt: noop,
  files: noop,
  cycleDestruct: noop,
  exportConv: noop,
  showChat: noop,
  listChanged: noop,
};
export function setShellRelay(p: Partial<ShellRelay>): void {
  Object.assign(shellRelay, p);
}
export function setShellCore(p: Partial<ShellCore>): void {
  Object.assign(shellCore, p);
}

export const TOAST_MS = 3500;
export const TOAST_FADE_MS = 400;
export const MSG_MAX_H = 128;
export const EXT_FLAG = 'vc-ext-checked';

const $ = (id: string): HTMLElement | null => document.getElementById(id);
const show = (id: string, on: boolean): void => {
  const el = $(id);
  if (el) el.hidden = !on;
};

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

export function openApp(): void {
  const ov = $('app-ov');
  if (!ov) return;
  ov.hidden = false;
  document.body.classList.add('app-open');
  seenActive();
  shellRelay.autoStart();
  scheduleExtensionHint();
}

// The conversation on screen, in a focused window, has nothing unread.
function seenActive(): void {
  const c = activeConv();
  if (!c || $('app-ov')?.hidden !== false || !document.hasFocus()) return;
  clearUnread(c);
  shellCore.listChanged();
}

function showNotifySwitch(): void {
  const on = notificationsOn();
  const sw = $('notify-toggle');
  if (!sw) return;
  sw.textContent = on ? NOTIFY_ON : NOTIFY_OFF;
  sw.setAttribute('aria-checked', String(on));
}

function toggleNotifications(): void {
  setNotifications(!notificationsOn());
  showNotifySwitch();
}

export function closeApp(): void {
  show('app-ov', false);
  document.body.classList.remove('app-open');
  closeAppMenu();
  closeSidebar();
}

// ---- screens --------------------------------------------------------------

const CHAT_PARTS = ['chat-head', 'audit-bar', 'chat-wrap', 'input-row'];

// Shows one screen of the main area and hides the rest.
export function showScreen(screen: Screen): void {
  show('welcome', screen === 'welcome');
  show('conn-scr', screen === 'connect');
  for (const id of CHAT_PARTS) show(id, screen === 'chat');
}

export function showWelcome(): void {
  showScreen('welcome');
  setActiveId(null);
  for (const row of document.querySelectorAll('#conv-list .conv-row.active')) row.classList.remove('active');
  setNav('welcome');
}

// False when the conversation limit refused it.
export function showConnect(): boolean {
  if (convs.length >= MAX) {
    showToast('Je hebt al 3 gesprekken. Sluit er eerst één.');
    return false;
  }
  showScreen('connect');
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const name = $('peer-name') as HTMLInputElement | null;
  if (key) key.value = '';
  if (name) name.value = '';
  setConnectError(null);
  setConnectButton(false, '⚡ Verbinden');
  setNav('connect');
  closeSidebar();
  setTimeout(() => key?.focus(), 80);
  return true;
}

export function cancelConnect(): void {
  const c = activeConv();
  if (c) shellCore.showChat(c.id);
  else showWelcome();
}

export function setNav(screen: Screen, label = ''): void {
  const nav = navState(screen, label);
  show('nav-sep1', nav.sep1);
  show('nav-home', nav.home);
  show('nav-sep2', nav.sep2);
  show('nav-cur', nav.cur);
  const cur = $('nav-cur');
  if (cur) cur.textContent = nav.label;
}

// ---- connect form ---------------------------------------------------------

export function connectInput(): { address: string; name: string } {
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const name = $('peer-name') as HTMLInputElement | null;
  return { address: key?.value ?? '', name: name?.value ?? '' };
}

export function setConnectError(text: string | null): void {
  const err = $('conn-err');
  if (!err) return;
  err.textContent = text ?? '';
  err.hidden = text === null;
}

export function setConnectButton(disabled: boolean, label: string): void {
  const btn = $('conn-btn') as HTMLButtonElement | null;
  if (!btn) return;
  btn.disabled = disabled;
  btn.textContent = label;
}

// Puts an address (and a name, when given) into the form, as a peer's
// accepted request does before the handshake runs.
export function fillConnect(address: string, name: string | null): void {
  const key = $('peer-key') as HTMLTextAreaElement | null;
  const nm = $('peer-name') as HTMLInputElement | null;
  if (key) key.value = address;
  if (nm && name !== null) nm.value = name;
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

export function toggleLedger(): void {
  const col = $('ledger-col');
  if (!col) return;
  col.hidden = !col.hidden;
  $('ledger-btn')?.classList.toggle('on', !col.hidden);
  if (!col.hidden) shellRelay.ledgerShown();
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

// 50 ms after a paste into the message field: a packet moves to the paste
// sheet and is read at once; anything else stays where it was pasted.
function recognisePaste(inp: HTMLTextAreaElement): void {
  const text = inp.value.trim();
  if (!looksLikePacket(text)) return;
  clearMsgInput();
  const ov = $('paste-ov');
  const ta = $('paste-ta') as HTMLTextAreaElement | null;
  if (ta) ta.value = text;
  if (ov) ov.hidden = false;
  setPasteError(null);
  shellCore.decrypt();
}

// ---- toasts -----------------------------------------------------------------

// Toasts do not queue: several at once lie on top of each other.
export function showToast(text: string, background?: string): void {
  const t = document.createElement('div');
  t.className = 'toast';
  t.setAttribute('role', 'status');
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

function scheduleExtensionHint(): void {
  if (sessionFlag() !== null) return;
  setSessionFlag();
  setTimeout(() => {
    try {
      extensionHint();
    } catch {
      // a probe that fails says nothing
    }
  }, 1200);
}

export function extensionSign(): boolean {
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
    navigator.serviceWorker.register(url).catch(noop);
  } catch {
    // refused: ignored
  }
}

// ---- keyboard and wiring --------------------------------------------------------

const ACTIONS: Record<string, () => void> = {
  openSidebar,
  closeSidebar,
  closeApp,
  showWelcome,
  showConnect: () => void showConnect(),
  cancelConnect,
  toggleAppMenu,
  toggleLedger,
  togglePaste,
  hidePaste,
  toggleNotifications,
};

// Actions named by data-act in the markup; other modules add theirs.
export function addActions(more: Record<string, () => void>): void {
  Object.assign(ACTIONS, more);
}

function isScreenshotKey(e: KeyboardEvent): boolean {
  return e.metaKey && e.shiftKey && (e.code === 'Digit3' || e.code === 'Digit4' || e.code === 'Digit5');
}

function onKey(e: KeyboardEvent, el: EventTarget | null): void {
  const id = el instanceof HTMLElement ? el.id : '';
  if (id === 'msg-inp' && e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    shellCore.encrypt();
  } else if (id === 'paste-ta' && e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    shellCore.decrypt();
  } else if (id === 'peer-key' && e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    startConnect();
  }
}

function startConnect(): void {
  const btn = $('conn-btn') as HTMLButtonElement | null;
  if (btn?.disabled) return;
  shellCore.connect();
}

function screenshotWarning(): void {
  const c = activeConv();
  if (c) sysMsg(c, '⚠️ Let op: screenshots zijn niet versleuteld!');
}

// A pasted contact address that carries a nick names the conversation,
// unless the user already typed a name.
function addressEdited(key: HTMLTextAreaElement): void {
  const name = $('peer-name') as HTMLInputElement | null;
  if (!name || name.value !== '') return;
  const nick = nickFromAddress(key.value);
  if (nick !== null) name.value = nick.slice(0, name.maxLength > 0 ? name.maxLength : 30);
}

// The markup may be a saved copy of the document as it was shown (overlay
// open, a chat on screen, a toast up). Whatever it holds, the document
// starts closed, on the welcome screen, with nothing transient left.
function startState(): void {
  closeApp();
  showScreen('welcome');
  hidePaste();
  show('ledger-col', false);
  $('ledger-btn')?.classList.remove('on');
  show('sn-modal', false);
  $('sn-grid')?.replaceChildren();
  for (const el of document.querySelectorAll('body > .toast, #ext-hint')) el.remove();
}

export function initAppShell(): void {
  startState();
  document.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target?.closest('#menu-btn')) closeAppMenu();
    const act = target?.closest<HTMLElement>('[data-act]');
    const fn = act && ACTIONS[act.dataset.act ?? ''];
    if (fn && !(act instanceof HTMLButtonElement && act.disabled)) fn();
  });
  // The feed link of the menu closes the menu through the document click above.
  $('relay-btn')?.addEventListener('click', () => shellRelay.toggle());
  $('conn-btn')?.addEventListener('click', startConnect);
  $('paste-read')?.addEventListener('click', () => shellCore.decrypt());
  $('send-btn')?.addEventListener('click', () => shellCore.encrypt());
  $('destruct-btn')?.addEventListener('click', () => shellCore.cycleDestruct());
  $('export-btn')?.addEventListener('click', () => shellCore.exportConv());

  const fileInp = $('file-inp') as HTMLInputElement | null;
  $('file-btn')?.addEventListener('click', () => fileInp?.click());
  fileInp?.addEventListener('change', () => {
    const list = Array.from(fileInp.files ?? []);
    fileInp.value = '';
    if (list.length) shellCore.files(list);
  });

  const inp = $('msg-inp') as HTMLTextAreaElement | null;
  inp?.addEventListener('input', () => autoResize(inp));
  inp?.addEventListener('paste', () => setTimeout(() => recognisePaste(inp), 50));
  const key = $('peer-key') as HTMLTextAreaElement | null;
  key?.addEventListener('input', () => addressEdited(key));

  for (const id of ['msg-inp', 'paste-ta', 'peer-key']) {
    $(id)?.addEventListener('keydown', (e) => onKey(e as KeyboardEvent, e.currentTarget));
  }
  // PrintScreen often reaches a page only as keyup; the Cmd+Shift chords as keydown.
  document.addEventListener('keyup', (e) => {
    if (e.key === 'PrintScreen') screenshotWarning();
  });
  document.addEventListener('keydown', (e) => {
    if (isScreenshotKey(e)) screenshotWarning();
  });
  document.addEventListener('velocrin:open-app', () => openApp());
  showNotifySwitch();
  window.addEventListener('focus', seenActive);
  // The shell's notification was clicked: that conversation, in the open app.
  window.addEventListener(OPEN_CHAT_EVENT, (e) => {
    const c = chatOfEvent(e);
    if (!c) return;
    openApp();
    shellCore.showChat(c.id);
  });
}

// At load: the "#app" fragment opens the overlay at once.
export function openFromFragment(): void {
  if (location.hash === '#app') openApp();
}

// ---- the page copy ---------------------------------------------------------------

// The document as shown now. The message area's bubbles sit in a closed
// shadow root, which markup serialisation never includes.
export function pageSnapshot(): string {
  return '<!doctype html>\n' + document.documentElement.outerHTML;
}
