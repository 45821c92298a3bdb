// Cost of one logo frame: the four logo canvases (32×32 + 80×80 + 28×28 +
// 80×80 = 14,608 pixels, up to 120 iterations each) painted into their pixel
// buffers, and one 40×40 conversation avatar. Reported against the 16.7 ms
// budget of a 60 Hz display frame.
//
//   node --import tsx bench/avatar/logo.bench.ts [frames]
import { createHash } from 'node:crypto';
import { fractalParams, fractalPixels, logoParams } from '../../client/ui/avatar.ts';

const frames = Number(process.argv[2] ?? 600);
const sizes = [32, 80, 28, 80];
const bufs = sizes.map((n) => ({ width: n, height: n, data: new Uint8ClampedArray(n * n * 4) }));
const FRAME_BUDGET_MS = 1000 / 60;

function logoFrame(phase: number) {
  const p = logoParams(phase);
  for (const b of bufs) fractalPixels(b, p);
}

for (let i = 0; i < 60; i++) logoFrame(i * 0.0015); // warm up
const times: number[] = [];
for (let i = 0; i < frames; i++) {
  const t0 = process.hrtime.bigint();
  logoFrame((i + 60) * 0.0015);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
const pct = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const mean = times.reduce((a, b) => a + b, 0) / times.length;
const px = sizes.reduce((a, n) => a + n * n, 0);
console.log(`logo frame (${px} px, ${frames} frames): mean ${mean.toFixed(3)} ms, p50 ${pct(0.5).toFixed(3)} ms, p99 ${pct(0.99).toFixed(3)} ms`);
console.log(`  share of a 60 Hz frame budget: ${((mean / FRAME_BUDGET_MS) * 100).toFixed(1)} % (budget / mean = ${(FRAME_BUDGET_MS / mean).toFixed(1)}×)`);

const av = { width: 40, height: 40, data: new Uint8ClampedArray(40 * 40 * 4) };
const digests = Array.from({ length: 200 }, (_, i) => new Uint8Array(createHash('sha256').update(`k${i}`).digest()));
const t0 = process.hrtime.bigint();
for (const d of digests) fractalPixels(av, fractalParams(d));
const perAvatar = Number(process.hrtime.bigint() - t0) / 1e6 / digests.length;
console.log(`conversation avatar 40×40: ${perAvatar.toFixed(3)} ms each (mean of ${digests.length} digests)`);
