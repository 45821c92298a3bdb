// The digest-to-picture mapping and the pixel routine, checked exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  fractalParams,
  fractalPixels,
  drawFractal,
  drawFractals,
  logoParams,
  LP,
  MB_PAL,
  MB_REGIONS,
  type FractalParams,
} from '../../client/ui/avatar';

const sha256 = (s: string) => new Uint8Array(createHash('sha256').update(s).digest());

function render(p: FractalParams, w: number, h: number) {
  const img = { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) };
  fractalPixels(img, p);
  const at = (x: number, y: number) => Array.from(img.data.subarray((y * w + x) * 4, (y * w + x) * 4 + 4));
  let inside = 0;
  for (let i = 0; i < w * h; i++) {
    const d = img.data;
    if (d[i * 4] === 15 && d[i * 4 + 1] === 23 && d[i * 4 + 2] === 42) inside++;
  }
  return { img, at, inside };
}

const close = (actual: number, expected: number, digits: number, what: string) =>
  assert.ok(Math.abs(actual - expected) < 0.5 * 10 ** -digits, `${what}: ${actual} vs ${expected}`);

test('the digest of "abc" gives the documented picture', () => {
  const h = sha256('abc');
  assert.deepEqual(Array.from(h.subarray(0, 12)), [0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde]);
  const p = fractalParams(h);
  assert.deepEqual(p.pal, [255, 160, 0]);
  assert.equal(p.pal, MB_PAL[12]);
  assert.deepEqual(p.pal2, [34, 197, 94]);
  assert.equal(p.maxIt, 97);
  close(p.bright!, 0.852941, 6, 'bright');
  close(p.mix!, 0.870588, 6, 'mix');
  close(p.cx, -0.802077, 6, 'cx');
  close(p.cy, 0.1726849, 7, 'cy');
  close(p.zoom, 0.0098714, 7, 'zoom');
  // region 6 is the centre the offsets start from
  const [bx, by, sc] = MB_REGIONS[6];
  assert.equal(p.zoom, sc * (0.35 + (0x01 / 255) * 0.65));
  assert.equal(p.cx, bx + ((0x78 * 256 + 0x16) / 65535 - 0.5) * sc * 2.4);
  assert.equal(p.cy, by + ((0xbf * 256 + 0x8f) / 65535 - 0.5) * sc * 2.4);

  const { at, inside } = render(p, 40, 40);
  const cases: [number, number, number[]][] = [
    [0, 0, [15, 23, 42, 255]],
    [39, 0, [24, 63, 28, 255]],
    [20, 20, [21, 58, 26, 255]],
    [39, 39, [10, 29, 12, 255]],
  ];
  for (const [x, y, rgba] of cases) assert.deepEqual(at(x, y), rgba, `pixel (${x}, ${y})`);
  assert.equal(inside, 348);
});

test('table ends: region and iteration limit from the extreme bytes', () => {
  const cases: { bytes: Partial<Record<number, number>>; check: (p: FractalParams) => void }[] = [
    {
      bytes: { 0: 255 },
      check: (p) => {
        // region 15, with both offsets at their negative end (h[1..4] = 0)
        const [bx, by, sc] = MB_REGIONS[15];
        assert.equal(p.cx, bx - 0.5 * sc * 2.4);
        assert.equal(p.cy, by - 0.5 * sc * 2.4);
        assert.equal(p.zoom, sc * 0.35);
      },
    },
    { bytes: { 7: 255, 8: 255 }, check: (p) => assert.equal(p.maxIt, 159) },
    { bytes: { 7: 0, 8: 0 }, check: (p) => assert.equal(p.maxIt, 32) },
    {
      // 0xffff / 65535 is exactly 1: the offset reaches +0.5 × sc × 2.4
      bytes: { 0: 3, 1: 255, 2: 255, 3: 255, 4: 255, 5: 255 },
      check: (p) => {
        const [bx, by, sc] = MB_REGIONS[3];
        assert.equal(p.cx, bx + 0.5 * sc * 2.4);
        assert.equal(p.cy, by + 0.5 * sc * 2.4);
        assert.equal(p.zoom, sc * (0.35 + 0.65));
      },
    },
    {
      bytes: { 6: 29, 9: 255, 10: 14, 11: 255 },
      check: (p) => {
        assert.equal(p.pal, MB_PAL[14]);
        assert.equal(p.pal2, MB_PAL[14]);
        assert.equal(p.bright, 0.7 + 0.6);
        assert.equal(p.mix, 1);
      },
    },
  ];
  for (const { bytes, check } of cases) {
    const h = new Uint8Array(32);
    for (const [i, v] of Object.entries(bytes)) h[Number(i)] = v!;
    check(fractalParams(h));
  }
  // bytes past the twelfth do not matter
  const a = sha256('abc');
  const b = a.slice();
  b.fill(0xaa, 12);
  assert.deepEqual(fractalParams(b), fractalParams(a));
  assert.throws(() => fractalParams(new Uint8Array(11)), RangeError);
});

test('a non-square canvas keeps the real half-width and scales the imaginary one', () => {
  const p = fractalParams(sha256('abc'));
  // On a 40×20 canvas the imaginary half-height is zoom × 0.5; its rows are
  // the rows of a 40×40 canvas whose zoom spans the same vertical range at
  // y = 10..29, which holds because both sample im = ym + (py/H)(yM-ym).
  const wide = render(p, 40, 20);
  const square = render(p, 40, 40);
  // Leftmost column of the wide view at its top row: re = cx - zoom, im = cy - zoom/2.
  // That point is pixel (0, 10) of the square view.
  assert.deepEqual(wide.at(0, 0), square.at(0, 10));
  assert.deepEqual(wide.at(39, 19), square.at(39, 29));
  assert.deepEqual(wide.at(20, 5), square.at(20, 15));
  assert.notDeepEqual(
    Array.from({ length: 20 }, (_, y) => wide.at(39, y)),
    Array.from({ length: 20 }, (_, y) => square.at(39, y)),
    'the wide view must not just show the top half of the square one',
  );
});

test('colours: defaults for missing fields, half-up rounding and the cap at 255', () => {
  // A point far outside escapes after one step: it = 1, t = 1 / maxIt.
  const far: FractalParams = { cx: 10, cy: 0, zoom: 0.0001, pal: [5, 255, 255], maxIt: 2 };
  const cases: [string, FractalParams, number[]][] = [
    // red 5 × .5 = 2.5 → 3 (a clamped byte array alone would give 2); green 108.375 → 108; blue 114.75 → 115
    ['no pal2, mix or bright', far, [3, 108, 115, 255]],
    // t = 1/3: 85 × 2 = 170; 85 × .9 × 2 = 153; 85 × (1 − .2/3) × 2 = 158.67 → 159
    ['brightness', { ...far, maxIt: 3, pal: [255, 255, 255], bright: 2 }, [170, 153, 159, 255]],
    ['capped, not wrapped', { ...far, pal: [255, 255, 255], bright: 3 }, [255, 255, 255, 255]],
    // base 100 each: 50; 50 × .85 = 42.5 → 43; 50 × .9 = 45
    ['mix towards pal2', { ...far, pal: [0, 0, 0], pal2: [200, 200, 200], mix: 0.5 }, [50, 43, 45, 255]],
    ['inside the set', { cx: 0, cy: 0, zoom: 0.0001, pal: [255, 255, 255], maxIt: 50 }, [15, 23, 42, 255]],
  ];
  for (const [what, p, rgba] of cases) assert.deepEqual(render(p, 1, 1).at(0, 0), rgba, what);
});

test('drawFractal writes one image through the context and ignores missing pieces', () => {
  const puts: { img: { width: number; height: number; data: Uint8ClampedArray }; x: number; y: number }[] = [];
  const ctx = {
    createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
    putImageData: (img: (typeof puts)[number]['img'], x: number, y: number) => puts.push({ img, x, y }),
  };
  const canvas = { width: 40, height: 40, getContext: () => ctx };
  const p = fractalParams(sha256('abc'));
  drawFractal(canvas, p);
  assert.equal(puts.length, 1);
  assert.deepEqual([puts[0].x, puts[0].y], [0, 0]);
  assert.deepEqual(puts[0].img.data, render(p, 40, 40).img.data);

  // the next frame repaints the whole picture; a resized canvas gets a buffer of its size
  const q = { ...p, cx: p.cx + p.zoom / 3, maxIt: 40 };
  drawFractal(canvas, q);
  assert.deepEqual(puts[1].img.data, render(q, 40, 40).img.data);
  canvas.width = 20;
  canvas.height = 10;
  drawFractal(canvas, q);
  assert.deepEqual([puts[2].img.width, puts[2].img.height], [20, 10]);
  assert.deepEqual(puts[2].img.data, render(q, 20, 10).img.data);
  puts.length = 1;

  drawFractal(null, p);
  drawFractal(canvas, null);
  drawFractal({ width: 40, height: 40, getContext: () => null }, p);
  assert.equal(puts.length, 1);
});

test('drawFractals gives every canvas its own full picture, also canvases of one size', () => {
  type Img = { width: number; height: number; data: Uint8ClampedArray };
  // A context keeps a copy of what it was given, as a canvas does.
  const canvas = (w: number, h: number) => {
    const shown: Uint8ClampedArray[] = [];
    const ctx = {
      createImageData: (cw: number, ch: number) => ({ width: cw, height: ch, data: new Uint8ClampedArray(cw * ch * 4) }),
      putImageData: (img: Img) => shown.push(img.data.slice()),
    };
    return { width: w, height: h, getContext: () => ctx, shown };
  };
  const sizes: [number, number][] = [[80, 80], [32, 32], [80, 80], [28, 28], [80, 40]];
  const cvs = sizes.map(([w, h]) => canvas(w, h));
  const noContext = { width: 80, height: 80, getContext: () => null };
  for (const phase of [0.0015, 0.3]) {
    const p = logoParams(phase);
    drawFractals([cvs[0], null, cvs[1], noContext, cvs[2], undefined, cvs[3], cvs[4]], p);
    sizes.forEach(([w, h], i) => {
      assert.deepEqual(cvs[i].shown.at(-1), render(p, w, h).img.data, `canvas ${i} (${w}×${h}) at phase ${phase}`);
    });
  }
  assert.deepEqual(cvs.map((c) => c.shown.length), [2, 2, 2, 2, 2], 'each canvas is written once per frame');
  // The second frame's picture differs, so the check above can tell frames apart.
  assert.notDeepEqual(cvs[0].shown[0], cvs[0].shown[1]);
});

test('the logo drifts around its resting values', () => {
  const cases: [number, Partial<FractalParams>][] = [
    [0, { cx: -0.7435, cy: 0.1314 + 0.0006, zoom: 0.0045 }],
    [Math.PI, { cx: -0.7435 + 0.0008, cy: 0.1314 + Math.cos(0.7 * Math.PI) * 0.0006, zoom: 0.0045 * (1 + Math.sin(0.3 * Math.PI) * 0.06) }],
  ];
  for (const [phase, want] of cases) {
    const p = logoParams(phase);
    close(p.cx, want.cx!, 12, 'cx');
    close(p.cy, want.cy!, 12, 'cy');
    close(p.zoom, want.zoom!, 12, 'zoom');
    assert.deepEqual([p.pal, p.pal2, p.mix, p.maxIt, p.bright], [LP.pal, LP.pal2, 0.35, 120, 1.1]);
  }
});
