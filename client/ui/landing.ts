// Landing view: the presentation page under the app overlay. It holds no
// state; its controls open the app, follow anchors, or lead to the
// deployment's own addresses. An address the build leaves empty hides its
// link rather than pointing somewhere invented.
import { BUILD, type BuildSettings } from '../build-config';
import { startLogoAnimation } from './avatar';
import { startMotion } from './motion';
import './landing.css';

/** Fired on the document by every landing control that opens the app. */
export const OPEN_APP_EVENT = 'velocrin:open-app';

type AddressKey = 'downloadUrl' | 'sourceUrl' | 'donateUrl' | 'onionAddress';

export interface LandingOptions {
  /** Called instead of dispatching OPEN_APP_EVENT. */
  openApp?: () => void;
  settings?: BuildSettings;
  doc?: Document;
}

// Only web addresses (or paths of this site) become links; anything else
// from a mistyped setting is treated as absent.
function safeHref(v: string): string {
  const s = v.trim();
  return /^(https?:\/\/|\/(?!\/))/i.test(s) ? s : '';
}

/** The onion host from "abc.onion", "http://abc.onion/" or similar; "" when none. */
export function onionHost(v: string): string {
  const host = v.trim().replace(/^[a-z]+:\/\//i, '').replace(/\/.*$/, '');
  return /^[a-z2-7]{16,56}\.onion$/i.test(host) ? host.toLowerCase() : '';
}

function applyAddresses(doc: Document, s: BuildSettings): void {
  const values: Record<AddressKey, string> = {
    downloadUrl: safeHref(s.downloadUrl),
    sourceUrl: safeHref(s.sourceUrl),
    donateUrl: safeHref(s.donateUrl),
    onionAddress: onionHost(s.onionAddress),
  };
  for (const el of doc.querySelectorAll<HTMLElement>('#landing [data-addr]')) {
    const value = values[el.dataset.addr as AddressKey] ?? '';
    el.hidden = !value;
    if (value && el instanceof HTMLAnchorElement) el.href = value;
  }
  const text = (id: string, v: string) => {
    const el = doc.getElementById(id);
    if (el) el.textContent = v;
  };
  text('lv-donate-addr', values.donateUrl);
  text('lv-onion-addr', values.onionAddress);
  text('lv-version', s.version);
}

function copyOnion(doc: Document, host: string): void {
  const nav = doc.defaultView?.navigator;
  // A refused clipboard write is not worth a message: the address is on screen.
  nav?.clipboard?.writeText(`http://${host}/`).catch(() => {});
}

// ---- the heading's glow ----------------------------------------------------------
//
// A text shadow of 10 to 40 px blur that swells and falls back every 3 s. Drawn
// by the engine, its blur is computed anew at every frame of the swell, over
// the whole heading, in software. Instead the two ends of the swell are
// painted once into two canvases behind the text, and the animation only
// cross-fades them.

const GLOW_REST = [{ blur: 10, color: 'rgba(20, 184, 166, .4)' }];
const GLOW_SWELL = [
  { blur: 20, color: 'rgba(20, 184, 166, .8)' },
  { blur: 40, color: 'rgba(20, 184, 166, .3)' },
];
const GLOW_PAD = 60; // room for the widest blur around the text

// Shadows only: the letters are drawn once into a mask, and the mask far to
// the left with its shadows thrown back onto the canvas, one blur a shadow;
// so the canvas holds the glow and not the letters.
function paintShadows(
  cv: HTMLCanvasElement,
  mask: HTMLCanvasElement,
  shadows: readonly { blur: number; color: string }[],
  scale: number,
): void {
  const ctx = cv.getContext('2d');
  if (!ctx) return;
  ctx.clearRect(0, 0, cv.width, cv.height);
  const away = cv.width + 1000;
  for (const s of shadows) {
    ctx.shadowColor = s.color;
    ctx.shadowBlur = s.blur * scale;
    ctx.shadowOffsetX = away;
    ctx.drawImage(mask, -away, 0);
  }
}

function paintGlow(span: HTMLElement, layers: readonly HTMLCanvasElement[]): void {
  const doc = span.ownerDocument;
  const text = span.firstChild;
  const host = span.parentElement;
  if (!host || !text || text.nodeType !== Node.TEXT_NODE) return;
  const st = getComputedStyle(span);
  const font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
  const probe = doc.createElement('canvas').getContext('2d');
  if (!probe) return;
  probe.font = font;
  const ascent = probe.measureText('M').fontBoundingBoxAscent;
  const box = span.getBoundingClientRect();
  if (box.width === 0) return; // not laid out: painted once it is
  const origin = host.getBoundingClientRect();
  const left = box.left - origin.left - GLOW_PAD;
  const top = box.top - origin.top - GLOW_PAD;
  // Each letter where the engine laid it out: wrapping, kerning and letter
  // spacing come out as in the text itself.
  const glyphs: { ch: string; x: number; y: number }[] = [];
  const range = doc.createRange();
  const s = text.textContent ?? '';
  for (let i = 0; i < s.length; i++) {
    if (s[i].trim() === '') continue;
    range.setStart(text, i);
    range.setEnd(text, i + 1);
    const r = range.getBoundingClientRect();
    glyphs.push({ ch: s[i], x: r.left - box.left + GLOW_PAD, y: r.top - box.top + GLOW_PAD + ascent });
  }
  const scale = doc.defaultView?.devicePixelRatio || 1;
  const w = box.width + 2 * GLOW_PAD;
  const h = box.height + 2 * GLOW_PAD;
  const mask = doc.createElement('canvas');
  mask.width = Math.ceil(w * scale);
  mask.height = Math.ceil(h * scale);
  const m = mask.getContext('2d');
  if (!m) return;
  m.setTransform(scale, 0, 0, scale, 0, 0);
  m.font = font;
  for (const g of glyphs) m.fillText(g.ch, g.x, g.y);
  for (const [i, cv] of layers.entries()) {
    cv.width = mask.width;
    cv.height = mask.height;
    Object.assign(cv.style, { left: `${left}px`, top: `${top}px`, width: `${w}px`, height: `${h}px` });
    paintShadows(cv, mask, i === 0 ? GLOW_REST : GLOW_SWELL, scale);
  }
  span.classList.add('lv-glow-painted');
}

function startGlow(doc: Document): void {
  const span = doc.querySelector<HTMLElement>('#landing .lv-glow');
  const host = span?.parentElement;
  if (!span || !host || !doc.createElement('canvas').getContext('2d')) return;
  const layers = ['lv-glow-rest', 'lv-glow-swell'].map((cls) => {
    const cv = doc.createElement('canvas');
    cv.className = `lv-glow-layer ${cls}`;
    cv.setAttribute('aria-hidden', 'true');
    host.prepend(cv);
    return cv;
  });
  const paint = () => paintGlow(span, layers);
  paint();
  // The heading's size follows the window's width, the font may arrive late,
  // and the landing may be shown only later. The heading, not the span: the
  // box of an inline element is never observed to change.
  new ResizeObserver(paint).observe(host);
  void doc.fonts?.ready.then(paint);
}

// Until the layers are painted the heading keeps the glow's resting shadow
// of its own, which is what the first frames show anyway: the painting waits
// for the load event instead of delaying it.
function startGlowAfterLoad(doc: Document): void {
  if (doc.readyState === 'complete') startGlow(doc);
  else doc.defaultView?.addEventListener('load', () => setTimeout(() => startGlow(doc)), { once: true });
}

/**
 * initLanding: wires the landing view's controls, paints the heading's glow
 * and starts the motion clock and the logo animation. Call once, after the
 * landing markup is in the document.
 */
export function initLanding(opts: LandingOptions = {}): void {
  const doc = opts.doc ?? document;
  const settings = opts.settings ?? BUILD;
  applyAddresses(doc, settings);

  const open = opts.openApp ?? (() => doc.dispatchEvent(new CustomEvent(OPEN_APP_EVENT)));
  for (const el of doc.querySelectorAll<HTMLElement>('#landing [data-open-app]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      open();
    });
  }

  const onion = doc.getElementById('lv-onion');
  const host = onionHost(settings.onionAddress);
  if (onion && host) {
    onion.addEventListener('click', () => copyOnion(doc, host));
    onion.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        copyOnion(doc, host);
      }
    });
  }

  startGlowAfterLoad(doc);
  startMotion(doc);
  startLogoAnimation(doc);
}
