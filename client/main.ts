// Entry of the application document. Order of start-up: the frame guard
// first, then the relay settings, the local store, the identity and the
// screens. Every module below only defines things when imported; nothing
// runs before the guard has let the document through.
//
// Layers, lowest first (tools/check-imports.mjs holds the order and fails on
// any import upward or in a circle): base (shared records, serial queue,
// typed errors) -> crypto -> store -> the core's seams -> identity ->
// conversation -> ratchet -> files -> the relay client (its own stack:
// endpoints, socket, records, ledger, routing, presence, dispatcher, start)
// -> interface -> this file. Where a lower layer must reach a higher one it
// goes through one of these seams, each filled here or by the relay's start:
// - ui (port.ts): what the core shows (timeline, audit bar, list, toasts,
//   forms it reads); filled from client/ui, a recorder in tests.
// - relay (port.ts): whether the relay is on and sending a packet; filled
//   by the relay client, so the core runs without it (copy and paste).
// - core events (events.ts): a conversation made, the identity replaced;
//   the relay client joins and requests on the first, conversations end on
//   the second, without the core knowing either.
// - relay ports (relay/port.ts): the browser (socket, fetch, timers), the
//   core's state and the relay's views; fakes in tests.
// - shell hooks (ui/app-shell.ts): the frame's buttons to the core's
//   actions and the relay switch, so the frame knows neither.
import { setUi, type UiPort } from './port';
import { initIdentity } from './identity/identity';
import { doConnect, doDecrypt, doEncrypt } from './ui/actions';
import { openStore } from './store/store';
import { fractalParams, startLogoAnimation } from './ui/avatar';
import {
  addActions, closeApp, fillConnect, frameGuard, initAppShell,
  openApp, openFromFragment, pageSnapshot, registerOfflineWorker,
  setNav, setShellCore, showConnect, showToast, showWelcome,
} from './ui/app-shell';
import {
  addEntry, ask, copySN, endConv, hideSN, renderList, showChat, showSN, updateAudit,
} from './ui/conversation-list';
import { sysMsg } from './ui/timeline';
import { copyText } from './ui/dom';
import { startRelayUi } from './ui/relay-view';
import { initIdentityCard, showIdentity, showIdentityFailure } from './ui/identity-card';
import { initQrConnect } from './ui/qr-connect';
import { initLanding } from './ui/landing';
import { chosenFiles, initFiles } from './ui/files';
import { cycleDestruct, exportConv, initDestruct } from './ui/destruct';
import { download, saveFile } from './ui/downloads';

// The interface half of the core's seam.
function fillUi(): void {
  setUi({
    addMsg: addEntry as UiPort['addMsg'],
    sysMsg,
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
  addActions({ showSN, copySN, hideSN, endConv: () => void endConv() });
  setShellCore({
    connect: () => void doConnect(),
    encrypt: () => void doEncrypt(),
    decrypt: () => void doDecrypt(),
    files: chosenFiles,
    cycleDestruct,
    exportConv,
    showChat,
    listChanged: renderList,
  });
  initFiles();
  initDestruct();
}

async function start(): Promise<void> {
  void startRelayUi();
  const store = openStore();
  fillUi();
  initAppShell();
  initIdentityCard();
  initQrConnect();
  initLanding({ openApp });
  renderList();
  setNav('welcome');
  startLogoAnimation();
  openFromFragment();
  registerOfflineWorker();
  await store;
  await initIdentity();
}

if (frameGuard()) void start();

// Other parts of the document (the landing view, the relay's request dialog)
// reach the overlay through these.
export { openApp, closeApp, showConnect, fillConnect };
