// The seam between the client core and what lies above or beside it.
//
// `ui` holds every call the core makes into the interface; client/ui fills it
// at start-up with setUi, tests fill it with a recorder. `relay` holds what the
// core needs from the relay client (joining, sending, requests, buffered
// packets, ledger); client/relay fills it with setRelay. Both start with
// defaults that do nothing (the timeline defaults keep the entries in the
// conversation, so the core works without an interface), which means a core
// running alone behaves as a client with the relay switched off.
//
// Extending: add a member to the interface with a default below; callers of
// setUi/setRelay pass only what they implement.
import type { Conversation, TimelineEntry } from './conversation/types';
import type { Packet, RecvData, SentData } from './ratchet/packet';
import { now } from './platform';

export type { Conversation, TimelineEntry } from './conversation/types';
export type { Packet, FilePayload, SentData, RecvData, RecvTextData, RecvFileData } from './ratchet/packet';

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
  // Timeline. Both add the entry to c.msgs and draw it when c is on screen;
  // a replacement must keep adding to c.msgs.
  addMsg(c: Conversation, dir: 'sent', data: SentData): void;
  addMsg(c: Conversation, dir: 'recv', data: RecvData): void;
  sysMsg(c: Conversation, text: string): void;

  updateAudit(c: Conversation): void;
  renderList(): void;
  showChat(id: number): void;
  showWelcome(): void;
  showToast(text: string, background?: string): void;

  // Connect form.
  connectInput(): { address: string; name: string };
  connectError(text: string | null): void; // null hides the error line
  connectButton(disabled: boolean, label: string): void;

  // Paste panel.
  pasteText(): string;
  pasteError(text: string | null): void; // null clears the error line
  hidePaste(): void;

  // Message input.
  msgInput(): string;
  clearMsgInput(): void; // empty it and shrink it back to one line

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
  pageSnapshot(): string;
  confirm(question: string): boolean | Promise<boolean>;
}

export interface LedgerEntryInput {
  h: string;
  s: number;
  b: number;
  t: number;
}

export interface RelayPort {
  relayOn(): boolean;
  relayJoin(chatId: string): void;
  broadcastConnRequest(bundleJson: string): void;
  replayBuffered(c: Conversation): void;
  relaySend(c: Conversation, pkt: Packet): boolean;
  addLedgerEntry(e: LedgerEntryInput): void;
  fetchStats(): void;
  // Runs job in the conversation's decryption order (after every decryption
  // already queued for it, before any queued later); used by the paste path.
  enqueueDecrypt(c: Conversation, job: () => Promise<void>): Promise<void>;
}

function keepEntry(c: Conversation, entry: TimelineEntry): void {
  c.msgs.push(entry);
}

function defaultUi(): UiPort {
  return {
    addMsg(c: Conversation, dir: 'sent' | 'recv', data: SentData | RecvData): void {
      keepEntry(c, { dir, data, t: data.t } as TimelineEntry);
    },
    sysMsg(c, text) { keepEntry(c, { dir: 'sys', data: { text }, t: now() }); },
    updateAudit() {},
    renderList() {},
    showChat() {},
    showWelcome() {},
    showToast() {},
    connectInput: () => ({ address: '', name: '' }),
    connectError() {},
    connectButton() {},
    pasteText: () => '',
    pasteError() {},
    hidePaste() {},
    msgInput: () => '',
    clearMsgInput() {},
    showIdentity() {},
    showIdentityFailure() {},
    fractalParams: () => null,
    copyText: async () => {},
    download() {},
    saveFile() {},
    pageSnapshot: () => '',
    confirm: () => false,
  } as UiPort;
}

// Per-conversation order for when no relay client supplies its own queue.
const queues = new WeakMap<Conversation, Promise<void>>();
function ownQueue(c: Conversation, job: () => Promise<void>): Promise<void> {
  const run = (queues.get(c) ?? Promise.resolve()).then(job, job);
  const settled = run.catch(() => {});
  queues.set(c, settled);
  return run;
}

function defaultRelay(): RelayPort {
  return {
    relayOn: () => false,
    relayJoin() {},
    broadcastConnRequest() {},
    replayBuffered() {},
    relaySend: () => false,
    addLedgerEntry() {},
    fetchStats() {},
    enqueueDecrypt: ownQueue,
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
