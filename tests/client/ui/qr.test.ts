import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import {
  QUIET, decodeQR, encodeQR, imageSize, modulePx, qrPixels, setReaderBinary, type Pixels,
} from '../../../client/ui/qr.ts';
import { pngHeader, whitePng } from '../../support/png.ts';

// The same reader binary the document inlines.
before(() => {
  const wasm = createRequire(import.meta.url).resolve('zxing-wasm/reader/zxing_reader.wasm');
  setReaderBinary(() => new Uint8Array(readFileSync(wasm)).buffer);
});

const hex = (n: number) => randomBytes(n).toString('hex');
// An address as the identity makes it: with an ML-KEM key it is ~2,540 bytes.
const address = (nick: string, kem: boolean) =>
  JSON.stringify({ ecdh: '04' + hex(64), nick, ...(kem ? { mlkem: hex(1184) } : {}) });

test('the whole address goes into the code and reads back byte for byte', async () => {
  const full = address('Stil_Vos10', true);
  assert.ok(full.length > 2500, 'the ML-KEM address is the long one');
  const cases: { name: string; text: string; level: string; minCount?: number; maxCount?: number }[] = [
    { name: 'address with ML-KEM key: only level L fits', text: full, level: 'L', minCount: 157 },
    { name: 'bare ECDH address: the strongest level', text: address('Stil_Vos10', false), level: 'H', maxCount: 100 },
    { name: 'non-ASCII nick survives as UTF-8', text: address('Zoë_ünïcode_🦊', true), level: 'L' },
    { name: 'short text', text: 'a', level: 'H', maxCount: 21 },
  ];
  for (const c of cases) {
    const code = encodeQR(c.text);
    assert.ok(code, c.name);
    assert.equal(code.level, c.level, c.name);
    const n = code.modules.length;
    if (c.minCount) assert.ok(n >= c.minCount, `${c.name}: ${n} modules`);
    if (c.maxCount) assert.ok(n <= c.maxCount, `${c.name}: ${n} modules`);
    const px = modulePx(n);
    assert.ok(px >= 3, `${c.name}: ${px} px per module`);
    const pic = qrPixels(code.modules, px);
    assert.equal(pic.width, (n + 2 * QUIET) * px);
    assert.equal(await decodeQR(pic), c.text, c.name);
  }
});

test('a version-40 code is drawn at 3 px per module, about 560 px', () => {
  const code = encodeQR('x'.repeat(2900))!;
  assert.deepEqual([code.level, code.modules.length, modulePx(177)], ['L', 177, 3]);
  assert.equal(qrPixels(code.modules, 3).width, 555);
});

test('text beyond the largest code gives no code', () => {
  assert.equal(encodeQR('x'.repeat(2954)), null);
  assert.ok(encodeQR('x'.repeat(2953)), 'version 40 at level L holds 2,953 bytes');
});

// A picture as it comes from a file: the code smaller or larger than drawn,
// off-centre on a bigger background, with transparent margins.
function placed(src: Pixels, scale: number, pad: number, transparent: boolean): Pixels {
  const w = Math.round(src.width * scale) + 2 * pad;
  const data = new Uint8ClampedArray(w * w * 4);
  for (let i = 0; i < data.length; i += 4) data.set(transparent ? [0, 0, 0, 0] : [240, 240, 240, 255], i);
  for (let y = 0; y < w - 2 * pad; y++) {
    for (let x = 0; x < w - 2 * pad; x++) {
      const sx = Math.min(src.width - 1, Math.floor(x / scale));
      const sy = Math.min(src.height - 1, Math.floor(y / scale));
      data.set(src.data.subarray((sy * src.width + sx) * 4, (sy * src.width + sx) * 4 + 4), ((y + pad) * w + x + pad) * 4);
    }
  }
  return { width: w, height: w, data };
}

test('a code is found in pictures of other sizes and backgrounds; no code gives null', async () => {
  const text = address('Stil_Vos10', true);
  const code = encodeQR(text)!;
  const pic = qrPixels(code.modules, 3);
  const cases: [string, Pixels, string | null][] = [
    ['scaled up, on a grey page', placed(pic, 2, 40, false), text],
    ['transparent surround', placed(pic, 1, 25, true), text],
    ['blank picture', placed({ width: 10, height: 10, data: new Uint8ClampedArray(400).fill(255) }, 20, 0, false), null],
  ];
  for (const [name, p, want] of cases) assert.equal(await decodeQR(p), want, name);
});

test('the size a picture announces is read from its header alone', () => {
  const jpeg = (sof: number, w: number, h: number) => Buffer.from([
    0xff, 0xd8, // start of image
    0xff, 0xe0, 0x00, 0x10, ...Buffer.alloc(14), // an APP0 segment first
    0xff, 0xfe, 0x00, 0x04, 0x41, 0x42, // a comment
    0xff, sof, 0x00, 0x11, 0x08, h >> 8, h & 0xff, w >> 8, w & 0xff, 0x03, ...Buffer.alloc(9),
  ]);
  const gif = Buffer.from([...Buffer.from('GIF89a'), 0x30, 0x75, 0x10, 0x27, 0, 0, 0]);
  const bmp = (h: number) => {
    const b = Buffer.alloc(30);
    b.write('BM', 0, 'latin1');
    b.writeUInt32LE(640, 18);
    b.writeInt32LE(h, 22);
    return b;
  };
  const cases: [string, Uint8Array, { width: number; height: number } | null][] = [
    ['a PNG of 30000 × 30000, header only', pngHeader(30000, 30000), { width: 30000, height: 30000 }],
    ['a whole PNG', whitePng(37, 5), { width: 37, height: 5 }],
    ['a baseline JPEG behind other segments', jpeg(0xc0, 4000, 3000), { width: 4000, height: 3000 }],
    ['a progressive JPEG', jpeg(0xc2, 65535, 65535), { width: 65535, height: 65535 }],
    ['a JPEG cut before its frame', jpeg(0xc0, 1, 1).subarray(0, 26), null],
    ['a GIF', gif, { width: 30000, height: 10000 }],
    ['a BMP stored bottom-up', bmp(480), { width: 640, height: 480 }],
    ['a BMP stored top-down', bmp(-480), { width: 640, height: 480 }],
    ['a PNG cut in its header', pngHeader(10, 10).subarray(0, 20), null],
    ['WebP, which the reader does not decode', Buffer.from('RIFF\0\0\0\0WEBPVP8 '), null],
    ['no picture at all', Buffer.from('{"ecdh":"04"}'), null],
  ];
  for (const [name, bytes, want] of cases) assert.deepEqual(imageSize(bytes), want, name);
});
