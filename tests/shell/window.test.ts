// The real shell binary under a private X server: its window, its limits,
// how it ends.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By, type WebDriver } from 'selenium-webdriver';
import { freePort, waitFor } from '../support/net.ts';
import { BUILD_DIR, SHELL_AUTOMATION_BIN, SHELL_BIN } from '../support/paths.ts';
import { attachDriver, driveShell } from '../support/webdriver.ts';
import {
  resizeWindow,
  sendDeleteWindow,
  startXvfb,
  visibleWindows,
  windowGeometry,
  windowProperty,
  type Xvfb,
} from '../support/xvfb.ts';
import {
  makeHome,
  openOtherWindow,
  SLOW,
  startSessionBus,
  startShell,
  webProcess,
  WINDOW_CLASS,
  within,
  xdotool,
  type Home,
} from './harness.ts';

const SCREEN = { width: 1920, height: 1080 };
const SHOTS = join(BUILD_DIR, 'screenshots');
const exec = promisify(execFile);

// The window's pixels as the X server holds them, 8-bit RGB.
async function grab(display: string, id: number): Promise<Buffer> {
  const r = await exec('import', ['-window', String(id), '-depth', '8', 'rgb:-'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'buffer',
    maxBuffer: 64 << 20,
  });
  return r.stdout;
}

// Share of the pixels that are light: GTK's grey window, the engine's white.
function lightShare(rgb: Buffer): number {
  let light = 0;
  for (let i = 0; i < rgb.length; i += 3) if (rgb[i] > 200 && rgb[i + 1] > 200 && rgb[i + 2] > 200) light++;
  return light / (rgb.length / 3);
}

async function savePng(rgb: Buffer, width: number, height: number, name: string): Promise<void> {
  await mkdir(SHOTS, { recursive: true });
  const p = exec('convert', ['-size', `${width}x${height}`, '-depth', '8', 'rgb:-', join(SHOTS, name)]);
  p.child.stdin!.end(rgb);
  await p;
}

const displayed = (d: WebDriver, css: string) => d.findElement(By.css(css)).isDisplayed();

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

  it('shows the interface background from its first frame, never a light window before the document paints', async () => {
    const own = await makeHome();
    const shell = startShell(own.env(xvfb.display));
    try {
      const frames: Buffer[] = [];
      let id = 0;
      const end = Date.now() + SLOW;
      // As soon as the window exists, and then as fast as the X server
      // answers, for the first seconds of its life.
      while (Date.now() < end && !id) [id = 0] = await visibleWindows(xvfb.display, WINDOW_CLASS).catch(() => [0]);
      assert.ok(id, 'the main window');
      for (const until = Date.now() + 3000; Date.now() < until; ) {
        const f = await grab(xvfb.display, id).catch(() => null);
        if (f?.length === 1280 * 860 * 3) frames.push(f);
      }
      assert.ok(frames.length >= 5, `only ${frames.length} frames grabbed`);
      await savePng(frames[0], 1280, 860, 'window-first-frame.png');
      await savePng(frames[frames.length - 1], 1280, 860, 'window-after-3s.png');
      const shares = frames.map(lightShare);
      assert.ok(shares.every((s) => s < 0.1), `light share of each frame: ${shares.map((s) => s.toFixed(2)).join(' ')}`);
      // The landing view has painted by now: not just an empty dark window.
      assert.ok(shares[shares.length - 1] > 0.001, 'text on the last frame');
    } finally {
      await shell.stop();
      await own.remove();
    }
  });

  it('opens on the landing the first time, and on the app with an identity in place; the landing stays one click away and no browser hint shows', async () => {
    const own = await makeHome();
    try {
      const first = await driveShell(own.env(xvfb.display));
      try {
        const d = first.driver;
        await waitFor(async () => (await d.findElement(By.id('my-nick')).getText()) !== '…', 'the identity', SLOW);
        await waitFor(() => displayed(d, '#landing .lv-hero'), 'the landing');
        assert.equal(await displayed(d, '#app-ov'), false);
        // The text is set in the face the design names, installed with the
        // app, not in whatever the system's generic family gives.
        const widths = (await d.executeScript(`
          const w = (family) => {
            const s = document.createElement('span');
            s.textContent = 'Hamburgefonstiv 0123 WWW';
            s.style.cssText = 'position: absolute; font-size: 16px; white-space: pre' + (family ? '; font-family: ' + family : '');
            document.body.append(s);
            const width = s.getBoundingClientRect().width;
            s.remove();
            return width;
          };
          return [w(''), w('Inter'), w('sans-serif')];`)) as number[];
        assert.notEqual(widths[1], widths[2], 'Inter is installed');
        assert.equal(widths[0], widths[1], 'the body text is set in Inter');
        // A page with an extension's marks gets a browser's warning in a
        // browser; the desktop app's view has no extensions to warn about.
        await d.executeScript(`document.documentElement.setAttribute('data-extension', '')`);
        await d.findElement(By.css('#landing .lv-nav [data-open-app]')).click();
        await waitFor(() => displayed(d, '#welcome'), 'the welcome screen');
        await new Promise((r) => setTimeout(r, 2000));
        const notices = (await d.executeScript(
          `return [...document.querySelectorAll('.toast, #ext-hint')].map((e) => e.textContent)`,
        )) as string[];
        assert.deepEqual(notices.filter((t) => /incognito/.test(t)), []);
      } finally {
        await first.stop();
      }
      const again = await driveShell(own.env(xvfb.display));
      try {
        const d = again.driver;
        await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'the load');
        await waitFor(() => displayed(d, '#welcome'), 'the welcome screen at start', SLOW);
        assert.equal(await displayed(d, '#landing .lv-hero'), false);
        await d.findElement(By.id('logo-btn')).click();
        await waitFor(() => displayed(d, '#landing .lv-hero'), 'the landing after a click on the logo');
        assert.equal(await displayed(d, '#app-ov'), false);
      } finally {
        await again.stop();
      }
    } finally {
      await own.remove();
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

  it('brings the running window to the front when started again in the same session', async () => {
    const own = await makeHome();
    const bus = await startSessionBus(own.dir);
    const env = { ...own.env(xvfb.display), DBUS_SESSION_BUS_ADDRESS: bus.address };
    const first = startShell(env);
    const other = await openOtherWindow(xvfb.display);
    try {
      const [id] = (await waitFor(async () => {
        const ids = await visibleWindows(xvfb.display, WINDOW_CLASS);
        return ids.length === 1 ? ids : null;
      }, 'the first window', SLOW))!;
      await other.focus();
      assert.equal(await xdotool(xvfb.display, 'getwindowfocus'), other.id);

      // A relay chosen on the second start is kept for the next one.
      const second = startShell(env, undefined, ['--relay', 'wss://relay.example.org']);
      const end = await within(second.exit, 10_000, 'the second start to hand over');
      assert.deepEqual(end, { code: 0, signal: null }, second.stderr());
      assert.equal(
        second.stdout(),
        'VELOCRIN draait al; het venster komt naar voren. De gekozen relay geldt vanaf de volgende start.\n',
      );
      await waitFor(async () => (await xdotool(xvfb.display, 'getwindowfocus')) === String(id), 'the window in front', SLOW);
      assert.equal(first.proc.exitCode, null);
      assert.deepEqual(await visibleWindows(xvfb.display, WINDOW_CLASS), [id]);
      assert.match(await readFile(join(own.configDir, 'relay.conf'), 'utf8'), /^url=wss:\/\/relay\.example\.org$/m);
    } finally {
      other.stop();
      await first.stop();
      await bus.stop();
      await own.remove();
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

  it('a document too busy to answer the close button holds the window for one press only', async () => {
    const inspector = await freePort();
    const shell = startShell({ ...home.env(xvfb.display), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, SHELL_AUTOMATION_BIN);
    try {
      const [id] = (await waitFor(async () => {
        const ids = await visibleWindows(xvfb.display, WINDOW_CLASS);
        return ids.length === 1 ? ids : null;
      }, 'the window', SLOW))!;
      const session = await attachDriver(inspector, SLOW);
      try {
        await waitFor(async () => (await session.driver.executeScript('return document.readyState')) === 'complete', 'load', SLOW);
        // a page stuck for a minute cannot take the question over
        await session.driver.executeScript('setTimeout(() => { const end = Date.now() + 60000; while (Date.now() < end); }, 50)');
        await new Promise((r) => setTimeout(r, 500));
        await sendDeleteWindow(xvfb.display, id);
        await new Promise((r) => setTimeout(r, 1000));
        assert.equal(shell.proc.exitCode, null, 'the first press waits for the document');
        await sendDeleteWindow(xvfb.display, id);
        const end = await within(shell.exit, 10_000, 'exit on the second press');
        assert.deepEqual(end, { code: 0, signal: null }, shell.stderr());
      } finally {
        await session.stop();
      }
    } finally {
      await shell.stop();
    }
  });

  it('ends with the error text and a failure status when its web view process dies', async () => {
    const shell = startShell(home.env(xvfb.display));
    try {
      await waitFor(async () => (await visibleWindows(xvfb.display, WINDOW_CLASS)).length === 1, 'the window', SLOW);
      const web = await waitFor(() => webProcess(shell.proc.pid!), 'the web process', SLOW);
      // A web process killed in its first moments, before it has told the
      // shell its pid, makes WebKit itself abort; give it time to settle.
      await new Promise((r) => setTimeout(r, 1500));
      process.kill(web!, 'SIGKILL');
      const end = await within(shell.exit, 10_000, 'the shell to end');
      assert.deepEqual(end, { code: 1, signal: null }, shell.stderr());
      // The sandbox's helpers may warn first that the test has no session bus.
      const ours = shell.stderr().split('\n').filter((l) => l && !l.startsWith('** ('));
      assert.deepEqual(ours, ["error while running VELOCRIN: the web view's process ended unexpectedly"]);
    } finally {
      await shell.stop();
    }
  });
});

describe('shell command line', () => {
  it('prints its help, and refuses what it does not know with status 2, before touching any data', async () => {
    const cases: { args: string[]; code: number; stdout: RegExp; stderr: string }[] = [
      { args: ['--help'], code: 0, stdout: /^Gebruik: velocrin \[--relay URL\] \[--relay-onion URL\]\n/, stderr: '' },
      { args: ['-h', '--relay', 'wss://relay.example.org'], code: 0, stdout: /--relay-onion URL/, stderr: '' },
      {
        args: ['--relay', 'https://relay.example.org'],
        code: 2,
        stdout: /^$/,
        stderr: "velocrin: --relay 'https://relay.example.org' geweigerd: het adres begint niet met ws:// of wss://\nZie velocrin --help.\n",
      },
      {
        args: ['--relay-onion', 'ws://relay.example.org'],
        code: 2,
        stdout: /^$/,
        stderr:
          "velocrin: --relay-onion 'ws://relay.example.org' geweigerd: de host is geen onion-adres van 56 tekens (a-z, 2-7) gevolgd door .onion\nZie velocrin --help.\n",
      },
      { args: ['--relay'], code: 2, stdout: /^$/, stderr: 'velocrin: --relay verwacht een adres\nZie velocrin --help.\n' },
      { args: ['--verbose'], code: 2, stdout: /^$/, stderr: "velocrin: onbekend argument '--verbose'\nZie velocrin --help.\n" },
    ];
    for (const c of cases) {
      const home = await makeHome();
      try {
        const shell = startShell(home.env(), undefined, c.args);
        const end = await within(shell.exit, 10_000, c.args.join(' '));
        assert.deepEqual(end, { code: c.code, signal: null }, c.args.join(' '));
        assert.match(shell.stdout(), c.stdout);
        assert.equal(shell.stderr(), c.stderr);
        assert.deepEqual((await readdir(home.dir)).filter((n) => n !== 'run'), []);
      } finally {
        await home.remove();
      }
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
