// Identity card at the top of the sidebar: the own avatar, nickname,
// post-quantum badge and contact address, with copy, QR code, renewal and
// local-copy buttons. The identity itself (and the copying, renewing and
// saving) belongs to the core; this module only shows it and confirms.
import type { IdentityView } from '../core-port';
import { copyMyKey, dlPage, regenIdentity, RESTORED_TIP } from '../identity/identity';
import { convs } from '../conversation/conversation';
import { drawFractal, fractalParams, type FractalParams } from './avatar';
import { $, openModal, type ModalHandle } from './dom';
import { encodeQR, modulePx, qrPixels } from './qr';
import './identity-card.css';

export const COPY_LABEL = '📋 Kopieer adres';
export const COPIED_LABEL = '✓ Gekopieerd!';
export const COPIED_MS = 2000;
export const QR_FILE = 'velocrin-adres.png';

// The whole address text the box shows, kept for copying and the QR code.
let addressText = '';
let qrModal: ModalHandle | null = null;
let copyTimer: ReturnType<typeof setTimeout> | undefined;

function paramsOf(view: IdentityView): FractalParams | null {
  const p = view.fractalParams as FractalParams | null | undefined;
  if (p && typeof p === 'object' && typeof p.maxIt === 'number') return p;
  return view.identityHash ? fractalParams(view.identityHash) : null;
}

/** Shows the identity: at start-up, after a late ML-KEM key, after renewal. */
export function showIdentity(view: IdentityView): void {
  const changed = view.bundle !== addressText;
  addressText = view.bundle;
  // An open QR panel would otherwise keep offering the address it was opened with.
  if (changed && qrModal) drawQR();
  const nick = $('my-nick');
  if (nick) {
    nick.textContent = view.nick || '…';
    nick.title = view.nick;
  }
  const box = $('my-key-prev');
  if (box) box.textContent = view.bundle || 'Genereren…';
  const badge = $('pq-badge');
  if (badge) {
    badge.hidden = !view.pq;
    if (view.restored) badge.title = RESTORED_TIP;
    else badge.removeAttribute('title');
  }
  drawFractal($('my-avatar') as HTMLCanvasElement | null, paramsOf(view));
}

/** Setting up the identity failed: the address box says so, nothing else is shown. */
export function showIdentityFailure(text: string): void {
  addressText = '';
  if (qrModal) drawQR();
  const box = $('my-key-prev');
  if (box) box.textContent = text;
  const nick = $('my-nick');
  if (nick) nick.textContent = '…';
  const badge = $('pq-badge');
  if (badge) badge.hidden = true;
  const cv = $('my-avatar') as HTMLCanvasElement | null;
  cv?.getContext('2d')?.clearRect(0, 0, cv.width, cv.height);
}

/** The address text behind the box; the QR code and the copy use it. */
export function shownAddress(): string {
  return addressText;
}

/** Copy button: the core copies; the button confirms for 2000 ms either way. */
export async function copyKeyButton(): Promise<void> {
  const btn = $('copy-key-btn');
  const done = copyMyKey();
  if (btn) {
    btn.textContent = COPIED_LABEL;
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => (btn.textContent = COPY_LABEL), COPIED_MS);
  }
  await done;
}

/** Shows the QR panel over the window, or hides it; each showing draws the code anew. */
export function toggleQR(): void {
  if (qrModal) {
    hideQR();
    return;
  }
  const panel = $('qr-panel');
  if (!panel) return;
  drawQR();
  qrModal = openModal(panel, $('qr-save'), hideQR);
}

export function hideQR(): void {
  qrModal?.close();
  qrModal = null;
}

// The whole address, every module a square of whole pixels. A text the
// generator cannot hold leaves the box empty and nothing to save.
function drawQR(): void {
  const box = $('qr-box');
  if (!box) return;
  box.replaceChildren();
  const save = $('qr-save') as HTMLButtonElement | null;
  if (save) save.disabled = true;
  const code = addressText ? encodeQR(addressText) : null;
  if (!code) return;
  const pic = qrPixels(code.modules, modulePx(code.modules.length));
  const cv = document.createElement('canvas');
  cv.width = pic.width;
  cv.height = pic.height;
  cv.id = 'qr-cv';
  const ctx = cv.getContext('2d');
  if (!ctx) return;
  ctx.putImageData(new ImageData(pic.data, pic.width, pic.height), 0, 0);
  box.append(cv);
  if (save) save.disabled = false;
}

// The code as a PNG file, to send to a peer who opens it on the connect screen.
function saveQR(save: SaveFile): void {
  const cv = $('qr-cv') as HTMLCanvasElement | null;
  cv?.toBlob((png) => {
    if (!png) return;
    save(QR_FILE, png, 'image/png');
  }, 'image/png');
}

type SaveFile = (name: string, data: Blob, mime: string) => void;

/**
 * Wires the card's buttons. Call once, after the card's markup is in the
 * document; save keeps the QR image (the downloads).
 */
export function initIdentityCard(save: SaveFile): void {
  // A saved copy of the page may hold the card mid-confirmation or with its
  // QR panel open; start from the card's resting look.
  const copyBtn = $('copy-key-btn');
  if (copyBtn) copyBtn.textContent = COPY_LABEL;
  const panel = $('qr-panel');
  if (panel) {
    panel.hidden = true;
    // A layer of the whole window: out of the sidebar, whose narrow-screen
    // slide would otherwise carry it along. At the start of the body, so a
    // saved copy of the page holds it before its script runs.
    document.body.prepend(panel);
    panel.addEventListener('click', (e) => {
      if (e.target === panel) hideQR();
    });
  }
  $('qr-box')?.replaceChildren();
  $('copy-key-btn')?.addEventListener('click', () => void copyKeyButton());
  $('qr-btn')?.addEventListener('click', toggleQR);
  $('qr-save')?.addEventListener('click', () => saveQR(save));
  $('qr-close')?.addEventListener('click', hideQR);
  $('regen-btn')?.addEventListener('click', () => void regenIdentity(convs.length));
  $('dl-btn')?.addEventListener('click', () => void dlPage());
}
