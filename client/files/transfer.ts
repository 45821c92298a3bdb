// Encrypted file transfer. A file travels whole, as base64 inside one
// FilePayload, in one "file" packet through encPayload: the same ratchet,
// padding, replay log and transport as a text. Nothing here touches the
// document; the progress card comes in through `fileUi`, the reading of a
// file through `fileReader`, both filled at start-up (client/ui/progress-card.ts) and
// by tests. Saving a received file is the interface's (client/ui/downloads.ts).
//
// Promises kept here:
// - a file over MAX_FILE_BYTES costs one system line and nothing else: no
//   card, no packet, no sequence number;
// - files of one choice are read at once and handed to encPayload in the
//   order their reading finished, so each takes its own sequence number;
// - a received name never chooses a folder: only its last component is
//   offered to the download.
import { encPayload } from '../ratchet/ratchet';
import type { FilePayload } from '../base/records';
import type { Conversation } from '../base/records';
import { activeConv, sysMsg } from '../conversation/conversation';
import { platform } from '../platform';
import { release } from '../crypto/primitives';
import { base64ToBytes, bytesToBase64 } from '../base/base64';

export type { FilePayload } from '../base/records';

export const MAX_FILE_BYTES = 10485760;
export const MAX_FILES = 5;
export const READ_SHARE = 80; // per cent of the bar that reading may fill
export const ENCRYPT_PCT = 90;
export const DONE_PCT = 100;
export const CARD_LINGER_MS = 2500;
export const OCTET = 'application/octet-stream';
export const NO_NAME = 'bestand';

export const LOADING = 'Laden…';
export const ENCRYPTING = 'Versleutelen…';
export const SENT = '✓ Verstuurd!';
export const FAILED_PREFIX = '⛔ ';
export const READ_FAILED = 'Bestand lezen mislukt';
export const NO_DATA = '⚠️ Bestandsdata ontbreekt — ontvang het bestand opnieuw.';
export const DOWNLOAD_FAILED = '⚠️ Download mislukt: ';

export const tooLarge = (name: string): string => `⛔ ${name} is te groot (max 10 MB)`;

// What a file is to this module: the platform's File, or anything shaped
// like it (tests).
export interface FileLike {
  readonly name: string;
  readonly type: string;
  readonly size: number;
}

// ---- seams ------------------------------------------------------------------

export type CardHandle = unknown;

export interface FileUi {
  addProgMsg(c: Conversation, name: string, size: number): CardHandle;
  updateProg(card: CardHandle, pct: number, status: string): void;
  removeProg(card: CardHandle): void;
}

// Reads the whole file as standard base64, calling progress(loaded, total)
// whenever the platform reports how far it has come; rejects on failure.
export type FileReaderFn = (f: FileLike, progress: (loaded: number, total: number) => void) => Promise<string>;

const noUi: FileUi = { addProgMsg: () => null, updateProg() {}, removeProg() {} };
export const fileUi: FileUi = { ...noUi };
export let fileReader: FileReaderFn = readBase64;

export function setFileUi(p: Partial<FileUi>): void {
  Object.assign(fileUi, p);
}
export function setFileReader(fn: FileReaderFn): void {
  fileReader = fn;
}
export function resetFileSeams(): void {
  Object.assign(fileUi, noUi);
  fileReader = readBase64;
}

// ---- records and numbers ----------------------------------------------------

// Members in the order the record is written.
export function filePayload(f: FileLike, data: string): FilePayload {
  return { name: f.name, mime: f.type || OCTET, size: f.size, data };
}

// Share read, as per cent of READ_SHARE, nearest whole number with halves
// upward; worked in integers so no quotient is rounded twice.
export function readPct(loaded: number, total: number): number {
  if (!(total > 0)) return 0;
  const l = Math.max(0, Math.min(loaded, total));
  return Math.min(READ_SHARE, Math.floor((2 * l * READ_SHARE + total) / (2 * total)));
}

// The suggested download name: the last component of the received name, so
// no "../" or absolute path can pick the folder. Both separators count, as
// the sender's platform may have used either. Nothing usable left gives the
// fallback name.
export function saveName(name: unknown): string {
  const s = typeof name === 'string' ? name : '';
  const last = s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
  return last === '' || last === '.' || last === '..' ? NO_NAME : last;
}

const hasNativeBase64 = () =>
  typeof (Uint8Array.prototype as Uint8Array & { toBase64?: unknown }).toBase64 === 'function';

// The platform's reader, with progress events. Where the engine encodes
// base64 itself, the bytes are read and encoded by it (about half the time of
// a data URL for 10 MiB) and the read copy zeroed; elsewhere a data URL is
// read and encoded in native code, its base64 part following the last comma
// (base64 has none). Without a FileReader (Node) the bytes are encoded here.
function readBase64(f: FileLike, progress: (loaded: number, total: number) => void): Promise<string> {
  const FR = (globalThis as { FileReader?: typeof FileReader }).FileReader;
  if (!FR) return (f as unknown as Blob).arrayBuffer().then((b) => bytesToBase64(new Uint8Array(b)));
  const asBytes = hasNativeBase64();
  return new Promise((resolve, reject) => {
    const r = new FR();
    r.onprogress = (e) => {
      if (e.lengthComputable) progress(e.loaded, e.total);
    };
    r.onerror = () => reject(r.error ?? new Error(READ_FAILED));
    r.onabort = () => reject(new Error(READ_FAILED));
    r.onload = () => {
      if (asBytes) {
        if (!(r.result instanceof ArrayBuffer)) return reject(new Error(READ_FAILED));
        const bytes = new Uint8Array(r.result);
        const text = bytesToBase64(bytes);
        release(bytes);
        return resolve(text);
      }
      const url = typeof r.result === 'string' ? r.result : '';
      const comma = url.lastIndexOf(',');
      resolve(f.size === 0 || comma < 0 ? '' : url.slice(comma + 1));
    };
    if (asBytes) r.readAsArrayBuffer(f as unknown as Blob);
    else r.readAsDataURL(f as unknown as Blob);
  });
}

// ---- sending ----------------------------------------------------------------

// Sends one file; resolves whether its packet was made. Never rejects.
export async function processFile(c: Conversation, f: FileLike): Promise<boolean> {
  if (f.size > MAX_FILE_BYTES) {
    sysMsg(c, tooLarge(f.name));
    return false;
  }
  const card = fileUi.addProgMsg(c, f.name, f.size);
  let data: string;
  try {
    data = await fileReader(f, (loaded, total) => fileUi.updateProg(card, readPct(loaded, total), LOADING));
  } catch {
    fileUi.updateProg(card, 0, FAILED_PREFIX + READ_FAILED);
    return false;
  }
  fileUi.updateProg(card, ENCRYPT_PCT, ENCRYPTING);
  let failure = '';
  const made = await encPayload(c, filePayload(f, data), 'file', (text) => (failure = text));
  if (!made) {
    fileUi.updateProg(card, 0, FAILED_PREFIX + failure);
    return false;
  }
  fileUi.updateProg(card, DONE_PCT, SENT);
  platform.setTimer(() => fileUi.removeProg(card), CARD_LINGER_MS);
  return true;
}

// The first MAX_FILES of one choice or drop, to the active conversation when
// it can send; nothing otherwise. Resolves when every file has settled.
export async function sendFiles(list: ArrayLike<FileLike>): Promise<boolean[]> {
  const c = activeConv();
  if (!c || !c.chainKey) return [];
  const take = Array.from(list).slice(0, MAX_FILES);
  return Promise.all(take.map((f) => processFile(c, f)));
}

// The attach button's selection; the caller has already cleared the chooser
// so the same file can be chosen again.
export const handleFiles = sendFiles;

// Every file of a drop anywhere on the window.
export const dropFiles = sendFiles;

// ---- saving -----------------------------------------------------------------

// What a received record saves as: its bytes under the last component of its
// name. Null when the record holds no data; throws when the data is no base64.
export function savable(m: Partial<FilePayload> | null | undefined): { name: string; bytes: Uint8Array; mime: string } | null {
  const data = m?.data;
  if (typeof data !== 'string' || data === '') return null;
  const bytes = base64ToBytes(data);
  const mime = typeof m?.mime === 'string' && m.mime !== '' ? m.mime : OCTET;
  return { name: saveName(m?.name), bytes, mime };
}
