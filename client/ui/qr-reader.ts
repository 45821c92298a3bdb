// Reading a QR code from a picture, on the page's side: the reader's
// WebAssembly is not part of the document but a resource of its own beside
// it, fetched at the first read; each picture is decoded in a worker that is
// ended once it answered (or took too long), so whatever a picture made the
// reader grow is handed back, and the page never waits on a decode.
//
// A saved copy of the document has no resource beside it: the copy carries
// the binary inline (readerForCopy), and a document holding it reads it from
// there instead.
import workerSource from 'velocrin:qr-worker';
import { base64ToBytes, bytesToBase64 } from '../base/base64';
import { imageSize, PIXELS_MAX } from './qr';

export const READER_FILE = 'qr-reader.wasm';
export const READER_INLINE_ID = 'qr-reader-wasm';
// Long enough for a large photo on a slow machine, short enough that a
// picture the reader chokes on does not hold the worker for good.
export const READ_TIMEOUT_MS = 20_000;
// JPEG headers may carry large metadata before the size.
const HEAD_BYTES = 512 * 1024;

export type ReadResult = { text: string } | { fault: 'none' | 'too-large' | 'unavailable' };

let binary: Promise<ArrayBuffer> | null = null;

function inlineCopy(): HTMLElement | null {
  return document.getElementById(READER_INLINE_ID);
}

async function loadBinary(): Promise<ArrayBuffer> {
  const inline = inlineCopy();
  if (inline) return base64ToBytes((inline.textContent ?? '').trim()).slice().buffer;
  const r = await fetch(new URL(READER_FILE, document.baseURI));
  if (!r.ok) throw new Error(`${READER_FILE}: ${r.status}`);
  return r.arrayBuffer();
}

// Kept once loaded; a failed load is tried again at the next read.
function readerBinary(): Promise<ArrayBuffer> {
  binary ??= loadBinary().catch((e: unknown) => {
    binary = null;
    throw e;
  });
  return binary;
}

// The binary as base64 for a saved copy of the document; null when it
// cannot be had (the copy then reads no pictures, and says so).
export async function readerForCopy(): Promise<string | null> {
  const inline = inlineCopy();
  if (inline) return (inline.textContent ?? '').trim();
  try {
    return bytesToBase64(new Uint8Array(await readerBinary()));
  } catch {
    return null;
  }
}

let workerUrl: string | null = null;

function decodeInWorker(wasm: ArrayBuffer, picture: Blob): Promise<string | null> {
  workerUrl ??= URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
  const worker = new Worker(workerUrl);
  return new Promise<string | null>((resolve) => {
    const timer = setTimeout(() => resolve(null), READ_TIMEOUT_MS);
    worker.onmessage = (e: MessageEvent) => {
      clearTimeout(timer);
      resolve(typeof e.data === 'string' ? e.data : null);
    };
    worker.onerror = () => {
      clearTimeout(timer);
      resolve(null);
    };
    // The page keeps its own copy for the next read.
    worker.postMessage({ wasm: wasm.slice(0), picture });
  }).finally(() => worker.terminate());
}

export async function readQR(picture: Blob): Promise<ReadResult> {
  const size = imageSize(new Uint8Array(await picture.slice(0, HEAD_BYTES).arrayBuffer()));
  if (!size) return { fault: 'none' };
  if (size.width * size.height > PIXELS_MAX) return { fault: 'too-large' };
  let wasm: ArrayBuffer;
  try {
    wasm = await readerBinary();
  } catch {
    return { fault: 'unavailable' };
  }
  const text = await decodeInWorker(wasm, picture);
  return text === null ? { fault: 'none' } : { text };
}
