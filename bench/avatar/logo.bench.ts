// Cost of one logo frame: the four logo canvases (32×32 + 80×80 + 28×28 +
// 80×80 = 14,608 pixels, up to 120 iterations each) painted the way the
// animation paints them, and one 40×40 conversation avatar. Reported against
// the 16.7 ms budget of a 60 Hz display frame, beside the cost of computing
// each canvas on its own.
//
//   node --import tsx bench/avatar/logo.bench.ts [frames]
import { createHash } from 'node:crypto';
import { drawFractals, fractalParams, fractalPixels, logoParams, type FractalParams } from '../../client/ui/avatar.ts';

const frames = Number(process.argv[2] ?? 600);
const sizes = [32, 80, 28, 80];
const FRAME_BUDGET_MS = 1000 / 60;

// Canvases whose contexts copy what they are given, as a canvas does.
const canvases = sizes.map((n) => {
  const shown = new Uint8ClampedArray(n * n * 4);
  const ctx = {
    createImageData: (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
    putImageData: (img: { data: Uint8ClampedArray }) => shown.set(img.data),
  };
  return { width: n, height: n, getContext: () => ctx, shown };
});
const bufs = sizes.map((n) => ({ width: n, height: n, data: new Uint8ClampedArray(n * n * 4) }));

function measure(frame: (p: FractalParams) => void) {
  for (let i = 0; i < 60; i++) frame(logoParams(i * 0.0015)); // warm up
  const times: number[] = [];
  for (let i = 0; i < frames; i++) {
    const p = logoParams((i + 60) * 0.0015);
    const t0 = process.hrtime.bigint();
    frame(p);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const pct = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { mean: times.reduce((a, b) => a + b, 0) / times.length, p50: pct(0.5), p99: pct(0.99) };
}

const px = sizes.reduce((a, n) => a + n * n, 0);
const drawn = measure((p) => drawFractals(canvases, p));
const apart = measure((p) => {
  for (const b of bufs) fractalPixels(b, p);
});

// Both ways must show the same pixels.
const p = logoParams(1234 * 0.0015);
drawFractals(canvases, p);
for (const [i, b] of bufs.entries()) {
  fractalPixels(b, p);
  if (!canvases[i].shown.every((v, k) => v === b.data[k])) throw new Error(`canvas ${i} differs`);
}

console.log(`logo frame as drawn (${px} px, ${frames} frames): mean ${drawn.mean.toFixed(3)} ms, p50 ${drawn.p50.toFixed(3)} ms, p99 ${drawn.p99.toFixed(3)} ms`);
console.log(`  share of a 60 Hz frame budget: ${((drawn.mean / FRAME_BUDGET_MS) * 100).toFixed(1)} % (budget / mean = ${(FRAME_BUDGET_MS / drawn.mean).toFixed(1)}×)`);
console.log(`each canvas computed on its own: mean ${apart.mean.toFixed(3)} ms (${(apart.mean / drawn.mean).toFixed(2)}× the frame as drawn)`);

const av = { width: 40, height: 40, data: new Uint8ClampedArray(40 * 40 * 4) };
const digests = Array.from({ length: 200 }, (_, i) => new Uint8Array(createHash('sha256').update(`k${i}`).digest()));
const t0 = process.hrtime.bigint();
for (const d of digests) fractalPixels(av, fractalParams(d));
const perAvatar = Number(process.hrtime.bigint() - t0) / 1e6 / digests.length;
console.log(`conversation avatar 40×40: ${perAvatar.toFixed(3)} ms each (mean of ${digests.length} digests)`);
