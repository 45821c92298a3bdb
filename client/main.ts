// Entry of the application document. Order of start-up: the frame guard
// first, then the relay settings, the local store, the identity and the
// screens. Every module below only defines things when imported; nothing
// runs before the guard has let the document through.
import { setUi } from './port';
import { doConnect } from './conversation/conversation';
import { initIdentity } from './identity/identity';
import { doDecrypt, doEncrypt } from './ratchet/ratchet';
import { openStore } from './store/store';
import { fractalParams, startLogoAnimation } from './ui/avatar';
import {
  addActions, clearMsgInput, closeApp, connectInput, fillConnect, frameGuard, hidePaste, initAppShell, msgInput,
  openApp, openFromFragment, pageSnapshot, pasteText, registerOfflineWorker, setConnectButton, setConnectError,
  setNav, setPasteError, setShellCore, showConnect, showToast, showWelcome,
} from './ui/app-shell';
import {
  ask, copySN, copyText, endConv, hideSN, renderList, showChat, showSN, updateAudit,
} from './ui/conversation-list';
import { addMsg, sysMsg } from './ui/timeline';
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
    addMsg,
    sysMsg,
    updateAudit,
    renderList,
    showChat,
    showWelcome,
    showToast,
    connectInput,
    connectError: setConnectError,
    connectButton: setConnectButton,
    pasteText,
    pasteError: setPasteError,
    hidePaste,
    msgInput,
    clearMsgInput,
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
