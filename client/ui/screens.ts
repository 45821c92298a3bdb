// The navigator: which screen of the app shows, and what the views show with
// it. It owns the overlay's opening and closing, the three screens (welcome,
// connect, chat), the ending and deleting of conversations, and how a new
// timeline entry reaches the views; each view draws only its own part.
import {
  MAX, activeConv, convs, endConv as dropConv, getConv, isActiveConv, setActiveId,
} from '../conversation/conversation';
import type { Conversation, TimelineEntry } from '../base/records';
import { relay } from '../relay/client';
import { $, show } from './dom';
import type { Screen } from './ui-rules';
import { clearUnread, noteReceived } from './unread';
import {
  closeAppMenu, closeSidebar, overlayShown, resetFrame, scheduleExtensionHint, setNav, showOverlay,
} from './overlay-frame';
import { resetConnectForm } from './connect-form';
import { hidePaste } from './paste-sheet';
import { setInputReady } from './composer';
import { showToast } from './toast';
import { markActive, renderList, showChatHead, unmarkActive, updateAudit } from './conversation-list';
import { drawEntry, redrawEntry, refreshMarks, renderMsgs } from './timeline';
import { ask } from './dialog';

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
  unmarkActive();
  setNav('welcome');
}

// False when the conversation limit refused it.
export function showConnect(): boolean {
  if (convs.length >= MAX) {
    showToast('Je hebt al 3 gesprekken. Sluit er eerst één.');
    return false;
  }
  showScreen('connect');
  resetConnectForm();
  setNav('connect');
  closeSidebar();
  return true;
}

export function cancelConnect(): void {
  const c = activeConv();
  if (c) showChat(c.id);
  else showWelcome();
}

export function showChat(id: number): void {
  const c = getConv(id);
  if (!c) return;
  setActiveId(c.id);
  showScreen('chat');
  showChatHead(c);
  renderMsgs(c);
  hidePaste();
  updateAudit(c);
  setInputReady(c);
  clearUnread(c);
  markActive(c);
  closeSidebar();
  setNav('chat', c.name);
}

// After a conversation is gone: the first one left, else the welcome screen.
function showFirstOrWelcome(): void {
  if (convs.length) showChat(convs[0].id);
  else showWelcome();
}

export async function endConv(): Promise<void> {
  const c = activeConv();
  if (!c) return;
  if (!(await ask(`Gesprek met ${c.name} sluiten?`))) return;
  dropConv(c);
  renderList();
  showFirstOrWelcome();
}

export async function deleteConv(c: Conversation): Promise<void> {
  if (!(await ask(`Gesprek met ${c.name} verwijderen?`))) return;
  const wasActive = isActiveConv(c);
  dropConv(c);
  if (wasActive) showFirstOrWelcome();
  renderList();
}

// The window's close button: conversations live only as long as the window,
// so with any open the user confirms first.
export const closeQuestion = (n: number): string =>
  `Sluiten beëindigt ${n} gesprek(ken). Berichten worden niet bewaard.`;

export async function closeRequested(close: () => void): Promise<void> {
  if (convs.length && !(await ask(closeQuestion(convs.length)))) return;
  close();
}

// ---- the overlay ------------------------------------------------------------

export function openApp(): void {
  if (!$('app-ov')) return;
  showOverlay(true);
  seenActive();
  relay.autoStart();
  scheduleExtensionHint();
}

export function closeApp(): void {
  showOverlay(false);
  closeAppMenu();
  closeSidebar();
}

// The conversation on screen, in a focused window, has nothing unread.
export function seenActive(): void {
  const c = activeConv();
  if (!c || !overlayShown() || !document.hasFocus()) return;
  clearUnread(c);
  renderList();
}

// ---- what the core adds and changes -------------------------------------------

// A new entry: its bubble when its conversation is on screen; a sent or
// received one also counts as unread and moves the list row's preview
// (system lines leave the preview alone).
export function entryAdded(c: Conversation, entry: TimelineEntry): void {
  if (isActiveConv(c)) drawEntry(c, entry);
  if (entry.dir === 'sys') return;
  if (entry.dir === 'recv') noteReceived(c, isActiveConv(c) && overlayShown());
  renderList();
}

// A system line counted up; only its own row is drawn anew.
export function entryChanged(c: Conversation, entry: TimelineEntry): void {
  if (isActiveConv(c)) redrawEntry(entry);
}

// The marks of a conversation's sent entries changed.
export function timelineChanged(c: Conversation): void {
  if (isActiveConv(c)) refreshMarks(c);
}

// At start: whatever a saved copy of the page held, the document starts
// closed, on the welcome screen, with nothing transient left.
export function startScreens(): void {
  resetFrame();
  hidePaste();
  showScreen('welcome');
  renderList();
  setNav('welcome');
}
