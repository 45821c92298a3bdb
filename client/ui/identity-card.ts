// Identity card at the top of the sidebar: the own avatar, nickname,
// post-quantum badge and contact address, with copy, QR code, renewal and
// local-copy buttons. The identity itself (and the copying, renewing and
// saving) belongs to the core; this module only shows it and confirms.
import qrcode from 'qrcode-generator';
import type { IdentityView } from '../port';
import { copyMyKey, dlPage, regenIdentity, RESTORED_TIP } from '../identity/identity';
import { convs } from '../conversation/conversation';
import { drawFractal, fractalParams, type FractalParams } from './avatar';
import './identity-card.css';

export const COPY_LABEL = '📋 Kopieer adres';
export const COPIED_LABEL = '✓ Gekopieerd!';
export const COPIED_MS = 2000;
export const QR_CHARS = 200;
export const QR_PX = 160;

// The whole address text the box shows, kept for copying and the QR code.
let addressText = '';
let qrShown = false;
let copyTimer: ReturnType<typeof setTimeout> | undefined;

const $ = (id: string) => document.getElementById(id);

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
  if (changed && qrShown) drawQR();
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
  if (qrShown) drawQR();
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

/** The dark modules of a level-M QR code of the text's first 200 characters. */
export function qrModules(text: string): boolean[][] {
  // The generator's byte mode takes one character per byte; hand it UTF-8.
  const bytes = new TextEncoder().encode(text.slice(0, QR_CHARS));
  const qr = qrcode(0, 'M');
  qr.addData(String.fromCharCode(...bytes), 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
}

// Module edges are rounded to whole pixels so the code fills 160×160 exactly
// with no seams between modules.
function paintQR(box: HTMLElement, modules: boolean[][]): void {
  const cv = document.createElement('canvas');
  cv.width = QR_PX;
  cv.height = QR_PX;
  const ctx = cv.getContext('2d');
  if (!ctx) return;
  const n = modules.length;
  const edge = (i: number) => Math.round((i * QR_PX) / n);
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, QR_PX, QR_PX);
  ctx.fillStyle = '#000';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (modules[r][c]) ctx.fillRect(edge(c), edge(r), edge(c + 1) - edge(c), edge(r + 1) - edge(r));
    }
  }
  box.append(cv);
}

/** Shows or hides the QR panel; each showing draws the code anew. */
export function toggleQR(): void {
  const panel = $('qr-panel');
  if (!panel) return;
  qrShown = !qrShown;
  panel.hidden = !qrShown;
  if (qrShown) drawQR();
}

function drawQR(): void {
  const box = $('qr-box');
  if (!box) return;
  box.replaceChildren();
  if (!addressText) return;
  try {
    paintQR(box, qrModules(addressText));
  } catch {
    // The generator refused: an empty box says enough.
    box.replaceChildren();
  }
}

/** Wires the card's buttons. Call once, after the card's markup is in the document. */
export function initIdentityCard(): void {
  // A saved copy of the page may hold the card mid-confirmation or with its
  // QR panel open; start from the card's resting look.
  const copyBtn = $('copy-key-btn');
  if (copyBtn) copyBtn.textContent = COPY_LABEL;
  const panel = $('qr-panel');
  if (panel) panel.hidden = true;
  $('copy-key-btn')?.addEventListener('click', () => void copyKeyButton());
  $('qr-btn')?.addEventListener('click', toggleQR);
  $('regen-btn')?.addEventListener('click', () => void regenIdentity(convs.length));
  $('dl-btn')?.addEventListener('click', () => dlPage());
}
