// The app overlay's frame: the overlay over the landing view, the top bar and
// navigation trail, the sidebar with its shade, the app menu and its
// notification switch, the extension hint, the frame guard, the offline
// worker and the page copy. The forms and the message field are views of
// their own; which screen shows, and what the buttons do, is decided above
// the views.
import './overlay-frame.css';
import { $, setText, show } from './dom';
import { READER_INLINE_ID, readerForCopy } from './qr-reader';
import { showToast } from './toast';
import { navState, offlineWorkerSource, type Screen } from './ui-rules';
import { NOTIFY_OFF, NOTIFY_ON, notificationsOn } from './unread';
import { platform } from '../platform';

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
  // the landing, kept out of the start while the app opened over it
  if (!on) document.body.classList.remove('opening');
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
// with nothing transient left (the paste sheet is its own view's to close).
export function resetFrame(): void {
  showOverlay(false);
  closeAppMenu();
  closeSidebar();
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
