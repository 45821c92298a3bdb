// What the user does, as the interface runs it: the three actions on the
// forms (read the form, hand the values to the core, show the outcome on the
// form), the chat header's tools, and the table of actions that controls
// name in the markup with data-act.
import { activeConv, connect, getConv, setDestructTimer, sysMsg } from '../conversation/conversation';
import { decrypt, encrypt } from '../ratchet/ratchet';
import { handleFiles } from '../files/transfer';
import { relay } from '../relay/client';
import type { Conversation } from '../base/records';
import { platform } from '../platform';
import { ui } from '../core-port';
import { destructNotice, EXPORT_MIME, exportFileName, exportRecord, exportText, nextDestruct } from './destruct-rules';
import { notificationsOn, setNotifications } from './unread';
import { closeSidebar, openSidebar, showNotifySwitch, toggleAppMenu, toggleLedger } from './overlay-frame';
import { BUSY_LABEL, IDLE_LABEL, connectBusy, connectInput, setConnectButton, setConnectError } from './connect-form';
import { hidePaste, pasteText, setPasteError, togglePaste } from './paste-sheet';
import { clearMsgInput, focusMsgInput, msgInput } from './composer';
import { copySN, hideSN, renderList, showDestruct, showSN } from './conversation-list';
import {
  cancelConnect, closeApp, deleteConv, endConv, showChat, showConnect, showWelcome,
} from './screens';

// The connect button: the handshake with the address (and name) typed in.
export async function doConnect(): Promise<void> {
  const { address, name } = connectInput();
  setConnectError(null);
  setConnectButton(true, BUSY_LABEL);
  try {
    const c = await connect(address, name);
    renderList();
    showChat(c.id);
    focusMsgInput();
  } catch (e) {
    setConnectError(e instanceof Error && e.message ? e.message : String(e));
    setConnectButton(false, IDLE_LABEL);
  }
}

// The button and Ctrl+Enter, unless a handshake is already running.
export function startConnect(): void {
  if (!connectBusy()) void doConnect();
}

// Enter in the message field, when the active conversation can send.
export async function doEncrypt(): Promise<void> {
  const c = activeConv();
  if (!c || !c.sendChainKey) return;
  const text = msgInput().trim();
  if (!text) return;
  clearMsgInput();
  focusMsgInput();
  await encrypt(c, text);
}

// The paste panel's decrypt button.
export async function doDecrypt(): Promise<void> {
  const c = activeConv();
  if (!c || !c.chainKey) return;
  const text = pasteText().trim();
  setPasteError(null);
  const failure = await decrypt(c, text);
  if (failure === null) hidePaste();
  else setPasteError(failure);
}

// Files chosen with the attach button or dropped on the window.
export function sendChosenFiles(list: File[]): void {
  void handleFiles(list);
  focusMsgInput();
}

// The auto-wipe timer's next step, said in the timeline.
export function cycleDestruct(): void {
  const c = activeConv();
  if (!c) return;
  setDestructTimer(c, nextDestruct(c.destructTimer));
  showDestruct(c);
  sysMsg(c, destructNotice(c.destructTimer));
}

export function exportConv(): void {
  const c = activeConv();
  if (!c) return;
  const at = platform.clock();
  ui.saveFile(exportFileName(c.name, at), exportText(exportRecord(c, at)), EXPORT_MIME);
}

// The online column, with the ledger fetched whenever it is opened on a
// running relay.
function showLedger(): void {
  if (toggleLedger() && relay.isOn()) void relay.fetchLedger();
}

function toggleNotifications(): void {
  setNotifications(!notificationsOn());
  showNotifySwitch();
}

// The conversation a list row (or a control inside it) names.
function convOf(el: HTMLElement): Conversation | undefined {
  const id = el.closest<HTMLElement>('[data-conv]')?.dataset.conv;
  return id === undefined ? undefined : getConv(Number(id));
}

// Actions by the name a control carries in data-act; each gets that control.
export const ACTIONS: Record<string, (el: HTMLElement) => void> = {
  openSidebar,
  closeSidebar,
  closeApp,
  showWelcome,
  showConnect: () => void showConnect(),
  cancelConnect,
  toggleAppMenu,
  toggleLedger: showLedger,
  togglePaste,
  hidePaste,
  toggleNotifications,
  showSN,
  copySN,
  hideSN,
  endConv: () => void endConv(),
  showChat: (el) => {
    const c = convOf(el);
    if (c) showChat(c.id);
  },
  deleteConv: (el) => {
    const c = convOf(el);
    if (c) void deleteConv(c);
  },
};
