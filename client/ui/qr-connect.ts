// The connect screen takes a peer's address from a picture of its QR code:
// an image file chosen with "📷 QR-afbeelding", dropped on the screen, or
// pasted from the clipboard. The address lands in the address field as if
// typed, so the name field fills from its nick; connecting stays the user's
// click. The desktop window's engine hands a paste no picture; there the
// shell reads it from the clipboard.
import { $, showText } from './dom';
import { readQR, type ReadResult } from './qr-reader';
import { toShell } from '../shell';
import { base64ToBytes } from '../base/base64';
import './qr-connect.css';

export const NO_CODE = 'Geen QR-code gevonden in deze afbeelding. Probeer een scherpere afbeelding of plak het adres als tekst.';
export const NOT_IMAGE = 'Dit is geen afbeelding. Kies een afbeelding van de QR-code.';
export const IMAGE_TOO_LARGE = 'Deze afbeelding is te groot (max 20 MB).';
export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
export const TOO_MANY_PIXELS = 'Deze afbeelding is te groot (max 16 megapixel). Kies een kleinere afbeelding van de QR-code.';
export const NO_READER = 'De QR-lezer kon niet worden geladen. Plak het adres als tekst.';

const FAULTS: Record<Exclude<ReadResult, { text: string }>['fault'], string> = {
  none: NO_CODE,
  'too-large': TOO_MANY_PIXELS,
  unavailable: NO_READER,
};

const connectShown = (): boolean => $('conn-scr')?.hidden === false;
const setConnectError = (text: string | null): void => showText('conn-err', text);

export async function readAddressImage(file: Blob): Promise<void> {
  if (!file.type.startsWith('image/')) return setConnectError(NOT_IMAGE);
  if (file.size > MAX_IMAGE_BYTES) return setConnectError(IMAGE_TOO_LARGE);
  setConnectError(null);
  const got = await readQR(file);
  if (!('text' in got)) return setConnectError(FAULTS[got.fault]);
  const key = $('peer-key') as HTMLTextAreaElement | null;
  if (!key) return;
  key.value = got.text;
  key.dispatchEvent(new Event('input', { bubbles: true }));
  $('conn-btn')?.focus();
}

// The clipboard's picture through the shell, where there is one.
async function pasteFromShell(): Promise<void> {
  const asked = toShell('clipboard-image');
  if (!asked) return;
  let got: unknown;
  try {
    got = await asked;
  } catch {
    return;
  }
  if (!got || typeof got !== 'object') return;
  const { mime, data, tooLarge } = got as { mime?: unknown; data?: unknown; tooLarge?: unknown };
  if (typeof mime !== 'string') return;
  if (tooLarge === true) return setConnectError(IMAGE_TOO_LARGE);
  if (typeof data !== 'string') return;
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(data);
  } catch {
    return;
  }
  await readAddressImage(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: mime }));
}

function firstImage(items: DataTransferItemList | undefined): File | null {
  for (const it of Array.from(items ?? [])) {
    if (it.kind === 'file' && it.type.startsWith('image/')) return it.getAsFile();
  }
  return null;
}

export function initQrConnect(): void {
  const input = $('qr-file') as HTMLInputElement | null;
  $('qr-file-btn')?.addEventListener('click', () => input?.click());
  input?.addEventListener('change', () => {
    const f = input.files?.[0];
    input.value = '';
    if (f) void readAddressImage(f);
  });
  // A drop on the connect screen is a picture of an address, not a file to
  // send: it stops here, before the window's file drop.
  const scr = $('conn-scr');
  scr?.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const f = e.dataTransfer?.files?.[0];
    if (f) void readAddressImage(f);
  });
  // A pasted picture anywhere while the connect screen shows; pasted text
  // goes where it was pasted as always.
  document.addEventListener('paste', (e) => {
    if (!connectShown()) return;
    const img = firstImage(e.clipboardData?.items);
    if (img) {
      e.preventDefault();
      void readAddressImage(img);
    } else if (!e.clipboardData?.getData('text/plain')) {
      void pasteFromShell();
    }
  });
}
