// A file of a few megabytes in the engine we ship: sent from a chromium
// client, carried by copy and paste into the real shell (automation build,
// private home and X server), and saved there by a click on its bubble. The
// sender gives it a name with directory parts; the shell's download must land
// in the desktop's download folder under the last part only, byte for byte.
// Each save's toast names the file and folder it really went to: a second
// save of the same file, renamed by the shell, and an export too; a folder
// that cannot be written gives the failure. No relay is reachable from either
// side.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { Origin, type WebDriver } from 'selenium-webdriver';
import { launchBrowser } from '../support/browser.ts';
import { serveDocs, type DocServer } from '../support/docs.ts';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, type Home } from '../shell/harness.ts';
import { connectTo, copyAddress, openClient, type Client } from './ui-client.ts';
import { packetOf } from './files-client.ts';

const SHOTS = join(BUILD_DIR, 'screenshots');
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

describe('a received file saved by the shell', { concurrency: false }, () => {
  let docs: DocServer;
  let browser: Browser;
  let a: Client;
  let xvfb: Xvfb;
  let home: Home;
  let shell: ShellDriver;
  let downloads: string;

  const js = <T>(d: WebDriver, code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const text = (d: WebDriver, id: string) =>
    js<string | null>(d, 'const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
  // Every toast the page has shown, in order; they fade after a few seconds.
  const TOASTS = `window.toasts = [];
    new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)
      if (n.classList && n.classList.contains('toast')) toasts.push(n.textContent); })
    .observe(document.body, { childList: true });`;
  const nextToast = async (d: WebDriver, seen: number) =>
    (await waitFor(async () => (await js<string[]>(d, 'return window.toasts'))[seen] ?? null, `toast ${seen + 1}`, 30_000))!;
  // The file a saved-to toast names.
  const namedPath = (toast: string) => {
    const m = /^⬇ (.+) opgeslagen in (\/.+)$/.exec(toast);
    assert.ok(m, `not a saved-to toast: ${toast}`);
    return join(m[2], m[1]);
  };

  before(async () => {
    docs = await serveDocs();
    browser = await launchBrowser();
    xvfb = await startXvfb();
    home = await makeHome();
    // The desktop's download folder, as the desktop's user-dirs file names it.
    downloads = join(home.dir, 'Downloads');
    mkdirSync(downloads);
    mkdirSync(join(home.dir, 'config'), { recursive: true });
    writeFileSync(join(home.dir, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    shell = await driveShell(home.env(xvfb.display));
    a = await openClient(browser, docs.url);
  });
  after(async () => {
    await a?.close();
    await browser?.close();
    await docs?.close();
    await shell?.stop();
    await xvfb?.stop();
    await home?.remove().catch(() => undefined);
  });

  test('3 MiB named "../../x/evil.sh" lands as Downloads/evil.sh, byte-identical, where its toast says', { timeout: 180_000 }, async () => {
    const d = shell.driver;
    await d.manage().setTimeouts({ script: 60_000 });
    await waitFor(async () => ((await text(d, 'my-key-prev')) ?? '').startsWith('{'), 'shell identity', 30_000);
    const addrB = (await text(d, 'my-key-prev'))!;
    // No relay here: sockets and requests fail at once, as with none running.
    await js(d, `window.WebSocket = function () { throw new Error('no relay in this test'); };
      window.fetch = () => Promise.reject(new TypeError('no relay in this test'));`);
    await js(d, TOASTS);
    await js(d, 'document.querySelector("#landing [data-open-app]").click()');

    await connectTo(a.page, addrB);
    const addrA = await copyAddress(a.page);
    await js(d, `document.getElementById('new-btn').click();
      const k = document.getElementById('peer-key'); k.value = arguments[0];
      k.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('conn-btn').click();`, addrA);
    await waitFor(() => js<boolean>(d, 'return !document.getElementById("chat-head").hidden'), 'shell in the chat', 20_000);

    const bytes = randomBytes(3 * 1048576 + 17);
    await a.page.evaluate((b64) => {
      const bin = atob(b64);
      const u = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
      const dt = new DataTransfer();
      dt.items.add(new File([u], '../../x/evil.sh', { type: 'application/x-sh' }));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, bytes.toString('base64'));
    await waitFor(async () => (await a.page.textContent('#au-seq')) === '#1/0', 'packet made', 30_000);
    const pkt = await packetOf(a.page, -1);

    await js(d, `document.getElementById('paste-btn').click();
      document.getElementById('paste-ta').value = arguments[0];
      document.getElementById('paste-read').click();`, pkt);
    await waitFor(async () => (await text(d, 'au-seq')) === '#0/1', 'shell read the packet', 60_000).catch(async (e) => {
      throw new Error(`${(e as Error).message}; paste error: ${await text(d, 'paste-err')}`);
    });

    // The bubbles are closed to scripts: click down the left side of the
    // message area until the one that saves is hit (system lines and the
    // area itself do nothing).
    const box = await js<{ x: number; y: number; h: number }>(d,
      'const r = document.getElementById("msgs-host").getBoundingClientRect(); return { x: r.left, y: r.top, h: r.height };');
    const saved = join(downloads, 'evil.sh');
    const clickAt = (y: number) =>
      d.actions().move({ x: Math.round(box.x + 60), y: Math.round(box.y + y), origin: Origin.VIEWPORT }).click().perform();
    let bubbleY = 20;
    for (; bubbleY < box.h && !existsSync(saved); bubbleY += 14) {
      await clickAt(bubbleY);
      await waitFor(() => existsSync(saved), 'download', 300).catch(() => undefined);
    }
    bubbleY -= 14;
    await waitFor(() => existsSync(saved) && sha(readFileSync(saved)) === sha(bytes), 'the whole file in Downloads', 30_000);
    const toasts = () => js<string[]>(d, 'return window.toasts');
    assert.equal(await nextToast(d, 0), `⬇ evil.sh opgeslagen in ${downloads}`);
    assert.deepEqual(await toasts(), [`⬇ evil.sh opgeslagen in ${downloads}`], 'one toast, once the file was there');
    assert.deepEqual(readdirSync(downloads).filter((n) => !n.startsWith('.')), ['evil.sh']);
    assert.equal(existsSync(join(home.dir, 'x')), false, 'nothing written beside the folder');
    assert.equal(existsSync(join(home.dir, 'evil.sh')), false);
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, 'files-webkit-received.png'), await d.takeScreenshot(), 'base64');

    // The same file again: the shell gives it a free name, and the toast that name.
    await clickAt(bubbleY);
    const again = await nextToast(d, 1);
    assert.equal(again, `⬇ evil (1).sh opgeslagen in ${downloads}`);
    assert.equal(sha(readFileSync(namedPath(again))), sha(bytes));
    writeFileSync(join(SHOTS, 'files-webkit-saved-again.png'), await d.takeScreenshot(), 'base64');

    // The export: its toast names the file that holds the conversation.
    await js(d, 'document.getElementById("export-btn").click()');
    const exported = await nextToast(d, 2);
    assert.match(exported, /^⬇ velocrin-.+-\d+\.json opgeslagen in /);
    assert.equal(namedPath(exported).startsWith(downloads + '/'), true, exported);
    const record = JSON.parse(readFileSync(namedPath(exported), 'utf8'));
    assert.deepEqual(record.msgs.map((m: { dir: string }) => m.dir).filter((dir: string) => dir !== 'sys'), ['recv']);

    // A download folder that is no folder: the save fails, and says so.
    renameSync(downloads, downloads + '.kept');
    writeFileSync(downloads, '');
    await clickAt(bubbleY);
    assert.equal(await nextToast(d, 3), `⚠️ Download mislukt: kan niet schrijven in ${downloads}`);
    rmSync(downloads);
    renameSync(downloads + '.kept', downloads);
  });
});
