// Start-up cost of the real shell: process start to the application
// document's load event, and resident memory once loaded.
//
//   node --import tsx bench/startup/startup.bench.ts [runs]
//
// The automation build (same sources as the shipped one) is spawned here, so
// the start time is ours to the millisecond; WebKit's own inspector server
// (WEBKIT_INSPECTOR_SERVER, read by the library) lets WebKitWebDriver attach
// afterwards and read the document's Navigation Timing, which is wall-clock
// time too. Memory is read from /proc for the shell and its web and network
// processes. The bridge's round trip is timed from the document itself.
// Runs under a private Xvfb and a throw-away home; the first run
// meets a fresh profile, the others a warm one.
// Anchors, in alternate rounds of the same run: a bare WebKitGTK window
// (bench/idle's webkit_anchor, the shell's rendering settings and window
// size) on about:blank, and the same bare window on our built document from
// a file, which tells the engine's share, the document's and the shell's.
// The first dark paint is the first grab of the window (from the X server,
// polled as fast as `import` answers, some tens of ms apart) whose pixel at
// (10, 150) shows the dark background; the bare window on about:blank is
// given that background for it.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { startXvfb, visibleWindows } from '../../tests/support/xvfb.ts';
import { freePort, waitFor } from '../../tests/support/net.ts';
import { attachDriver } from '../../tests/support/webdriver.ts';
import { BUILD_DIR, DOC_DIR, SHELL_AUTOMATION_BIN } from '../../tests/support/paths.ts';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import { makeHome, WINDOW_CLASS } from '../../tests/shell/harness.ts';
import { comm, descendants, memKiB } from '../support/proc.ts';

const runs = Number(process.argv[2] ?? 7);

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const exec = promisify(execFile);

// Ms from `started` to the first grab of the window whose centre is dark.
async function firstDarkPaint(env: NodeJS.ProcessEnv, wmClass: string, started: number): Promise<number> {
  const id = await waitFor(async () => (await visibleWindows(env.DISPLAY!, wmClass))[0], `a ${wmClass} window`, 30_000);
  const dark = async () => {
    const { stdout } = await exec('import', ['-window', String(id), '-crop', '1x1+10+150', '-depth', '8', 'rgb:-'], {
      env,
      encoding: 'buffer',
    });
    return stdout.length >= 3 && stdout[0] < 64 && stdout[1] < 64 && stdout[2] < 64;
  };
  await waitFor(dark, 'a dark window', 30_000);
  return Date.now() - started;
}

async function oneRun(env: NodeJS.ProcessEnv) {
  const inspector = await freePort();
  const started = Date.now();
  const app = spawn(SHELL_AUTOMATION_BIN, [], {
    env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
    stdio: 'ignore',
  });
  const appExit = new Promise((r) => app.once('exit', r));
  const darkPaint = firstDarkPaint(env, WINDOW_CLASS, started);
  try {
    const { driver: session, stop } = await attachDriver(inspector);
    try {
      const timing = (await waitFor(async () => {
        const t = JSON.parse((await session.executeScript('return JSON.stringify(performance.timing)')) as string) as Timing;
        return t.loadEventStart ? t : null;
      }, 'the load event'))!;
      await new Promise((r) => setTimeout(r, 1000)); // let the document settle
      // Memory first: the bridge timing below makes megabytes of text.
      const procs = [app.pid!, ...descendants(app.pid!)];
      const memory = {
        shell: memKiB(app.pid!, 'VmRSS'),
        shellAnon: memKiB(app.pid!, 'RssAnon'),
        total: procs.reduce((t, p) => t + memKiB(p, 'VmRSS'), 0),
        peak: procs.reduce((t, p) => t + memKiB(p, 'VmHWM'), 0),
        parts: procs.map((p) => `${comm(p)} ${Math.round(memKiB(p, 'VmRSS') / 1024)} MB`).join(', '),
      };
      const bridge = (await session.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         (async () => {
           const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
           const time = async (n, name, args) => {
             const xs = [];
             for (let i = 0; i < n; i++) {
               const t = performance.now();
               await __VELOCRIN__.core.invoke(name, args);
               xs.push(performance.now() - t);
             }
             return median(xs);
           };
           const mib = 'ab'.repeat(1 << 20);
           return [await time(100, 'get_relay_config'), await time(10, 'sha256_hash', { dataHex: mib })];
         })().then(done, (e) => done(String(e)));`,
      )) as [number, number];
      return {
        phases: phases(timing, started),
        darkPaint: await darkPaint,
        roundTrip: bridge[0],
        mibRoundTrip: bridge[1],
        ...memory,
      };
    } finally {
      await stop();
    }
  } finally {
    if (app.exitCode === null && app.signalCode === null) app.kill('SIGTERM');
    await appExit;
  }
}

const ANCHOR_BIN = join(BUILD_DIR, 'bench', 'idle', 'webkit_anchor');

// Navigation Timing of one start, in ms from the process start.
interface Phases {
  navigation: number; // the engine starts loading the page
  response: number; // the page's bytes are in
  interactive: number; // parsed, its scripts run
  complete: number; // everything the load waits for is done
  load: number; // the load event
}

type Timing = Record<'navigationStart' | 'responseEnd' | 'domInteractive' | 'domComplete' | 'loadEventStart', number>;

const phases = (t: Timing, started: number): Phases => ({
  navigation: t.navigationStart - started,
  response: t.responseEnd - started,
  interactive: t.domInteractive - started,
  complete: t.domComplete - started,
  load: t.loadEventStart - started,
});

// One start of the bare window on url (with a dark background: its first
// dark paint too).
async function anchorRun(env: NodeJS.ProcessEnv, url: string, background?: string): Promise<Phases & { darkPaint?: number }> {
  const started = Date.now();
  const proc = spawn(ANCHOR_BIN, background ? [url, background] : [url], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const darkPaint = background ? firstDarkPaint(env, '^webkit-anchor$', started) : undefined;
  const exited = new Promise((r) => proc.once('exit', r));
  try {
    const lines = createInterface({ input: proc.stdout! });
    const timing = await new Promise<Timing>((resolve, reject) => {
      lines.on('line', (l) => l.startsWith('timing ') && resolve(JSON.parse(l.slice(7))));
      proc.once('exit', () => reject(new Error(`webkit_anchor ended before the load event of ${url}`)));
    });
    return { ...phases(timing, started), darkPaint: await darkPaint };
  } finally {
    proc.kill('SIGTERM');
    await exited;
  }
}

const BLANK = 'about:blank';
const DOC_FILE = pathToFileURL(join(DOC_DIR, 'index.html')).href;

const xvfb = await startXvfb();
const home = await makeHome();
const results = [];
const blank: (Phases & { darkPaint?: number })[] = [];
const docFile: Phases[] = [];
try {
  for (let i = 0; i < runs; i++) {
    results.push(await oneRun(home.env(xvfb.display)));
    blank.push(await anchorRun(home.env(xvfb.display), BLANK, '#0f172a'));
    docFile.push(await anchorRun(home.env(xvfb.display), DOC_FILE));
  }
} finally {
  await xvfb.stop();
  await home.remove();
}

const mb = (kib: number) => `${(kib / 1024).toFixed(0)} MB`;
const loads = results.map((r) => r.phases.load);
console.log(`runs: ${runs} (the first on a fresh profile)`);
console.log(`process start -> load event: median ${median(loads)} ms; first ${loads[0]} ms; all ${loads.join(' ')}`);
console.log(`  ours / bare window on about:blank: ${(median(loads) / median(blank.map((p) => p.load))).toFixed(2)}×`);
const darks = results.map((r) => r.darkPaint);
const blankDark = median(blank.map((p) => p.darkPaint!));
console.log(`process start -> first dark paint: median ${median(darks)} ms; all ${darks.join(' ')}`);
console.log(`  bare window on about:blank, dark background: median ${blankDark} ms; ours / it: ${(median(darks) / blankDark).toFixed(2)}×`);
console.log('medians, ms from the process start:       navigation  response  interactive  complete  load');
const line = (name: string, ps: Phases[]) =>
  console.log(
    `  ${name.padEnd(40)}${(['navigation', 'response', 'interactive', 'complete', 'load'] as const)
      .map((k, i) => String(median(ps.map((p) => p[k]))).padStart([10, 10, 13, 10, 6][i]))
      .join('')}`,
  );
line('the shell', results.map((r) => r.phases));
line('bare window, about:blank', blank);
line('bare window, the built document (file)', docFile);
console.log(
  `resident memory, median: shell ${mb(median(results.map((r) => r.shell)))} ` +
    `(${mb(median(results.map((r) => r.shellAnon)))} of it anonymous, the rest mapped libraries), ` +
    `with its web and network processes ${mb(median(results.map((r) => r.total)))} ` +
    `(peak ${mb(median(results.map((r) => r.peak)))})`,
);
console.log(
  `bridge round trip from the document, median: get_relay_config ${median(results.map((r) => r.roundTrip)).toFixed(2)} ms, ` +
    `sha256_hash of 1 MiB (2 MiB of hex) ${median(results.map((r) => r.mibRoundTrip)).toFixed(1)} ms`,
);
console.log(`last run: ${results[results.length - 1].parts}`);
