// Takes the AppStream screenshots from the packaged app, as a user sees it:
// both packages built and unpacked into a private root, the app started by
// its desktop entry under Xvfb with IceWM, whose title bar and task bar show
// the window's icon. Writes data/screenshots/landing.png (the landing view)
// and data/screenshots/app.png (after a click on the logo: the app).
//   node --import tsx tools/screenshots.ts
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from '../tests/support/paths.ts';
import { waitFor } from '../tests/support/net.ts';
import { startXvfb, visibleWindows, windowGeometry } from '../tests/support/xvfb.ts';
import { buildPackages, desktopEntry, escapeRegExp, installedEnv, launchDesktopEntry, run, unpack } from '../tests/support/packages.ts';
import { makeHome, SLOW } from '../tests/shell/harness.ts';

const APP_ID = 'org.velocrin.messenger';
const SCREEN = { width: 1600, height: 1000 };
const OUT = join(ROOT, 'data', 'screenshots');
// The hero's logo, which opens the app: centred across the window, this far
// below its top at the window's first size.
const LOGO_FROM_TOP = 208;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function x(display: string, cmd: string, args: string[]): Promise<string> {
  const r = await run(cmd, args, { env: { ...process.env, DISPLAY: display } });
  if (r.code !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

async function main(): Promise<void> {
  const work = await mkdtemp(join(tmpdir(), 'velocrin-screenshots-'));
  const xvfb = await startXvfb(`${SCREEN.width}x${SCREEN.height}x24`);
  const home = await makeHome();
  let wm: ChildProcess | undefined;
  let pid = 0;
  try {
    const pkgs = await buildPackages(join(work, 'dist'));
    const root = join(work, 'root');
    await unpack([pkgs.app], root);
    const entry = desktopEntry(root, APP_ID);

    wm = spawn('icewm', [], { env: home.env(xvfb.display), stdio: 'ignore' });
    await waitFor(async () => (await x(xvfb.display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'),
      'IceWM', SLOW);

    await launchDesktopEntry(APP_ID, installedEnv(root, home.env(xvfb.display)), join(home.dir, 'velocrin.log'));
    const [id] = (await waitFor(async () => {
      const ids = await visibleWindows(xvfb.display, `^${escapeRegExp(entry.StartupWMClass)}$`);
      return ids.length ? ids : null;
    }, 'the window', SLOW)) as number[];
    pid = Number((await x(xvfb.display, 'xprop', ['-id', String(id), '_NET_WM_PID'])).split(' = ')[1]);
    // The landing view's fonts, canvases and first animation frames.
    await sleep(6000);
    await mkdir(OUT, { recursive: true });
    await x(xvfb.display, 'import', ['-window', 'root', join(OUT, 'landing.png')]);

    const g = await windowGeometry(xvfb.display, id);
    await x(xvfb.display, 'xdotool', ['mousemove', String(g.x + Math.round(g.width / 2)), String(g.y + LOGO_FROM_TOP), 'click', '1']);
    await sleep(3000);
    await x(xvfb.display, 'import', ['-window', 'root', join(OUT, 'app.png')]);
    // compare prints the number of differing pixels on stderr.
    const diff = await run('compare', ['-metric', 'AE', join(OUT, 'landing.png'), join(OUT, 'app.png'), 'null:']);
    if (Number(diff.stderr.trim()) < (SCREEN.width * SCREEN.height) / 4) throw new Error('the click on the logo did not open the app');
    console.log(`wrote ${join(OUT, 'landing.png')} and ${join(OUT, 'app.png')}`);
  } finally {
    if (pid) process.kill(pid, 'SIGTERM');
    wm?.kill('SIGTERM');
    await xvfb.stop();
    await sleep(500);
    await home.remove();
    await rm(work, { recursive: true, force: true });
  }
}

await main();
