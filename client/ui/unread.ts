// New messages the user has not seen: a count per conversation for its list
// row, and, while the window is not focused, a word to the desktop shell so
// it can mark the window and show a notification (for a connection request
// too). The shell gets the
// sender's nick and the conversation's chat id, never any message text, and
// refuses a nick that is no plain title of 1 to 64 characters; a peer picks
// its own nick, so it is made into one here. A click on that notification
// comes back from the shell as "open-chat" with the chat id, and
// opens that conversation.
import type { Conversation } from '../base/records';
import { convs } from '../conversation/conversation';
import { toShell } from '../shell';

export const NOTIFY_KEY = 'vc-notify';
export const NOTIFY_ON = '🔔 Meldingen: aan';
export const NOTIFY_OFF = '🔕 Meldingen: uit';

const counts = new WeakMap<Conversation, number>();

export function unreadOf(c: Conversation): number {
  return counts.get(c) ?? 0;
}

export function clearUnread(c: Conversation): void {
  counts.delete(c);
}

const windowFocused = (): boolean => typeof document === 'undefined' || document.hasFocus();

// ---- the switch in the app menu, remembered in the document's storage ----

let notifyOff: boolean | null = null;

export function notificationsOn(): boolean {
  if (notifyOff === null) {
    try {
      notifyOff = localStorage.getItem(NOTIFY_KEY) === '0';
    } catch {
      notifyOff = false;
    }
  }
  return !notifyOff;
}

export function setNotifications(on: boolean): void {
  notifyOff = !on;
  try {
    if (on) localStorage.removeItem(NOTIFY_KEY);
    else localStorage.setItem(NOTIFY_KEY, '0');
  } catch {
    // storage refused: the switch holds for this document
  }
}

export const TITLE_MAX = 64;
// Shown where no character of the nick is left.
export const TITLE_NONE = 'VELOCRIN';

// Control characters (C0, DEL, C1), halves of surrogate pairs, and what
// shows nothing or turns the text around: format characters (bidirectional
// overrides, zero-width marks) and line and paragraph separators.
const UNSHOWABLE = /[\u0000-\u001f\u007f-\u009f]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]|[\p{Cf}\p{Zl}\p{Zp}]/gu;
const SPACES = /\p{Zs}/gu;

// The nick as a notification title: without what a title cannot show, other
// spaces made plain, cut at TITLE_MAX characters (code points, as the shell
// counts them).
export function noticeTitle(nick: string): string {
  const title = Array.from(nick.replace(UNSHOWABLE, '').replace(SPACES, ' ')).slice(0, TITLE_MAX).join('').trim();
  return title === '' ? TITLE_NONE : title;
}

// A message came in for c; `shown` tells whether c is on screen right now.
export function noteReceived(c: Conversation, shown: boolean): void {
  const focused = windowFocused();
  if (!shown || !focused) counts.set(c, unreadOf(c) + 1);
  if (focused || !notificationsOn() || !c.chatId) return;
  const json = JSON.stringify({ nick: noticeTitle(c.name), chat: c.chatId });
  // The shell's notification is a courtesy; the count stands either way.
  toShell('notify', json)?.catch(() => {});
}

// A peer asks to connect: while the window is not focused the shell marks
// it and shows "Verbindingsverzoek" under the peer's nick.
export function noteRequest(nick: string): void {
  if (windowFocused() || !notificationsOn()) return;
  const json = JSON.stringify({ nick: noticeTitle(nick), kind: 'request' });
  toShell('notify', json)?.catch(() => {});
}

// The conversation of a notification the user clicked, if it still exists.
export function chatOfId(id: unknown): Conversation | undefined {
  return typeof id === 'string' && id !== '' ? convs.find((c) => c.chatId === id) : undefined;
}
