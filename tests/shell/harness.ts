// Private homes and processes for tests of the real shell binary.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { BUILD_DIR, SHELL_BIN } from '../support/paths.ts';
import type { WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { childProcesses, driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, visibleWindows, windowProperty, type Xvfb } from '../support/xvfb.ts';

// How long to wait for the shell or its web process to get somewhere. Test
// runs share the machine with other suites (CI may have two cores), and a
// wait only costs time when something is wrong.
export const SLOW = 30_000;

export interface Home {
  dir: string;
  configDir: string; // $XDG_CONFIG_HOME/velocrin
  dataDir: string; // $XDG_DATA_HOME/velocrin
  env: (display?: string) => NodeJS.ProcessEnv;
  remove: () => Promise<void>;
}

// A throw-away HOME with its own XDG directories, so no test touches the
// real user's data; no session bus, so the key falls back to its file.
export async function makeHome(): Promise<Home> {
  const dir = await mkdtemp(join(tmpdir(), 'velocrin-shell-'));
  const run = join(dir, 'run');
  await mkdir(run, { mode: 0o700 });
  const env = (display?: string): NodeJS.ProcessEnv => {
    const e: NodeJS.ProcessEnv = {
      PATH: process.env.PATH,
      LANG: process.env.LANG ?? 'C.UTF-8',
      HOME: dir,
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      XDG_RUNTIME_DIR: run,
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    };
    if (display) e.DISPLAY = display;
    return e;
  };
  return {
    dir,
    configDir: join(dir, 'config', 'velocrin'),
    dataDir: join(dir, 'data', 'velocrin'),
    env,
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

// The automation shell under WebDriver, its document loaded; with `relay`,
// as if the user had chosen that relay with --relay before.
export async function loadedShell(home: Home, display: string, relay?: string): Promise<ShellDriver> {
  if (relay) {
    await mkdir(home.configDir, { recursive: true });
    writeFileSync(join(home.configDir, 'relay.conf'), `[relay]\nurl=${relay}\n`);
  }
  const shell = await driveShell(home.env(display));
  await waitFor(async () => (await shell.driver.executeScript('return document.readyState')) === 'complete', 'load', SLOW);
  return shell;
}

export interface Running {
  proc: ChildProcess;
  exit: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  stdout: () => string;
  stderr: () => string;
  stop: () => Promise<void>;
}

export function startShell(env: NodeJS.ProcessEnv, bin = SHELL_BIN, args: string[] = []): Running {
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout!.on('data', (d) => (out += d));
  proc.stderr!.on('data', (d) => (err += d));
  const exit = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((r) =>
    proc.once('exit', (code, signal) => r({ code, signal })),
  );
  return {
    proc,
    exit,
    stdout: () => out,
    stderr: () => err,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exit;
    },
  };
}

export function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// The build settings this build was configured with, from CMake's cache.
export function cachedSetting(name: string): string {
  const cache = readFileSync(join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
  if (!m) throw new Error(`${name} not in ${BUILD_DIR}/CMakeCache.txt`);
  return m[1];
}

// The main window's X class: the application id, as the desktop entry's
// StartupWMClass names it.
export const WINDOW_CLASS = `^${cachedSetting('VELOCRIN_APP_ID').replaceAll('.', '\\.')}$`;

// The shell's web process. In the sandbox it is not the shell's own child
// but sits below bubblewrap, so the whole tree is searched.
export function webProcess(shellPid: number): number | undefined {
  for (let level = [shellPid]; level.length; ) {
    const next = level.flatMap((p) => childProcesses(p));
    const web = next.find((c) => c.comm === 'WebKitWebProces');
    if (web) return web.pid;
    level = next.map((c) => c.pid);
  }
  return undefined;
}

// A private session bus that starts no services, so none of the desktop's
// (keyring, accessibility bus, notification server) is there unless the
// test brings it.
export async function startSessionBus(dir: string): Promise<{ address: string; stop: () => Promise<void> }> {
  const config = join(dir, 'session-bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
      "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
     <busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
       <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
     </busconfig>`,
  );
  const proc = spawn('dbus-daemon', ['--config-file', config, '--print-address', '--nofork', '--nopidfile'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  let out = '';
  const address = await within(
    new Promise<string>((resolve, reject) => {
      proc.stdout!.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      proc.once('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
    }),
    10_000,
    'the session bus',
  );
  return {
    address,
    stop: async () => {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

export type Settled = { ok: true; value: unknown } | { ok: false; message: string; isError: boolean };

// Runs an async function body in the page's main world; `args` are its
// parameters a, b, ... The outcome travels back as JSON text.
export async function inPage(driver: WebDriver, body: string, ...args: unknown[]): Promise<Settled> {
  const text = (await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [a, b, c] = arguments;
     (async () => { ${body} })().then(
       (v) => done(JSON.stringify({ ok: true, value: v === undefined ? null : v })),
       (e) => done(JSON.stringify({ ok: false, message: String(e && e.message), isError: e instanceof Error })));`,
    ...args,
  )) as string;
  return JSON.parse(text) as Settled;
}

// Every way a script of the page's main world has to pose as the shell:
// sends message kind `a` with text `b` along each (the old window event,
// the event name of the shell's messages on every target it can name, an
// element named like the two worlds' port, the isolated world's entry).
// Run with inPage; answers how many ways it tried.
export const FORGE_SHELL_MESSAGE = `
  const text = JSON.stringify({ k: a, v: b });
  const port = document.createElement('velocrin-port');
  document.body.append(port);
  const targets = [window, document, document.documentElement, document.body, port];
  let tried = 0;
  for (const t of targets) {
    for (const name of ['velocrin-shell', 'velocrin-' + a]) {
      t.dispatchEvent(new CustomEvent(name, { detail: name === 'velocrin-shell' ? text : b, bubbles: true, cancelable: true }));
      tried++;
    }
  }
  port.remove();
  if (typeof window.velocrinPost === 'function') window.velocrinPost(a, b);
  return tried;`;

export interface NotifyCall {
  id: number;
  app: string;
  replaces: number;
  summary: string;
  body: string;
  actions: string[];
  call: string; // every argument of the call, as GVariant text
}

// The notification server stand-in on a private bus (see
// tests/native/bridge/notification_listener.cpp): the Notify calls it got,
// the notifications closed, and a click on one.
export async function startNotificationListener(busAddress: string) {
  const proc = spawn(join(BUILD_DIR, 'tests', 'native', 'bridge', 'notification-listener'), [], {
    env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  const calls: NotifyCall[] = [];
  const closed: number[] = [];
  let ready = false;
  let rest = '';
  proc.stdout!.on('data', (d) => {
    rest += d;
    const lines = rest.split('\n');
    rest = lines.pop()!;
    for (const line of lines) {
      const m = JSON.parse(line);
      if (m.ready) ready = true;
      else if (m.closed !== undefined) closed.push(m.closed);
      else calls.push(m as NotifyCall);
    }
  });
  await within(
    new Promise<void>((resolve, reject) => {
      const t = setInterval(() => ready && (clearInterval(t), resolve()), 20);
      proc.once('exit', (code) => (clearInterval(t), reject(new Error(`notification listener exited with ${code}`))));
    }),
    10_000,
    'the notification listener',
  );
  return {
    calls,
    closed,
    click: (id: number) => proc.stdin!.write(`invoke ${id} default\n`),
    stop: async () => {
      proc.stdin!.end();
      await exited;
    },
  };
}

export function xdotool(display: string, ...args: string[]): Promise<string> {
  return new Promise((resolve, reject) =>
    execFile('xdotool', args, { env: { ...process.env, DISPLAY: display }, timeout: 10_000 }, (err, out) =>
      err ? reject(err) : resolve(out.trim()),
    ),
  );
}

// Another application's window, to move the focus to the way a user
// switching applications would.
export async function openOtherWindow(display: string): Promise<{ id: string; focus: () => Promise<string>; stop: () => void }> {
  const proc = spawn('xmessage', ['-geometry', '+0+0', 'ander venster'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  const [id] = (await waitFor(async () => {
    const ids = await visibleWindows(display, '^xmessage$');
    return ids.length ? ids.map(String) : null;
  }, 'the other window', SLOW))!;
  return { id, focus: () => xdotool(display, 'windowfocus', id), stop: () => proc.kill() };
}

export interface ShellOnBus {
  xvfb: Xvfb;
  home: Home;
  listener: Awaited<ReturnType<typeof startNotificationListener>>;
  shell: ShellDriver;
  win: number; // the main window
  other: Awaited<ReturnType<typeof openOtherWindow>>;
  urgent: () => Promise<boolean>; // the main window's urgency hint
  stop: () => Promise<void>;
}

// A `prepare` for shellOnBus: the relay at `wsUrl`, as `velocrin --relay`
// would have remembered it.
export const useRelay = (wsUrl: string) => (home: Home): void => {
  mkdirSync(home.configDir, { recursive: true });
  writeFileSync(join(home.configDir, 'relay.conf'), `[relay]\nurl=${wsUrl}\n`);
};

// The shell (automation build) on its own X server and private session bus
// with the notification server stand-in, its document loaded, and another
// application's window to take the focus. `prepare` may write into the
// home before the shell starts.
export async function shellOnBus(prepare: (home: Home) => void = () => {}): Promise<ShellOnBus> {
  const xvfb = await startXvfb();
  const home = await makeHome();
  prepare(home);
  const bus = await startSessionBus(home.dir);
  const listener = await startNotificationListener(bus.address);
  const shell = await driveShell({ ...home.env(xvfb.display), DBUS_SESSION_BUS_ADDRESS: bus.address });
  await waitFor(async () => (await shell.driver.executeScript('return document.readyState')) === 'complete', 'load', SLOW);
  const [win] = (await waitFor(async () => {
    const ids = await visibleWindows(xvfb.display, WINDOW_CLASS);
    return ids.length === 1 ? ids : null;
  }, 'the main window', SLOW))!;
  const other = await openOtherWindow(xvfb.display);
  return {
    xvfb, home, listener, shell, win, other,
    urgent: async () => /urgency/i.test(await windowProperty(xvfb.display, win, 'WM_HINTS')),
    stop: async () => {
      await shell.stop();
      other.stop();
      await listener.stop();
      await bus.stop();
      await xvfb.stop();
      await home.remove();
    },
  };
}
