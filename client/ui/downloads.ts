// Saving what the user asked to keep (a received file, an export, the QR
// image): the platform's download, and a toast on where it went. The desktop
// shell picks the folder and may rename the file ("name (1)"), so there the
// toast waits for the shell's report of the final name and folder; in a
// browser, which says nothing back, it tells what the document knows.
import type { FilePayload } from '../base/records';
import { DOWNLOAD_FAILED, NO_DATA, savable } from '../files/transfer';
import { fromShell, hasShell } from '../shell';

export const savedNotice = (name: string, folder?: string): string =>
  folder === undefined ? `⬇ ${name} opgeslagen in je downloadmap` : `⬇ ${name} opgeslagen in ${folder}`;

const URL_LIFETIME_MS = 5000;

// Where the notices go (the frame's toast), handed in at start-up.
let notice: (text: string) => void = () => {};

export function initDownloads(toast: (text: string) => void): void {
  notice = toast;
}

// Offers data as a file; the link is released 5000 ms later. Gives back the
// link's address, which the shell's report names.
export function download(name: string, data: Blob | Uint8Array | string, mime: string): string {
  const blob = data instanceof Blob ? data : new Blob([data as BlobPart], { type: mime });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), URL_LIFETIME_MS);
  return url;
}

// Addresses of saves whose report has not come yet; a report for anything
// else (the page copy, which has its own notice) is not ours to tell.
const awaited = new Set<string>();
let listening = false;

function onReport(json: string): void {
  let r: { url?: unknown; name?: unknown; folder?: unknown; error?: unknown };
  try {
    r = JSON.parse(json);
  } catch {
    return;
  }
  if (typeof r?.url !== 'string' || !awaited.delete(r.url)) return;
  if (typeof r.name === 'string' && typeof r.folder === 'string') notice(savedNotice(r.name, r.folder));
  else notice(DOWNLOAD_FAILED + (typeof r.error === 'string' ? r.error : ''));
}

export function saveFile(name: string, data: Blob | Uint8Array | string, mime: string): void {
  if (!hasShell()) {
    download(name, data, mime);
    notice(savedNotice(name));
    return;
  }
  if (!listening) listening = fromShell('saved', onReport);
  awaited.add(download(name, data, mime));
}

// A received file's bubble was clicked.
export function downloadFile(m: Partial<FilePayload> | null | undefined): void {
  try {
    const s = savable(m);
    if (s === null) notice(NO_DATA);
    else saveFile(s.name, s.bytes, s.mime);
  } catch (e) {
    notice(DOWNLOAD_FAILED + (e instanceof Error ? e.message : String(e)));
  }
}
