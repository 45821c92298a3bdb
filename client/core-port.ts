// The seam between the client core and what lies above or beside it.
//
// `ui` holds every call the core makes into the interface; client/ui fills it
// at start-up with setUi, tests fill it with a recorder. `relay` holds what the
// core asks of the relay client (is it on, send a packet); client/relay fills
// it with setRelay. What the relay client does when a conversation appears
// goes through the core's events (events.ts), not through here. Both start with
// defaults that do nothing (the timeline itself is the conversation module's,
// so the core works without an interface), which means a core running alone
// behaves as a client with the relay switched off.
//
// Extending: add a member to the interface with a default below; callers of
// setUi/setRelay pass only what they implement.
import type { Conversation, TimelineEntry } from './base/records';
import type { Packet, Relayed } from './base/records';

export type { Conversation, TimelineEntry } from './base/records';
export type { Packet, FilePayload, SentData, RecvData, RecvTextData, RecvFileData } from './base/records';

// What the identity panel shows (nickname, contact address, badge, avatar).
export interface IdentityView {
  nick: string;
  bundle: string;           // the full contact address text, kept for copying
  pq: boolean;              // the identity has an ML-KEM key pair
  restored: boolean;        // loaded from the local store rather than made now
  identityHash: Uint8Array; // SHA-256 of the raw ECDH public key
  fractalParams: unknown;   // what ui.fractalParams gave for identityHash
}

export interface UiPort {
  // An entry the conversation module just added to c.msgs, to draw.
  entryAdded(c: Conversation, entry: TimelineEntry): void;
  // An entry already drawn that changed in place (a repeated warning's count).
  entryChanged(c: Conversation, entry: TimelineEntry): void;

  updateAudit(c: Conversation): void;
  renderList(): void;
  showChat(id: number): void;
  showWelcome(): void;
  showToast(text: string, background?: string): void;

  // Identity panel.
  showIdentity(view: IdentityView): void;
  showIdentityFailure(text: string): void; // "Herlaad pagina"
  fractalParams(identityHash: Uint8Array): unknown;

  // Platform facilities.
  copyText(text: string): Promise<void>;
  // Offer bytes/text as a download; the UI releases the link after 5000 ms.
  download(name: string, data: Blob | Uint8Array | string, mime: string): void;
  // The same, and the user is told under which name and in which folder
  // the file was saved (or why it was not).
  saveFile(name: string, data: Blob | Uint8Array | string, mime: string): void;
  // The document as displayed now, without the isolated message area.
  pageSnapshot(): string | Promise<string>;
  confirm(question: string): boolean | Promise<boolean>;
}

export interface RelayPort {
  relayOn(): boolean;
  // Sends a packet whose JSON text has `chars` characters; true when the
  // relay took it (its ledger entry and the statistics are the relay
  // client's to write).
  relaySend(c: Conversation, pkt: Packet, chars: number): Relayed;
}

function defaultUi(): UiPort {
  return {
    entryAdded() {},
    entryChanged() {},
    updateAudit() {},
    renderList() {},
    showChat() {},
    showWelcome() {},
    showToast() {},
    showIdentity() {},
    showIdentityFailure() {},
    fractalParams: () => null,
    copyText: async () => {},
    download() {},
    saveFile() {},
    pageSnapshot: () => '',
    confirm: () => false,
  };
}

function defaultRelay(): RelayPort {
  return {
    relayOn: () => false,
    relaySend: () => false,
  };
}

export const ui: UiPort = defaultUi();
export const relay: RelayPort = defaultRelay();

export function setUi(partial: Partial<UiPort>): void {
  Object.assign(ui, partial);
}

export function setRelay(partial: Partial<RelayPort>): void {
  Object.assign(relay, partial);
}

// Back to the defaults; for tests that install recorders.
export function resetPorts(): void {
  Object.assign(ui, defaultUi());
  Object.assign(relay, defaultRelay());
}
