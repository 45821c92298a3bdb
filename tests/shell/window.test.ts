// The real shell binary under a private X server: its window, its limits,
// how it ends.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { freePort, waitFor } from '../support/net.ts';
import { SHELL_AUTOMATION_BIN, SHELL_BIN } from '../support/paths.ts';
import { attachDriver, childProcesses } from '../support/webdriver.ts';
import {
  resizeWindow,
  sendDeleteWindow,
  startXvfb,
  visibleWindows,
  windowGeometry,
  windowProperty,
  type Xvfb,
} from '../support/xvfb.ts';
import { cachedSetting, makeHome, SLOW, startShell, within, type Home } from './harness.ts';

const SCREEN = { width: 1920, height: 1080 };
// The window's class is the application id, which the desktop entry names.
const WINDOW_CLASS = `^${cachedSetting('VELOCRIN_APP_ID').replaceAll('.', '\\.')}$`;

describe('shell window', () => {
  let xvfb: Xvfb;
  let home: Home;
  before(async () => {
    xvfb = await startXvfb(`${SCREEN.width}x${SCREEN.height}x24`);
    home = await makeHome();
  });
  after(async () => {
    await xvfb?.stop();
    await home?.remove();
  });

  it('opens centred at 1280x860 with its title, keeps 800x600 at least, and exits 0 on WM_DELETE_WINDOW', async () => {
    const shell = startShell(home.env(xvfb.display));
    try {
      const [id] = await waitFor(async () => {
        const ids = await visibleWindows(xvfb.display, WINDOW_CLASS);
        return ids.length ? ids : null;
      }, 'the main window', SLOW) as number[];

      assert.equal(await windowProperty(xvfb.display, id, '_NET_WM_NAME'), '"VELOCRIN — Post-Quantum Messenger"');
      assert.deepEqual(await windowGeometry(xvfb.display, id), {
        x: (SCREEN.width - 1280) / 2,
        y: (SCREEN.height - 860) / 2,
        width: 1280,
        height: 860,
      });
      assert.match(await windowProperty(xvfb.display, id, 'WM_NORMAL_HINTS'), /minimum size: 800 by 600/);

      // Without a window manager nothing enforces the hints but GTK itself.
      await resizeWindow(xvfb.display, id, 400, 300);
      await waitFor(async () => {
        const g = await windowGeometry(xvfb.display, id);
        return g.width === 800 && g.height === 600;
      }, 'the window back at its minimum of 800x600');

      await resizeWindow(xvfb.display, id, 1000, 700);
      await waitFor(async () => {
        const g = await windowGeometry(xvfb.display, id);
        return g.width === 1000 && g.height === 700;
      }, 'the window resized to 1000x700');

      await sendDeleteWindow(xvfb.display, id);
      const end = await within(shell.exit, 10_000, 'exit after WM_DELETE_WINDOW');
      assert.deepEqual(end, { code: 0, signal: null }, shell.stderr());
    } finally {
      await shell.stop();
    }
  });

  it('refuses a second instance on the same data directory and leaves the first running', async () => {
    const first = startShell(home.env(xvfb.display));
    try {
      await waitFor(async () => (await visibleWindows(xvfb.display, WINDOW_CLASS)).length === 1, 'the first window', SLOW);
      const second = startShell(home.env(xvfb.display));
      const end = await within(second.exit, 10_000, 'the second instance to give up');
      assert.equal(end.code, 1);
      assert.match(second.stderr(), /^error while running VELOCRIN: VELOCRIN is already running for this user/);
      assert.equal(first.proc.exitCode, null);
      assert.equal((await visibleWindows(xvfb.display, WINDOW_CLASS)).length, 1);
    } finally {
      await first.stop();
    }
  });

  it('cannot be driven by automation, even with the inspector server turned on', async () => {
    // The same attachment on each build: only the automation build accepts.
    for (const [bin, accepts] of [
      [SHELL_BIN, false],
      [SHELL_AUTOMATION_BIN, true],
    ] as const) {
      const inspector = await freePort();
      const shell = startShell({ ...home.env(xvfb.display), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, bin);
      try {
        await waitFor(async () => (await visibleWindows(xvfb.display, WINDOW_CLASS)).length === 1, 'the window', SLOW);
        if (accepts) {
          const session = await attachDriver(inspector, SLOW);
          try {
            assert.equal(await session.driver.getCurrentUrl(), 'velocrin://app/index.html');
          } finally {
            await session.stop();
          }
        } else {
          await assert.rejects(attachDriver(inspector, SLOW), /capabilities/);
        }
      } finally {
        await shell.stop();
      }
    }
  });

  it('ends with the error text and a failure status when its web view process dies', async () => {
    const shell = startShell(home.env(xvfb.display));
    try {
      await waitFor(async () => (await visibleWindows(xvfb.display, WINDOW_CLASS)).length === 1, 'the window', SLOW);
      const web = await waitFor(
        () => childProcesses(shell.proc.pid!).find((c) => c.comm === 'WebKitWebProces')?.pid,
        'the web process',
        SLOW,
      );
      // A web process killed in its first moments, before it has told the
      // shell its pid, makes WebKit itself abort; give it time to settle.
      await new Promise((r) => setTimeout(r, 1500));
      process.kill(web!, 'SIGKILL');
      const end = await within(shell.exit, 10_000, 'the shell to end');
      assert.deepEqual(end, { code: 1, signal: null }, shell.stderr());
      assert.equal(shell.stderr().trim(), "error while running VELOCRIN: the web view's process ended unexpectedly");
    } finally {
      await shell.stop();
    }
  });
});

describe('shell without a display', () => {
  it('fails at once with a message and a failure status, before touching any data', async () => {
    // No display at all, and one that names a server that is not there.
    for (const display of [undefined, ':65000']) {
      const home = await makeHome();
      try {
        const shell = startShell(home.env(display));
        const end = await within(shell.exit, 10_000, `the shell to give up with DISPLAY=${display}`);
        assert.equal(end.code, 1, `DISPLAY=${display}`);
        assert.equal(end.signal, null);
        assert.equal(shell.stderr(), 'VELOCRIN: cannot open a display; the windowing system could not be initialised\n');
        assert.deepEqual((await readdir(home.dir)).filter((n) => n !== 'run'), []);
      } finally {
        await home.remove();
      }
    }
  });
});
