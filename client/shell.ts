// Every message between the document and the desktop shell, both ways. The
// shell's commands go through core.invoke; everything else is one of the
// kinds below, sent as text; the shell is compiled against this table
// (tools/shell-messages.mjs). Without the shell (a plain browser) each call
// here says so by returning null or false.
import { platform } from './platform';

export const SHELL_MESSAGES = {
  // The per-user key of the storage, as 64 hex digits.
  key: 'to shell',
  // {"nick","chat"} of a message, or {"nick","kind":"request"} of a
  // connection request, that came in: true when the desktop was told, false
  // when the window had the focus.
  notify: 'to shell',
  // The window may close now.
  close: 'to shell',
  // The picture on the desktop's clipboard, which the engine does not hand
  // to a paste: {"mime","data"} (base64), {"mime","tooLarge":true} or null.
  'clipboard-image': 'to shell',
  // What became of a download the document started, as JSON text:
  // {"url","name","folder"} or {"url","error"}.
  saved: 'to document',
  // The window's close button: a listener that returns takes the question
  // over (and sends "close" to go ahead); else the window closes at once.
  'close-request': 'to document',
  // A chat's notification was clicked: the chat id.
  'open-chat': 'to document',
} as const;

type Messages = typeof SHELL_MESSAGES;
type Going<W> = { [K in keyof Messages]: Messages[K] extends W ? K : never }[keyof Messages];
export type ToShell = Going<'to shell'>;
export type ToDocument = Going<'to document'>;

export function hasShell(): boolean {
  return platform.shell() !== null;
}

// One of the shell's commands; null without a shell.
export function shellCommand(name: string, args?: unknown): Promise<unknown> | null {
  const shell = platform.shell();
  return shell ? Promise.resolve().then(() => shell.core.invoke(name, args)) : null;
}

// The shell's answer to a message; null without a shell.
export function toShell(kind: ToShell, text?: string): Promise<unknown> | null {
  const shell = platform.shell();
  return shell ? Promise.resolve().then(() => shell.send(kind, text)) : null;
}

// Hears every message of `kind` from now on; false without a shell.
export function fromShell(kind: ToDocument, listener: (text: string) => void): boolean {
  const shell = platform.shell();
  shell?.listen(kind, listener);
  return shell !== null;
}
