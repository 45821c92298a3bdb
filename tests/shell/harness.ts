// Private homes and processes for tests of the real shell binary.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { BUILD_DIR, SHELL_BIN } from '../support/paths.ts';
import { childProcesses } from '../support/webdriver.ts';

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

export interface Running {
  proc: ChildProcess;
  exit: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  stderr: () => string;
  stop: () => Promise<void>;
}

export function startShell(env: NodeJS.ProcessEnv, bin = SHELL_BIN): Running {
  const proc = spawn(bin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr!.on('data', (d) => (err += d));
  const exit = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((r) =>
    proc.once('exit', (code, signal) => r({ code, signal })),
  );
  return {
    proc,
    exit,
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
