// The document's listeners: clicks on controls that name an action, the
// buttons and fields of the frame, the keyboard, pasted packets, dropped
// files, the screenshot warning, the window's focus and the shell's
// notification clicks. Each hands over to the action table, the screens or
// the core; none draws anything itself.
import { activeConv, sysMsg } from '../conversation/conversation';
import { relay } from '../relay/client';
import { dropFiles, type FileLike } from '../files/transfer';
import { $ } from './dom';
import { looksLikePacket } from './ui-rules';
import { chatOfId } from './unread';
import { closeAppMenu } from './overlay-frame';
import { addressEdited, nameEdited } from './connect-form';
import { showPaste } from './paste-sheet';
import { autoResize, clearMsgInput } from './composer';
import { closeRequested, openApp, seenActive, showChat } from './screens';
import { fromShell, toShell } from '../shell';
import {
  ACTIONS, cycleDestruct, doDecrypt, doEncrypt, exportConv, sendChosenFiles, startConnect,
} from './actions';

function onClick(e: MouseEvent): void {
  const target = e.target instanceof Element ? e.target : null;
  if (!target?.closest('#menu-btn')) closeAppMenu();
  const act = target?.closest<HTMLElement>('[data-act]');
  const fn = act && ACTIONS[act.dataset.act ?? ''];
  if (fn && !(act instanceof HTMLButtonElement && act.disabled)) fn(act);
}

function isScreenshotKey(e: KeyboardEvent): boolean {
  return e.metaKey && e.shiftKey && (e.code === 'Digit3' || e.code === 'Digit4' || e.code === 'Digit5');
}

function onKey(e: KeyboardEvent, el: EventTarget | null): void {
  const id = el instanceof HTMLElement ? el.id : '';
  if (id === 'msg-inp' && e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    void doEncrypt();
  } else if (id === 'paste-ta' && e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    void doDecrypt();
  } else if (id === 'peer-key' && e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    startConnect();
  }
}

function screenshotWarning(): void {
  const c = activeConv();
  if (c) sysMsg(c, '⚠️ Let op: screenshots zijn niet versleuteld!');
}

// 50 ms after a paste into the message field: a packet moves to the paste
// sheet and is read at once; anything else stays where it was pasted.
function recognisePaste(inp: HTMLTextAreaElement): void {
  const text = inp.value.trim();
  if (!looksLikePacket(text)) return;
  clearMsgInput();
  showPaste(text);
  void doDecrypt();
}

// Accepting every drag keeps the window from opening a dropped file itself.
function onDragOver(e: DragEvent): void {
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
}

function onDrop(e: DragEvent): void {
  e.preventDefault();
  const list = e.dataTransfer?.files;
  if (list && list.length) void dropFiles(Array.from(list) as FileLike[]);
}

export function initListeners(): void {
  document.addEventListener('click', onClick);
  // The feed link of the menu closes the menu through the document click above.
  $('relay-btn')?.addEventListener('click', () => relay.toggle());
  $('conn-btn')?.addEventListener('click', startConnect);
  $('paste-read')?.addEventListener('click', () => void doDecrypt());
  $('send-btn')?.addEventListener('click', () => void doEncrypt());
  $('destruct-btn')?.addEventListener('click', cycleDestruct);
  $('export-btn')?.addEventListener('click', exportConv);

  const fileInp = $<HTMLInputElement>('file-inp');
  $('file-btn')?.addEventListener('click', () => fileInp?.click());
  fileInp?.addEventListener('change', () => {
    const list = Array.from(fileInp.files ?? []);
    fileInp.value = '';
    if (list.length) sendChosenFiles(list);
  });
  window.addEventListener('dragenter', onDragOver);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('drop', onDrop);

  const inp = $<HTMLTextAreaElement>('msg-inp');
  inp?.addEventListener('input', () => autoResize(inp));
  inp?.addEventListener('paste', () => setTimeout(() => recognisePaste(inp), 50));
  $('peer-key')?.addEventListener('input', addressEdited);
  $('peer-name')?.addEventListener('input', nameEdited);

  for (const id of ['msg-inp', 'paste-ta', 'peer-key']) {
    $(id)?.addEventListener('keydown', (e) => onKey(e as KeyboardEvent, e.currentTarget));
  }
  // PrintScreen often reaches a page only as keyup; the Cmd+Shift chords as keydown.
  document.addEventListener('keyup', (e) => {
    if (e.key === 'PrintScreen') screenshotWarning();
  });
  document.addEventListener('keydown', (e) => {
    if (isScreenshotKey(e)) screenshotWarning();
  });
  document.addEventListener('velocrin:open-app', () => openApp());
  fromShell('close-request', () => void closeRequested(() => void toShell('close')));
  window.addEventListener('focus', seenActive);
  // The shell's notification was clicked: that conversation, in the open app.
  fromShell('open-chat', (id) => {
    const c = chatOfId(id);
    if (!c) return;
    openApp();
    showChat(c.id);
  });
}
