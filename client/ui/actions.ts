// The three user actions on the forms, as the interface runs them: read the
// form, hand the values to the core, show the outcome on the form.
import { activeConv, connect } from '../conversation/conversation';
import { decrypt, encrypt } from '../ratchet/ratchet';
import {
  clearMsgInput, connectInput, hidePaste, msgInput, pasteText, setConnectButton, setConnectError, setPasteError,
} from './app-shell';
import { renderList, showChat } from './conversation-list';

export const BUSY_LABEL = '⟳ Verbinding maken…';
export const IDLE_LABEL = '⚡ Verbinden';

// The connect button: the handshake with the address (and name) typed in.
export async function doConnect(): Promise<void> {
  const { address, name } = connectInput();
  setConnectError(null);
  setConnectButton(true, BUSY_LABEL);
  try {
    const c = await connect(address, name);
    renderList();
    showChat(c.id);
  } catch (e) {
    setConnectError(e instanceof Error && e.message ? e.message : String(e));
    setConnectButton(false, IDLE_LABEL);
  }
}

// Enter in the message field, when the active conversation can send.
export async function doEncrypt(): Promise<void> {
  const c = activeConv();
  if (!c || !c.sendChainKey) return;
  const text = msgInput().trim();
  if (!text) return;
  clearMsgInput();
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
