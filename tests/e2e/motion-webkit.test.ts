// The document's endless motion in the engine we ship: the real shell
// (automation build) under a private X server, with other X clients taking
// the focus or lying over it. The shell is started here and WebKitWebDriver
// attaches to it afterwards, so the view is the shell's own and gets the
// focus and visibility signals a user's window gets.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { promisify } from 'node:util';
import type { WebDriver } from 'selenium-webdriver';
import { freePort, waitFor } from '../support/net.ts';
import { SHELL_AUTOMATION_BIN } from '../support/paths.ts';
import { attachDriver } from '../support/webdriver.ts';
import { startXvfb, visibleWindows, type Xvfb } from '../support/xvfb.ts';
import { makeHome, type Home } from '../shell/harness.ts';

const run = promisify(execFile);

// What moved on the landing within 1.2 s (a logo redraw and more):
// its endless CSS animations, and the hero logo's pixels.
const MOVED = `const done = arguments[arguments.length - 1];
  const cv = document.getElementById('hero-main-cv');
  const pixels = () => cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data.join(',');
  const anims = document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity).map((a) => [a, a.currentTime]);
  const logo = pixels();
  setTimeout(() => done({ anims: anims.some(([a, t]) => a.currentTime !== t), logo: pixels() !== logo }), 1200);`;

describe('motion follows the window', { skip: !existsSync(SHELL_AUTOMATION_BIN) && 'no automation shell built' }, () => {
  let xvfb: Xvfb;
  let home: Home;
  let app: ChildProcess;
  let appExit: Promise<unknown>;
  let d: WebDriver;
  let stopDriver: () => Promise<void>;
  let win: string;
  const xd = (...args: string[]) => run('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } });

  before(async () => {
    xvfb = await startXvfb();
    home = await makeHome();
    const inspector = await freePort();
    app = spawn(SHELL_AUTOMATION_BIN, [], {
      env: { ...home.env(xvfb.display), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
      stdio: 'ignore',
    });
    appExit = new Promise((r) => app.once('exit', r));
    ({ driver: d, stop: stopDriver } = await attachDriver(inspector));
    await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'the load event', 30_000);
    win = String((await waitFor(() => visibleWindows(xvfb.display, 'velocrin').then((w) => w[0]), 'the window', 30_000))!);
  });
  after(async () => {
    await stopDriver?.();
    if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGTERM');
    await appExit;
    await xvfb?.stop();
    await home?.remove();
  });

  // Another client's window takes the focus, at the given place and size.
  async function otherClient(geometry: string): Promise<() => Promise<void>> {
    const title = `motion-test-${geometry.replace(/\W/g, '-')}`;
    const proc = spawn('xmessage', ['-title', title, '-geometry', geometry, 'motion test'], {
      env: { ...process.env, DISPLAY: xvfb.display },
      stdio: 'ignore',
    });
    const exited = new Promise((r) => proc.once('exit', r));
    const id = await waitFor(async () => (await xd('search', '--onlyvisible', '--name', title).catch(() => ({ stdout: '' }))).stdout.trim(), title);
    await xd('windowfocus', '--sync', id);
    return async () => {
      proc.kill('SIGTERM');
      await exited;
    };
  }

  const cases: { state: string; enter: () => Promise<() => Promise<void>>; moves: boolean }[] = [
    { state: 'focused', enter: async () => (await xd('windowfocus', '--sync', win), async () => {}), moves: true },
    { state: 'another window beside it has the focus', enter: () => otherClient('300x80+0+0'), moves: false },
    { state: 'covered by a window that has the focus', enter: () => otherClient('1920x1080+0+0'), moves: false },
    {
      state: 'minimised',
      enter: async () => (await xd('windowunmap', '--sync', win), async () => void (await xd('windowmap', '--sync', win))),
      moves: false,
    },
    { state: 'focused again', enter: async () => (await xd('windowfocus', '--sync', win), async () => {}), moves: true },
  ];

  test('the landing moves only while its window is shown and focused', async () => {
    for (const c of cases) {
      const leave = await c.enter();
      try {
        await new Promise((r) => setTimeout(r, 300)); // the engine passes the change on
        const moved = (await d.executeAsyncScript(MOVED)) as { anims: boolean; logo: boolean };
        assert.deepEqual(moved, { anims: c.moves, logo: c.moves }, c.state);
      } finally {
        await leave();
      }
    }
  });
});
