// Drives the real shell (its automation build) through Debian's
// WebKitWebDriver, so tests run in the engine we ship with the real scheme,
// bridge and storage.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { Builder, type WebDriver } from 'selenium-webdriver';
import { freePort, waitFor } from './net.ts';
import { SHELL_AUTOMATION_BIN } from './paths.ts';

export interface ShellDriver {
  driver: WebDriver;
  // Pids of the shell processes the driver started (children of the driver).
  shellPids: () => number[];
  stop: () => Promise<void>;
}

function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// Direct children of a process, read from /proc (pid and command name, the
// latter cut to 15 characters by the kernel).
export function childProcesses(pid: number): { pid: number; comm: string }[] {
  const out: { pid: number; comm: string }[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      if (Number(stat.slice(close + 2).split(' ')[1]) === pid)
        out.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const childrenOf = (pid: number) => childProcesses(pid).map((c) => c.pid);

// `env` is the whole environment of the driver and so of the shell it starts
// (DISPLAY, a private HOME and XDG directories).
export async function driveShell(env: NodeJS.ProcessEnv, timeoutMs = 30_000): Promise<ShellDriver> {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr!.on('data', (d) => (err += d));
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  const url = `http://127.0.0.1:${port}`;
  const killAll = async () => {
    for (const pid of childrenOf(proc.pid!)) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
  };
  try {
    await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver', 10_000);
    const driver = await withTimeout(
      new Builder()
        .usingServer(url)
        .withCapabilities({
          browserName: 'velocrin',
          'webkitgtk:browserOptions': { binary: SHELL_AUTOMATION_BIN, args: [] },
        })
        .build(),
      timeoutMs,
      'WebDriver session with velocrin-automation',
    );
    await driver.manage().setTimeouts({ script: 15_000, pageLoad: 15_000, implicit: 0 });
    return {
      driver,
      shellPids: () => childrenOf(proc.pid!),
      stop: async () => {
        await withTimeout(driver.quit(), 10_000, 'WebDriver quit').catch(() => undefined);
        await killAll();
      },
    };
  } catch (e) {
    await killAll();
    throw new Error(`${(e as Error).message}\n${err}`);
  }
}

// Attaches WebKitWebDriver to a shell that is already running with WebKit's
// inspector server on `inspectorPort` (the library's WEBKIT_INSPECTOR_SERVER
// setting). Only a build that allows automation accepts the session.
export async function attachDriver(
  inspectorPort: number,
  timeoutMs = 30_000,
): Promise<{ driver: WebDriver; stop: () => Promise<void> }> {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspectorPort}`], {
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const exited = new Promise<void>((r) => proc.once('exit', () => r()));
  const kill = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    await exited;
  };
  try {
    const url = `http://127.0.0.1:${port}`;
    await waitFor(async () => (await fetch(`${url}/status`)).ok, 'WebKitWebDriver', 10_000);
    const driver = await withTimeout(
      new Builder().usingServer(url).withCapabilities({ browserName: 'velocrin', 'webkitgtk:browserOptions': {} }).build(),
      timeoutMs,
      'WebDriver session with a running shell',
    );
    return {
      driver,
      stop: async () => {
        await withTimeout(driver.quit(), 10_000, 'WebDriver quit').catch(() => undefined);
        await kill();
      },
    };
  } catch (e) {
    await kill();
    throw e;
  }
}
