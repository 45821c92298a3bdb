// The contact address as a QR code, and a QR code read back from an image.
//
// Writing: the whole address text as UTF-8 in one byte-mode segment, at the
// strongest error-correction level at which it still fits a version-40 code
// (an address with an ML-KEM key, ~2,540 bytes, only fits at level L). Each
// module is a square of at least 3 px, with the 4-module white margin that
// readers need, so a phone can scan it from a screen.
//
// Reading: zxing-wasm, the WebAssembly build of ZXing-C++ (maintained, and
// the reader that finds large codes in screenshots and photos where the
// script ports give up). Its binary comes from the caller (the document's
// own resource, see qr-reader.ts), never from the network. The text is the
// code's bytes decoded as UTF-8, so the address comes back byte for byte.
// A picture is decoded whole into the reader's memory, which never shrinks:
// the page reads in a worker of its own (qr-worker.ts) and checks the size
// a picture's header gives first (imageSize).
import qrcode from 'qrcode-generator';
import { prepareZXingModule, readBarcodes } from 'zxing-wasm/reader';

export type EcLevel = 'H' | 'Q' | 'M' | 'L';
const LEVELS: EcLevel[] = ['H', 'Q', 'M', 'L'];

export const QUIET = 4;     // margin in modules on every side
export const MIN_MODULE_PX = 3;
export const TARGET_PX = 560; // small codes grow towards this, large ones keep 3 px

export interface QrCode {
  level: EcLevel;
  modules: boolean[][];
}

// The code of the whole text, or null when it fits no version at any level.
export function encodeQR(text: string): QrCode | null {
  const bytes = new TextEncoder().encode(text);
  // The generator's byte mode takes one character per byte.
  const latin = Array.from(bytes, (b) => String.fromCharCode(b)).join('');
  for (const level of LEVELS) {
    const qr = qrcode(0, level);
    qr.addData(latin, 'Byte');
    try {
      qr.make();
    } catch {
      continue; // too long at this level
    }
    const n = qr.getModuleCount();
    const modules = Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => qr.isDark(r, c)));
    return { level, modules };
  }
  return null;
}

export function modulePx(count: number): number {
  return Math.max(MIN_MODULE_PX, Math.floor(TARGET_PX / (count + 2 * QUIET)));
}

export interface Pixels {
  width: number;
  height: number;
  data: Uint8ClampedArray<ArrayBuffer>; // RGBA
}

// Black modules on white, margin included, `px` pixels per module.
export function qrPixels(modules: boolean[][], px: number): Pixels {
  const n = modules.length;
  const side = (n + 2 * QUIET) * px;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!modules[r][c]) continue;
      for (let y = (r + QUIET) * px; y < (r + QUIET + 1) * px; y++) {
        const row = y * side;
        for (let x = (c + QUIET) * px; x < (c + QUIET + 1) * px; x++) {
          const i = (row + x) * 4;
          data[i] = data[i + 1] = data[i + 2] = 0;
        }
      }
    }
  }
  return { width: side, height: side, data };
}

let readerReady = false;

// The reader's WebAssembly binary; asked for at the first read only.
let readerBinary: (() => ArrayBuffer | null) | null = null;
export function setReaderBinary(load: () => ArrayBuffer | null): void {
  readerBinary = load;
}

function prepareReader(): boolean {
  if (readerReady) return true;
  const wasmBinary = readerBinary?.();
  if (!wasmBinary) return false;
  prepareZXingModule({
    // Only ever our own binary: a path the module would fetch is refused.
    overrides: { wasmBinary, locateFile: () => 'data:,' },
    fireImmediately: false,
  });
  readerReady = true;
  return true;
}

const UTF8 = new TextDecoder('utf-8', { fatal: true });

// The text of the first QR code in the picture (an image file's bytes, or
// RGBA pixels), or null when there is none or the reader is not available.
export async function decodeQR(input: Blob | Pixels): Promise<string | null> {
  if (!prepareReader()) return null;
  try {
    const pic = input instanceof Blob ? input : ({ ...input, colorSpace: 'srgb' } as unknown as ImageData);
    const found = await readBarcodes(pic, { formats: ['QRCode'], tryHarder: true, maxNumberOfSymbols: 1 });
    const hit = found.find((r) => r.isValid);
    return hit ? UTF8.decode(hit.bytes) : null;
  } catch {
    return null;
  }
}

// A picture of more pixels than this is not decoded: a few hundred KB of
// PNG can announce gigabytes of pixels. A 4096 × 4096 screenshot still is.
export const PIXELS_MAX = 4096 * 4096;

export interface ImageSize {
  width: number;
  height: number;
}

const u16be = (b: Uint8Array, i: number): number => (b[i] << 8) | b[i + 1];
const u16le = (b: Uint8Array, i: number): number => b[i] | (b[i + 1] << 8);
const u32be = (b: Uint8Array, i: number): number => u16be(b, i) * 0x10000 + u16be(b, i + 2);
const u32le = (b: Uint8Array, i: number): number => u16le(b, i) + u16le(b, i + 2) * 0x10000;
const ascii = (b: Uint8Array, i: number, s: string): boolean => [...s].every((c, k) => b[i + k] === c.charCodeAt(0));

// JPEG: the first start-of-frame marker after the segments before it.
function jpegSize(b: Uint8Array): ImageSize | null {
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return null;
    const m = b[i + 1];
    if (m === 0xff) {
      i++;
      continue;
    }
    const sof = m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;
    if (sof) return { width: u16be(b, i + 7), height: u16be(b, i + 5) };
    if (m === 0xd8 || (m >= 0xd0 && m <= 0xd7) || m === 0x01) {
      i += 2;
      continue;
    }
    i += 2 + u16be(b, i + 2);
  }
  return null;
}

// The size a picture's header announces, for the formats the reader
// decodes (PNG, JPEG, GIF, BMP); null for anything else or a cut header.
export function imageSize(b: Uint8Array): ImageSize | null {
  if (b.length >= 24 && b[0] === 0x89 && ascii(b, 1, 'PNG') && ascii(b, 12, 'IHDR')) {
    return { width: u32be(b, 16), height: u32be(b, 20) };
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) return jpegSize(b);
  if (b.length >= 10 && (ascii(b, 0, 'GIF87a') || ascii(b, 0, 'GIF89a'))) {
    return { width: u16le(b, 6), height: u16le(b, 8) };
  }
  if (b.length >= 26 && ascii(b, 0, 'BM')) {
    // A negative height is a picture stored top-down.
    const h = u32le(b, 22);
    return { width: u32le(b, 18), height: h >= 0x80000000 ? 0x100000000 - h : h };
  }
  return null;
}
