// What the real shell costs while nothing happens, screen by screen, beside
// a bare WebKitGTK window on about:blank measured in the same run; and how
// fast typed keys reach the message field.
//
//   node --import tsx bench/idle/idle.bench.ts [settle s] [window s]
//
// Defaults: each screen is left alone 30 s after it was shown, then its CPU
// is read from /proc over 10 s windows, summed over the shell and its web and
// network processes (the X server's share is printed apart), in four states:
//   focused    the window has the keyboard focus
//   unfocused  another small window, beside ours, has it
//   covered    a window over the whole screen lies on top and has it
//   minimised  the window is unmapped, which GTK takes for iconified when no
//              window manager runs (what a window manager does on iconify)
// The screens: landing, welcome, connect and chat (a conversation made from
// a peer address generated here), with a real velocrin-relay on loopback
// that the document is pointed at, so the app idles online. Keys come from
// the X server (xdotool): 40 keys one by one at typing speed, then a burst
// of 40, in the chat's message field; and the same burst in the bare
// window's only text field.
// The automation build is started by the bench (the shipped one never
// allows automation) and WebKitWebDriver attaches to it afterwards through
// WebKit's inspector server, so the view is the shell's own, not one made
// for automation.
import { execFile, spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { By, type WebDriver } from 'selenium-webdriver';
import { startXvfb, visibleWindows } from '../../tests/support/xvfb.ts';
import { freePort, waitFor } from '../../tests/support/net.ts';
import { attachDriver } from '../../tests/support/webdriver.ts';
import { startRelay } from '../../tests/support/relay.ts';
import { BUILD_DIR, SHELL_AUTOMATION_BIN } from '../../tests/support/paths.ts';
import { makeHome } from '../../tests/shell/harness.ts';
import { comm, descendants } from '../support/proc.ts';

const settleMs = Number(process.argv[2] ?? 30) * 1000;
const windowMs = Number(process.argv[3] ?? 10) * 1000;
const ANCHOR_BIN = join(BUILD_DIR, 'bench', 'idle', 'webkit_anchor');
const SCREEN = { width: 1920, height: 1080 };
const CLK_TCK = 100; // /proc/<pid>/stat counts in USER_HZ, 100 on Linux
const KEYS = 40;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const run = promisify(execFile);

// CPU time of a process so far, in seconds (all its threads, dead ones too).
function cpuSeconds(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / CLK_TCK;
  } catch {
    return 0; // gone
  }
}

// Share of one core each process used over the next window, in percent.
async function cpuOver(pids: number[], ms: number): Promise<number[]> {
  const a = pids.map(cpuSeconds);
  const t0 = performance.now();
  await sleep(ms);
  const b = pids.map(cpuSeconds);
  const s = (performance.now() - t0) / 1000;
  return pids.map((_, i) => ((b[i] - a[i]) / s) * 100);
}

interface Display {
  display: string;
  xd: (...args: string[]) => Promise<string>;
  serverPid: number;
}

async function windowOf(x: Display, wmClass: string): Promise<string> {
  const ids = await waitFor(async () => {
    const w = await visibleWindows(x.display, wmClass);
    return w.length ? w : null;
  }, `a ${wmClass} window`, 30_000);
  return String(ids![0]);
}

// Another client's window: it takes the focus, beside ours or over all.
async function otherWindow(x: Display, geometry: string): Promise<{ id: string; close: () => Promise<void> }> {
  const title = `idle-bench-${geometry.replace(/\W/g, "-")}`;
  const proc = spawn('xmessage', ['-title', title, '-geometry', geometry, 'idle bench'], {
    env: { ...process.env, DISPLAY: x.display },
    stdio: 'ignore',
  });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  const id = await waitFor(async () => (await x.xd('search', '--onlyvisible', '--name', title).catch(() => '')).trim(), title);
  await x.xd('windowfocus', '--sync', id);
  return {
    id,
    close: async () => {
      proc.kill('SIGTERM');
      await exited;
    },
  };
}

type State = 'focused' | 'unfocused' | 'covered' | 'minimised';
const STATES: State[] = ['focused', 'unfocused', 'covered', 'minimised'];

interface Reading {
  app: number; // summed over the app's processes
  parts: string;
  server: number;
}

async function measureStates(x: Display, win: string, pids: () => number[], states: readonly State[]): Promise<Map<State, Reading>> {
  const out = new Map<State, Reading>();
  const read = async (state: State) => {
    await sleep(2000); // let the change take effect
    const ps = pids();
    const r = await cpuOver([...ps, x.serverPid], windowMs);
    const app = r.slice(0, -1);
    out.set(state, {
      app: app.reduce((a, b) => a + b, 0),
      parts: ps.map((p, i) => `${comm(p).replace(/^WebKit|Process$|Pr$/g, '').slice(0, 10)} ${app[i].toFixed(1)}`).join(', '),
      server: r[r.length - 1],
    });
  };
  for (const state of states) {
    if (state === 'focused') {
      await x.xd('windowfocus', '--sync', win);
      await read(state);
    } else if (state === 'unfocused') {
      const other = await otherWindow(x, '300x80+0+0');
      await read(state);
      await other.close();
    } else if (state === 'covered') {
      const other = await otherWindow(x, `${SCREEN.width}x${SCREEN.height}+0+0`);
      await read(state);
      await other.close();
    } else {
      await x.xd('windowunmap', '--sync', win);
      await read(state);
      await x.xd('windowmap', '--sync', win);
    }
  }
  await x.xd('windowfocus', '--sync', win);
  return out;
}

// --- the anchor: a bare web view on about:blank --------------------------------

async function anchor(x: Display, env: NodeJS.ProcessEnv): Promise<Map<State, Reading>> {
  const proc = spawn(ANCHOR_BIN, ['about:blank'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  try {
    const lines = createInterface({ input: proc.stdout! });
    await new Promise<void>((resolve) => lines.on('line', (l) => l.startsWith('timing ') && resolve()));
    const win = await windowOf(x, 'webkit-anchor');
    await sleep(settleMs);
    return await measureStates(x, win, () => [proc.pid!, ...descendants(proc.pid!)], STATES);
  } finally {
    proc.kill('SIGTERM');
    await exited;
  }
}

// The engine's own keystroke cost: a bare window with one text field, which
// reports the time of each input in its title.
const FIELD_PAGE =
  'data:text/html,<textarea id=t autofocus></textarea>' +
  '<script>t.oninput = () => (document.title = Date.now() + " " + t.value.length)</script>';

async function anchorBurst(x: Display, env: NodeJS.ProcessEnv): Promise<number> {
  const proc = spawn(ANCHOR_BIN, [FIELD_PAGE], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  try {
    let last = { at: 0, len: 0 };
    const lines = createInterface({ input: proc.stdout! });
    const loaded = new Promise<void>((resolve) =>
      lines.on('line', (l) => {
        if (l.startsWith('timing ')) resolve();
        const m = /^title (\d+) (\d+)$/.exec(l);
        if (m) last = { at: Number(m[1]), len: Number(m[2]) };
      }),
    );
    await loaded;
    const win = await windowOf(x, 'webkit-anchor');
    await x.xd('windowfocus', '--sync', win);
    await sleep(500);
    await x.xd('type', '--delay', '0', 'b'.repeat(KEYS));
    const end = Date.now();
    await waitFor(() => last.len === KEYS, `all ${KEYS} keys in the bare window`, 30_000);
    return Math.max(0, last.at - end);
  } finally {
    proc.kill('SIGTERM');
    await exited;
  }
}

// --- the shell -----------------------------------------------------------------

// Sends the document's relay traffic to the relay of this run.
const POINT_AT_RELAY = `
  const port = arguments[0];
  const to = (u) => String(u).replace(/^(ws|http)(s?):\\/\\/(127\\.0\\.0\\.1|localhost):\\d+/, (m, s, t) => s + '://127.0.0.1:' + port);
  const W = window.WebSocket;
  window.WebSocket = new Proxy(W, { construct: (t, args) => Reflect.construct(t, [to(args[0]), ...args.slice(1)]) });
  const f = window.fetch.bind(window);
  window.fetch = (u, o) => f(typeof u === 'string' ? to(u) : u, o);`;

// The peer's contact address: the bare hex of an ECDH P-256 public key.
function peerAddress(): string {
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  return `04${Buffer.from(jwk.x!, 'base64url').toString('hex')}${Buffer.from(jwk.y!, 'base64url').toString('hex')}`;
}

const shown = (d: WebDriver, id: string) => d.findElement(By.id(id)).isDisplayed();

async function roundTrip(d: WebDriver): Promise<number> {
  return (await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      const xs = [];
      for (let i = 0; i < 30; i++) {
        const t = performance.now();
        await __VELOCRIN__.core.invoke('get_relay_config');
        xs.push(performance.now() - t);
      }
      return xs.sort((a, b) => a - b)[15];
    })().then(done, (e) => done(String(e)));`)) as number;
}

interface Keys {
  spaced: number[]; // per key: the key's sending began to the field's input event, ms
  spacedPaint: number[]; // per key: to the frame after that input event
  burstLast: number; // end of the burst to the last key in the field, ms
  burstFirst: number; // start of the burst to the first key in the field, ms
}

// Every input event of the message field, stamped in wall-clock ms, and the
// start of the frame after it.
const RECORD_INPUT = `
  const inp = document.getElementById('msg-inp');
  inp.value = '';
  window.__keys = [];
  inp.addEventListener('input', () => {
    const at = { len: inp.value.length, input: performance.timeOrigin + performance.now(), frame: 0 };
    window.__keys.push(at);
    requestAnimationFrame(() => (at.frame = performance.timeOrigin + performance.now()));
  });`;

async function keys(x: Display, d: WebDriver): Promise<Keys> {
  await d.findElement(By.id('msg-inp')).click();
  await d.executeScript(RECORD_INPUT);
  const recorded = async () =>
    (await d.executeScript('return window.__keys')) as { len: number; input: number; frame: number }[];
  const spaced: number[] = [];
  const spacedPaint: number[] = [];
  for (let i = 0; i < KEYS; i++) {
    // The key leaves while xdotool runs: an upper bound of its latency.
    const sent = Date.now();
    await x.xd('key', 'a');
    await sleep(60);
    const r = (await recorded()).find((k) => k.len === i + 1);
    if (!r) throw new Error(`key ${i + 1} did not reach the field within 60 ms`);
    spaced.push(r.input - sent);
    spacedPaint.push(r.frame - sent);
  }
  await d.executeScript(RECORD_INPUT);
  const start = Date.now();
  await x.xd('type', '--delay', '0', 'b'.repeat(KEYS));
  const end = Date.now();
  const all = await waitFor(async () => {
    const r = await recorded();
    return r.length && r[r.length - 1].len === KEYS ? r : null;
  }, `all ${KEYS} keys of the burst`, 30_000);
  await d.executeScript(`document.getElementById('msg-inp').value = ''`);
  const got = all!;
  return { spaced, spacedPaint, burstLast: Math.max(0, got[got.length - 1].input - end), burstFirst: got[0].input - start };
}

type Screen = 'landing' | 'welcome' | 'connect' | 'chat';

async function shell(x: Display, env: NodeJS.ProcessEnv, relayPort: number) {
  const inspector = await freePort();
  const app = spawn(SHELL_AUTOMATION_BIN, [], {
    env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
    stdio: 'ignore',
  });
  const appExit = new Promise((r) => app.once('exit', r));
  const screens = new Map<Screen, Map<State, Reading>>();
  const trips = new Map<Screen, number>();
  let typed: Keys | undefined;
  try {
    const { driver: d, stop } = await attachDriver(inspector);
    try {
      await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'the load event');
      await d.executeScript(POINT_AT_RELAY, relayPort);
      const win = await windowOf(x, 'velocrin');
      const pids = () => [app.pid!, ...descendants(app.pid!)];
      const screen = async (name: Screen, show: () => Promise<void>) => {
        await show();
        await x.xd('windowfocus', '--sync', win);
        await sleep(settleMs);
        trips.set(name, await roundTrip(d));
        screens.set(name, await measureStates(x, win, pids, STATES));
      };
      await screen('landing', async () => {});
      await screen('welcome', async () => {
        await d.findElement(By.css('#landing .lv-nav [data-open-app]')).click();
        await waitFor(() => shown(d, 'welcome'), 'the welcome screen');
        await waitFor(async () => (await d.findElement(By.id('rl-lbl')).getText()) !== 'Offline', 'the relay', 40_000);
      });
      await screen('connect', async () => {
        await d.findElement(By.id('wl-new')).click();
        await waitFor(() => shown(d, 'conn-scr'), 'the connect screen');
      });
      await screen('chat', async () => {
        await d.executeScript(`document.getElementById('peer-key').value = arguments[0]`, peerAddress());
        await d.findElement(By.id('conn-btn')).click();
        await waitFor(() => shown(d, 'chat-head'), 'the chat screen', 20_000);
      });
      typed = await keys(x, d);
    } finally {
      await stop();
    }
  } finally {
    if (app.exitCode === null && app.signalCode === null) app.kill('SIGTERM');
    await appExit;
  }
  return { screens, trips, typed: typed! };
}

// --- run and report -------------------------------------------------------------

const xvfb = await startXvfb(`${SCREEN.width}x${SCREEN.height}x24`);
const serverPid = descendants(process.pid).find((p) => comm(p) === 'Xvfb')!;
const x: Display = {
  display: xvfb.display,
  serverPid,
  xd: async (...args) => (await run('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } })).stdout,
};
const home = await makeHome();
const relay = await startRelay();
let bare: Map<State, Reading>;
let bareBurst: number;
let ours: Awaited<ReturnType<typeof shell>>;
try {
  bare = await anchor(x, home.env(xvfb.display));
  bareBurst = await anchorBurst(x, home.env(xvfb.display));
  ours = await shell(x, home.env(xvfb.display), relay.port);
} finally {
  await relay.stop();
  await xvfb.stop();
  await home.remove();
}

const pct = (v: number) => `${v.toFixed(1)} %`.padStart(8);
console.log(`idle CPU, % of one core over ${windowMs / 1000} s, ${settleMs / 1000} s after the screen was shown`);
console.log(`(app = shell + web + network processes; X = the X server, apart)`);
console.log(`${'screen'.padEnd(22)}${STATES.map((s) => s.padStart(12)).join('')}`);
const row = (name: string, m: Map<State, Reading>) => {
  console.log(`${name.padEnd(22)}${STATES.map((s) => pct(m.get(s)!.app).padStart(12)).join('')}`);
  console.log(`${'  X server'.padEnd(22)}${STATES.map((s) => pct(m.get(s)!.server).padStart(12)).join('')}`);
};
row('anchor (about:blank)', bare);
for (const [name, m] of ours.screens) row(name, m);
console.log('per process, focused:');
console.log(`  anchor: ${bare.get('focused')!.parts}`);
for (const [name, m] of ours.screens) console.log(`  ${name}: ${m.get('focused')!.parts}`);
console.log(`bridge round trip (get_relay_config), median of 30, focused: ${[...ours.trips].map(([n, t]) => `${n} ${t.toFixed(2)} ms`).join(', ')}`);
const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b);
const med = (xs: number[]) => sorted(xs)[xs.length >> 1];
const k = ours.typed;
console.log(
  `keys one by one (${KEYS}, 60 ms apart), from starting to send to the field, at most: median ${med(k.spaced).toFixed(1)} ms, max ${Math.max(...k.spaced).toFixed(1)} ms; ` +
    `to the frame after: median ${med(k.spacedPaint).toFixed(1)} ms, max ${Math.max(...k.spacedPaint).toFixed(1)} ms`,
);
console.log(`burst of ${KEYS} keys: first in the field ${k.burstFirst.toFixed(0)} ms after the burst began; last ${k.burstLast.toFixed(0)} ms after the burst was sent`);
console.log(`  the same burst into a bare window's text field: last ${bareBurst.toFixed(0)} ms after the burst was sent`);
