// Fractal pictures: a digest chooses a small view of the Mandelbrot set
// (place, depth, colours, detail), and the same digest always gives the same
// picture, pixel for pixel. The pixel routine works on a plain RGBA buffer so
// it runs in Node as well as on a canvas; the logo animation is the only
// part that touches the document.
//
// Sharp edges: the arithmetic is double precision in a fixed order, and the
// colour channels are rounded half-up before they reach the buffer (a
// Uint8ClampedArray on its own would round halves to even).

import { onMotionTick, shownOnScreen } from './motion';

export interface FractalParams {
  cx: number;
  cy: number;
  zoom: number; // half the view's width along the real axis
  pal: readonly [number, number, number];
  pal2?: readonly [number, number, number];
  mix?: number; // share of pal2, 0..1
  maxIt: number;
  bright?: number;
}

type Rgb = readonly [number, number, number];

// Places worth looking at: centre (real, imaginary) and scale.
export const MB_REGIONS: readonly (readonly [number, number, number])[] = [
  [-0.7269, 0.1889, 0.022],
  [-0.5252, 0.5252, 0.016],
  [0.285, 0.01, 0.038],
  [-0.7453, 0.1127, 0.007],
  [-0.1256, 0.644, 0.012],
  [-1.7548, 0.0001, 0.009],
  [-0.8, 0.156, 0.028],
  [-0.4244, 0.3578, 0.011],
  [0.0, 0.618, 0.045],
  [-0.589, -0.425, 0.014],
  [-1.315, 0.074, 0.007],
  [-0.598, 0.663, 0.006],
  [0.4295, 0.1658, 0.019],
  [-0.778, 0.134, 0.009],
  [-0.234, -0.827, 0.013],
  [-1.4012, 0.0, 0.011],
  [-0.1011, 0.9532, 0.008],
  [0.369, 0.67, 0.015],
  [-0.865, 0.232, 0.01],
  [-0.689, -0.278, 0.017],
];

export const MB_PAL: readonly Rgb[] = [
  [0, 212, 180],
  [0, 122, 255],
  [180, 0, 255],
  [255, 107, 53],
  [34, 197, 94],
  [255, 200, 0],
  [0, 180, 255],
  [200, 0, 120],
  [120, 200, 0],
  [0, 255, 200],
  [255, 60, 120],
  [60, 120, 255],
  [255, 160, 0],
  [0, 255, 100],
  [180, 60, 255],
];

// The logo's resting values; the animation drifts cx, cy and zoom around them.
export const LP: Readonly<FractalParams> = {
  cx: -0.7435,
  cy: 0.1314,
  zoom: 0.0045,
  pal: [0, 210, 180],
  pal2: [20, 120, 255],
  mix: 0.35,
  maxIt: 120,
  bright: 1.1,
};

// Inside points take the page background #0f172a.
const INSIDE: Rgb = [15, 23, 42];

/**
 * fractalParams: the picture parameters read from a digest.
 * h: at least 12 bytes (a SHA-256 digest); bytes 12 and later are ignored.
 */
export function fractalParams(h: Uint8Array): FractalParams {
  if (!(h instanceof Uint8Array) || h.length < 12) {
    throw new RangeError('fractalParams needs a digest of at least 12 bytes');
  }
  const [bx, by, sc] = MB_REGIONS[h[0] % 20];
  // 65535 on purpose: the largest 16-bit value maps to exactly +0.5.
  const offX = ((h[1] * 256 + h[2]) / 65535 - 0.5) * sc * 2.4;
  const offY = ((h[3] * 256 + h[4]) / 65535 - 0.5) * sc * 2.4;
  const zoom = sc * (0.35 + (h[5] / 255) * 0.65);
  const pal = MB_PAL[h[6] % 15];
  const maxIt = 32 + ((h[7] * 256 + h[8]) % 128);
  const bright = 0.7 + (h[9] / 255) * 0.6;
  const pal2 = MB_PAL[h[10] % 15];
  const mix = h[11] / 255;
  return { cx: bx + offX, cy: by + offY, zoom, pal, pal2, mix, maxIt, bright };
}

/** Something with an RGBA pixel buffer of width × height × 4 bytes. */
export interface PixelBuffer {
  width: number;
  height: number;
  data: Uint8ClampedArray | Uint8Array;
}

/**
 * fractalPixels: paints the whole buffer with the picture of p.
 * Row 0 holds the smallest imaginary part (the plane mirrored top to bottom)
 * and each pixel samples its top-left corner.
 */
export function fractalPixels(img: PixelBuffer, p: FractalParams): void {
  const W = img.width;
  const H = img.height;
  const d = img.data;
  if (d.length < W * H * 4) throw new RangeError('pixel buffer smaller than width × height × 4');
  const { cx, cy, zoom, maxIt } = p;
  const pal2 = p.pal2 ?? p.pal;
  const mix = p.mix ?? 0;
  const bright = p.bright ?? 1;
  const c0 = p.pal[0] * (1 - mix) + pal2[0] * mix;
  const c1 = p.pal[1] * (1 - mix) + pal2[1] * mix;
  const c2 = p.pal[2] * (1 - mix) + pal2[2] * mix;
  const asp = H / W;
  const xm = cx - zoom;
  const xM = cx + zoom;
  const ym = cy - zoom * asp;
  const yM = cy + zoom * asp;
  let o = 0;
  for (let py = 0; py < H; py++) {
    const im = ym + (py / H) * (yM - ym);
    for (let px = 0; px < W; px++) {
      const re = xm + (px / W) * (xM - xm);
      let zx = 0;
      let zy = 0;
      let it = 0;
      while (zx * zx + zy * zy < 4 && it < maxIt) {
        const x2 = zx * zx;
        const y2 = zy * zy;
        zy = 2 * zx * zy + im;
        zx = x2 - y2 + re;
        it++;
      }
      if (it === maxIt) {
        d[o] = INSIDE[0];
        d[o + 1] = INSIDE[1];
        d[o + 2] = INSIDE[2];
      } else {
        const t = it / maxIt;
        // Math.round rounds halves toward +∞, which is half-up for these non-negative values.
        d[o] = Math.min(255, Math.round(c0 * t * bright));
        d[o + 1] = Math.min(255, Math.round(c1 * t * (1 - 0.3 * t) * bright));
        d[o + 2] = Math.min(255, Math.round(c2 * t * (1 - 0.2 * t) * bright));
      }
      d[o + 3] = 255;
      o += 4;
    }
  }
}

/** The parts of a 2D context the drawing needs. */
interface Context2dLike {
  createImageData(w: number, h: number): PixelBuffer;
  putImageData(img: never, x: number, y: number): void;
}

export interface CanvasLike {
  width: number;
  height: number;
  getContext(kind: '2d'): unknown;
}

/**
 * drawFractal: paints the whole canvas with the picture of p, written in
 * one go. Does nothing when the canvas, its context or p is missing.
 */
export function drawFractal(cv: CanvasLike | null | undefined, p: FractalParams | null | undefined): void {
  if (p) drawFractals([cv], p);
}

/**
 * drawFractals: paints every canvas given with the picture of p, each
 * written in one go; missing canvases are skipped. Canvases of one size show
 * the same pixels, so the picture is computed once per size (the logo's two
 * 80×80 canvases cost one).
 */
export function drawFractals(canvases: readonly (CanvasLike | null | undefined)[], p: FractalParams): void {
  const painted = new Map<string, PixelBuffer>();
  for (const cv of canvases) {
    if (!cv || cv.width < 1 || cv.height < 1) continue;
    const ctx = cv.getContext('2d') as Context2dLike | null;
    if (!ctx) continue;
    const size = `${cv.width}x${cv.height}`;
    let img = painted.get(size);
    if (!img) {
      img = bufferFor(ctx, cv.width, cv.height);
      fractalPixels(img, p);
      painted.set(size, img);
    }
    ctx.putImageData(img as never, 0, 0);
  }
}

// One pixel buffer per context, reused while the canvas keeps its size: the
// logo repaints four canvases every frame.
const buffers = new WeakMap<Context2dLike, PixelBuffer>();
function bufferFor(ctx: Context2dLike, w: number, h: number): PixelBuffer {
  let img = buffers.get(ctx);
  if (!img || img.width !== w || img.height !== h) {
    img = ctx.createImageData(w, h);
    buffers.set(ctx, img);
  }
  return img;
}

/** The logo values at a given phase of the animation. */
export function logoParams(phase: number): FractalParams {
  return {
    ...LP,
    cx: -0.7435 + Math.sin(0.5 * phase) * 0.0008,
    cy: 0.1314 + Math.cos(0.7 * phase) * 0.0006,
    zoom: 0.0045 * (1 + Math.sin(0.3 * phase) * 0.06),
  };
}

export const LOGO_CANVASES = ['hero-cv', 'hero-main-cv', 'app-logo-cv', 'wl-cv'] as const;

// The phase grows by 0.0015 per 60 Hz display frame. At that pace the view
// drifts at most about 0.6 px a second on the 80 px canvases, so a redraw
// every second (60 frames' worth, under a pixel) keeps the drift the eye
// sees, while each redraw costs the software-rendered view a frame of the
// whole window.
export const LOGO_PHASE_STEP = 0.0015;
export const LOGO_REDRAW_MS = 1000;
const FRAMES_PER_REDRAW = (LOGO_REDRAW_MS * 60) / 1000;

/** The logo's frame count after ms of animation, in whole redraws. */
export function logoFrame(ms: number): number {
  return Math.floor(ms / LOGO_REDRAW_MS) * FRAMES_PER_REDRAW;
}

let logoRunning = false;

/**
 * startLogoAnimation: keeps each logo canvas that can be seen showing the
 * logo at the current phase, redrawn on the motion clock; a canvas that
 * comes into view is drawn at once, and one out of view costs nothing. A
 * second call does nothing.
 */
export function startLogoAnimation(doc: Document = document): void {
  if (logoRunning) return;
  logoRunning = true;
  const win = doc.defaultView ?? window;
  const t0 = win.performance.now();
  const drawn = new Map<Element, number>();
  // Draws the canvases in view that do not show this frame yet; tells
  // whether any is in view.
  const paint = (ms: number): boolean => {
    const frame = logoFrame(ms - t0);
    const shown = LOGO_CANVASES.map((id) => doc.getElementById(id) as HTMLCanvasElement | null).filter(
      (cv): cv is HTMLCanvasElement => !!cv && shownOnScreen(cv),
    );
    const due = shown.filter((cv) => drawn.get(cv) !== frame);
    if (due.length) drawFractals(due, logoParams(frame * LOGO_PHASE_STEP));
    for (const cv of due) drawn.set(cv, frame);
    return shown.length > 0;
  };
  onMotionTick(LOGO_REDRAW_MS, paint);
  // Drawn on coming into view even while nothing moves (an unfocused window,
  // reduced motion): a canvas is never left blank.
  const seen = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting)) paint(win.performance.now());
  });
  for (const id of LOGO_CANVASES) {
    const cv = doc.getElementById(id);
    if (cv) seen.observe(cv);
  }
}

// The 32 bytes a presence row or request card draws its avatar from: the
// hint's 8 bytes (a pair that is not hex gives 0), then 24 zero bytes.
export function avatarSeed(hint: string): Uint8Array {
  const out = new Uint8Array(32);
  if (hint.length < 2) return out;
  for (let i = 0; i < 8; i++) {
    const pair = hint.slice(2 * i, 2 * i + 2);
    out[i] = /^[0-9a-fA-F]{2}$/.test(pair) ? parseInt(pair, 16) : 0;
  }
  return out;
}
