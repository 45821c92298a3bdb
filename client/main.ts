// Entry of the application document. Order of start-up: the frame guard
// first, then the relay settings, the local store, the identity and the
// screens. Every module below only defines things when imported; nothing
// runs before the guard has let the document through.
//
// Layers, lowest first (tools/check-imports.mjs holds the order and fails on
// any import upward or in a circle): base (shared records, serial queue, typed
// errors) -> crypto -> store -> the core's seams -> identity -> conversation
// -> the file record -> ratchet -> files -> the relay client (its own stack:
// what it reaches outside itself, endpoints, socket, records, early buffer,
// ledger, receipts, routing, presence, dispatcher, start, and its face, the
// one module of it the interface imports) -> the interface -> this file. The
// interface is a stack of its own: its ground (DOM helpers, rules without a
// document, the pictures, the QR codec, the motion clock, the unread counts,
// the toasts) -> saving -> the views, each drawing one part of the screen and
// never importing another view -> the screens module, the navigator that
// composes them -> the user actions and their table -> the listeners. Where a
// lower layer must reach a higher one it goes through one of these seams,
// filled here:
// - ui (core-port.ts): what the core shows (a new timeline entry, audit bar,
//   list, toasts, identity); the screens and views, a recorder in tests.
// - relay (core-port.ts): whether the relay is on and sending a packet; filled
//   by the relay client, so the core runs without it (copy and paste).
// - core events (events.ts): a conversation made, the identity replaced;
//   the relay client joins and requests on the first, conversations end on
//   the second, without the core knowing either.
// - relay ports (relay/outside.ts): the browser (socket, fetch, timers), the
//   core's state and the relay's views, handed to documentRelay; fakes
//   in tests.
// - file cards (files/transfer.ts): the progress card of a file being sent.
import { setUi } from './core-port';
import { identitySnapshot, initIdentity } from './identity/identity';
import { platform } from './platform';
import { openStore } from './store/store';
import { setFileUi } from './files/transfer';
import { documentCore, documentRelay } from './relay/client';
import { fractalParams, startLogoAnimation } from './ui/avatar';
import { copyText } from './ui/dom';
import { frameGuard, pageSnapshot, registerOfflineWorker, showNotifySwitch } from './ui/overlay-frame';
import { fillConnect } from './ui/connect-form';
import { showToast } from './ui/toast';
import { presenceChanged, renderList, updateAudit } from './ui/conversation-list';
import { addAreaStyle, appendToArea } from './ui/timeline';
import { CARD_STYLE, progCard, removeProg, updateProg } from './ui/progress-card';
import { ask } from './ui/dialog';
import { initRelayView, relayViewParts } from './ui/relay-view';
import { initIdentityCard, showIdentity, showIdentityFailure } from './ui/identity-card';
import { initQrConnect } from './ui/qr-connect';
import { initLanding } from './ui/landing';
import { download, initDownloads, saveFile } from './ui/downloads';
import {
  closeApp, entryAdded, entryChanged, openApp, showChat, showConnect, showWelcome, startScreens, timelineChanged,
} from './ui/screens';
import { doConnect } from './ui/actions';
import { initListeners } from './ui/listeners';

// The interface halves of the core's seams.
function fillSeams(): void {
  setUi({
    entryAdded,
    entryChanged,
    updateAudit,
    renderList,
    showChat,
    showWelcome,
    showToast,
    fractalParams,
    copyText,
    download,
    saveFile,
    pageSnapshot,
    confirm: ask,
    showIdentity,
    showIdentityFailure,
  });
  addAreaStyle(CARD_STYLE);
  setFileUi({
    addProgMsg: (_c, name, size) => {
      const card = progCard(name, size);
      appendToArea(card.row);
      return card;
    },
    updateProg,
    removeProg,
  });
}

// The relay client, with the document's own facilities, the core and its
// part of the interface.
function relayClient() {
  return documentRelay({}, documentCore(), {
    ...relayViewParts,
    relayState: (state, onion) => {
      relayViewParts.relayState(state, onion);
      presenceChanged();
    },
    roomPresence: presenceChanged,
    showToast,
    showConnect,
    fillConnect,
    doConnect: () => void doConnect(),
    timelineChanged,
  });
}

async function start(): Promise<void> {
  initRelayView();
  fillSeams();
  void relayClient().start();
  const store = openStore();
  startScreens();
  initListeners();
  showNotifySwitch();
  initDownloads(showToast);
  initIdentityCard(saveFile);
  initQrConnect();
  initLanding({ openApp });
  startLogoAnimation();
  // The desktop app opens where its user works once an identity is in
  // place; the landing stays hidden until that is known, so it does not
  // show for a moment first, and under the app until the app is closed.
  const desktop = platform.shell() !== null && location.hash !== '#app';
  if (location.hash === '#app') openApp();
  if (desktop) document.body.classList.add('opening');
  const reveal = (): void => document.body.classList.remove('opening');
  const stillOpening = desktop ? setTimeout(reveal, OPENING_MAX_MS) : undefined;
  registerOfflineWorker();
  try {
    await store;
    await initIdentity();
    if (desktop && document.body.classList.contains('opening') && identitySnapshot().restored) openApp();
  } finally {
    clearTimeout(stillOpening);
    if (!document.body.classList.contains('app-open')) reveal();
  }
}

// A store or key service that answers slowly does not keep the window empty.
const OPENING_MAX_MS = 1500;

if (frameGuard()) void start();

// Other parts of the document (the landing view, the relay's request dialog)
// reach the overlay through these.
export { openApp, closeApp, showConnect, fillConnect };
