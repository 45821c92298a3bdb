// What happens in the core that other parts act on, without the core knowing
// them: the relay client joins a new conversation's room and sends its
// request, and takes a fresh socket when one ends; conversations end when
// the identity is replaced. Handlers run in
// the order they were added, synchronously, inside the emitting call.
import type { Conversation } from './base/records';

export interface CoreEvents {
  // A conversation was made from a contact address (its parsed record).
  conversationAdded(c: Conversation, address: Record<string, unknown>): void;
  // A conversation was closed, deleted or dropped with the identity.
  conversationEnded(c: Conversation): void;
  identityReplaced(): void;
}

type Handlers = { [K in keyof CoreEvents]: CoreEvents[K][] };

const handlers: Handlers = { conversationAdded: [], conversationEnded: [], identityReplaced: [] };

export function onCoreEvent<K extends keyof CoreEvents>(name: K, fn: CoreEvents[K]): void {
  handlers[name].push(fn);
}

export function offCoreEvent<K extends keyof CoreEvents>(name: K, fn: CoreEvents[K]): void {
  const list = handlers[name] as CoreEvents[K][];
  const i = list.indexOf(fn);
  if (i >= 0) list.splice(i, 1);
}

export function emitCoreEvent<K extends keyof CoreEvents>(name: K, ...args: Parameters<CoreEvents[K]>): void {
  for (const fn of handlers[name]) (fn as (...a: Parameters<CoreEvents[K]>) => void)(...args);
}
