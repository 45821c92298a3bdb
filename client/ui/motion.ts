// The document's endless motion (pulsing dots, the glow, the ticker, the
// logo) driven by one slow clock instead of the engine's display frames.
//
// The web view paints in software and composites the whole window for every
// frame in which anything changed, however small the change. So the endless
// CSS animations are declared paused and this clock seeks them twice a
// second, which the eye takes for a slow swell at their speeds, and jobs
// such as the logo run on the same ticks so one frame serves all. Nothing
// moves while the window is hidden or unfocused, for targets out of the
// viewport or under the open app, or when the user asks for reduced motion
// (everything then rests on its first frame); with nothing in view to move,
// the clock stops until the page scrolls, resizes or changes what it shows.

// One step of the slow animations; every one of them moves on the same
// ticks, so a single frame serves them all. Each frame costs the web view
// several milliseconds in software however little changed, so the steps
// are as coarse as the animations allow.
const TICK_MS = 500;

// Endless animations, as the CSS names them, with the time between two of
// their steps; entry animations play natively. A ticker crosses the window
// at about 100 px a second and needs finer steps than a swell or a pulse.
const ENDLESS = new Map([
  ['pulse', TICK_MS],
  ['glow', TICK_MS],
  ['lv-pulse', TICK_MS],
  ['lv-glow-rest', TICK_MS],
  ['lv-glow-swell', TICK_MS],
  ['ticker', 40],
  ['lv-ticker', 40],
]);
// A timer may fire this much before its time by the page's clock; a job due
// then runs then, not on a tick of its own just after.
const TIMER_SLACK_MS = 4;

interface Job {
  everyMs: number;
  run: (ms: number) => boolean; // whether it had anything in view
  last: number;
  inView: boolean; // what the last run told
}

const jobs: Job[] = [];
const origins = new WeakMap<Animation, number>();
let doc: Document | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
let timerAt = 0; // when the pending tick is due
let reduce: MediaQueryList | null = null;

/** Whether anything may move now: shown, focused, motion not reduced. */
export function motionOn(): boolean {
  return !!doc && doc.visibilityState === 'visible' && doc.hasFocus() && !reduce?.matches;
}

/**
 * shownOnScreen: the element takes room, meets the viewport and is not
 * under the open app overlay (which hides the landing view entirely).
 */
export function shownOnScreen(el: Element): boolean {
  const d = el.ownerDocument;
  const win = d.defaultView;
  if (!win) return false;
  if (el.closest('#landing') && d.body.classList.contains('app-open')) return false;
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  return r.bottom > 0 && r.right > 0 && r.top < win.innerHeight && r.left < win.innerWidth;
}

function cssName(a: Animation): string {
  return (a as Animation & { animationName?: string }).animationName ?? '';
}

// Seeks every endless animation that can be seen; gives the shortest step
// among them, Infinity when none is in view. All the reads come before the
// first seek, so the engine works out style and layout once, not per target.
function advanceAnimations(d: Document, now: number): number {
  const seen: [Animation, number][] = [];
  for (const a of d.getAnimations()) {
    const every = ENDLESS.get(cssName(a));
    if (every === undefined) continue;
    if (!origins.has(a)) origins.set(a, now - Number(a.currentTime ?? 0));
    const target = (a.effect as KeyframeEffect | null)?.target;
    if (target && shownOnScreen(target)) seen.push([a, every]);
  }
  let step = Infinity;
  for (const [a, every] of seen) {
    a.currentTime = now - origins.get(a)!;
    step = Math.min(step, every);
  }
  return step;
}

function tick(): void {
  timer = undefined;
  if (!doc) return;
  const now = performance.now();
  let step = Infinity;
  // The jobs only read the layout and draw into canvases: run before the
  // seeks, their reads find the layout as it is. One that had nothing in
  // view looks again on every tick, as something may have come into view.
  for (const j of jobs) {
    if (!j.inView || now - j.last >= j.everyMs - TIMER_SLACK_MS) {
      j.last = now;
      j.inView = j.run(now);
    }
    if (j.inView) step = Math.min(step, Math.max(0, j.last + j.everyMs - now));
  }
  step = Math.min(step, advanceAnimations(doc, now));
  // Nothing in view moves: no timer until something may have changed.
  if (step === Infinity) return;
  timerAt = now + step;
  timer = setTimeout(tick, step);
}

// Something may have changed what is in view: the clock runs at once when
// it slept, or was waiting for a job slower than the animations, so what
// came into view moves from the next frame on. Waiting for an animation's
// step it keeps its time: a tick of its own would cost a frame of its own.
function update(): void {
  if (!motionOn()) {
    clearTimeout(timer);
    timer = undefined;
  } else if (timer === undefined) {
    tick();
  } else if (timerAt - performance.now() > TICK_MS) {
    clearTimeout(timer);
    timerAt = performance.now();
    timer = setTimeout(tick);
  }
}

// What can bring motion into view while the clock sleeps: scrolling, a new
// size, a screen or element shown or hidden. Each is one check, and only
// when it happens.
function watchForMotion(d: Document, win: Window): void {
  win.addEventListener('scroll', update, { capture: true, passive: true });
  win.addEventListener('resize', update, { passive: true });
  new MutationObserver(update).observe(d.body ?? d.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['hidden', 'class'],
  });
}

/**
 * onMotionTick: runs fn on the clock every everyMs while motion is on, and
 * on every tick while it has nothing in view; fn gets performance.now() and
 * tells whether it has anything in view (else the clock may slow down).
 */
export function onMotionTick(everyMs: number, fn: (ms: number) => boolean): void {
  jobs.push({ everyMs, run: fn, last: -Infinity, inView: false });
}

/** startMotion: starts the clock for this document; later calls do nothing. */
export function startMotion(d: Document = document): void {
  if (doc) return;
  doc = d;
  const win = d.defaultView ?? window;
  reduce = win.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;
  reduce?.addEventListener('change', update);
  d.addEventListener('visibilitychange', update);
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  watchForMotion(d, win);
  // The first step waits for the load event: nothing needs to move before
  // the first paint.
  if (d.readyState === 'complete') update();
  else win.addEventListener('load', () => setTimeout(update), { once: true });
}
