// The QR panel and the QR reader in the engine we ship: the real velocrin
// shell (automation build) under a private X server, driven by WebKit's
// WebDriver. The code the panel draws, handed to the connect screen as a
// dropped picture, must come back as the exact address: this is where the
// reader's WebAssembly has to run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR, ROOT, SHELL_AUTOMATION_BIN } from '../support/paths.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, type Home } from '../shell/harness.ts';
import { QUIET, encodeQR, modulePx } from '../../client/ui/qr.ts';
import { whitePng } from '../support/png.ts';

const SHOTS = join(BUILD_DIR, 'screenshots');
const NO_RELAY = `window.WebSocket = function () { throw new Error('no relay in this test'); };`;

const text = (d: WebDriver, id: string) =>
  d.executeScript(`return document.getElementById(arguments[0]).textContent`, id) as Promise<string>;
const value = (d: WebDriver, id: string) =>
  d.executeScript(`return document.getElementById(arguments[0]).value`, id) as Promise<string>;

// The drawn code as a PNG file dropped on the address field.
const DROP_DRAWN_CODE = `
  const done = arguments[arguments.length - 1];
  document.querySelector('#qr-box canvas').toBlob((png) => {
    const dt = new DataTransfer();
    dt.items.add(new File([png], 'velocrin-adres.png', { type: 'image/png' }));
    document.getElementById('peer-key').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    done(png.size);
  }, 'image/png');`;

// A picture's bytes, given as base64, dropped on the address field.
const DROP_BYTES = `
  const bin = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  dt.items.add(new File([bin], 'bomb.png', { type: 'image/png' }));
  document.getElementById('peer-key').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));`;

describe('QR code in the shipped engine', { skip: !existsSync(SHELL_AUTOMATION_BIN) && 'no automation shell built' }, () => {
  let xvfb: Xvfb;
  let home: Home;
  let shell: ShellDriver;
  let d: WebDriver;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    xvfb = await startXvfb();
    home = await makeHome();
    shell = await driveShell(home.env(xvfb.display));
    d = shell.driver;
    await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'load');
    await d.executeScript(NO_RELAY);
    // The desktop app shows its landing once it knows there is no identity yet.
    await waitFor(async () => (await text(d, 'my-key-prev')).startsWith('{'), 'identity', 20_000);
    await d.findElement(By.css('#landing [data-open-app]')).click();
  });
  after(async () => {
    await shell?.stop();
    await xvfb?.stop();
    await home?.remove();
  });

  test('the drawn code reads back to the exact address', { timeout: 60_000 }, async () => {
    const address = await text(d, 'my-key-prev');
    await d.findElement(By.id('qr-btn')).click();
    await waitFor(() => d.findElement(By.id('qr-panel')).isDisplayed(), 'QR panel');
    writeFileSync(join(SHOTS, 'qr-panel-webkit.png'), await d.takeScreenshot(), 'base64');
    const side = (await d.executeScript(`const c = document.querySelector('#qr-box canvas'); return [c.width, c.getBoundingClientRect().width]`)) as number[];
    const n = encodeQR(address)!.modules.length;
    assert.deepEqual(side, [(n + 2 * QUIET) * modulePx(n), (n + 2 * QUIET) * modulePx(n)], 'drawn and shown unscaled');
    await d.findElement(By.id('qr-close')).click();

    await d.findElement(By.id('new-btn')).click();
    const size = (await d.executeAsyncScript(DROP_DRAWN_CODE)) as number;
    assert.ok(size > 0);
    await waitFor(async () => (await value(d, 'peer-key')) === address, 'address from the dropped code', 20_000);
    assert.equal(await d.findElement(By.id('conn-err')).isDisplayed(), false);
  });

  test('a picture announcing 900 million pixels is refused from its header', { timeout: 60_000 }, async () => {
    await d.findElement(By.id('nav-home')).click();
    await d.findElement(By.id('new-btn')).click();
    await d.executeScript(DROP_BYTES, whitePng(30000, 30000).toString('base64'));
    await waitFor(async () => (await text(d, 'conn-err')).startsWith('Deze afbeelding is te groot (max 16 megapixel)'), 'the refusal', 20_000);
    assert.equal(await value(d, 'peer-key'), '');
  });

  test('a picture of the code copied in another application comes in with Ctrl+V', { timeout: 60_000 }, async () => {
    const address = await text(d, 'my-key-prev');
    await d.findElement(By.id('qr-btn')).click();
    await waitFor(() => d.findElement(By.id('qr-panel')).isDisplayed(), 'QR panel');
    const png = (await d.executeScript(`return document.querySelector('#qr-box canvas').toDataURL('image/png')`)) as string;
    await d.findElement(By.id('qr-close')).click();
    const file = join(home.dir, 'adres.png');
    writeFileSync(file, Buffer.from(png.slice(png.indexOf(',') + 1), 'base64'));

    const owner = spawn('/usr/bin/python3', [join(ROOT, 'tests', 'support', 'clipboard-image.py'), file], {
      env: { ...process.env, DISPLAY: xvfb.display },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const gone = new Promise((r) => owner.once('exit', r));
    let ready = false;
    owner.stdout!.on('data', (b) => (ready ||= String(b).includes('ready')));
    try {
      await waitFor(() => ready, 'the picture on the clipboard');
      await d.findElement(By.id('new-btn')).click();
      await waitFor(async () => (await d.executeScript('return document.activeElement.id')) === 'peer-key', 'the address field focused');
      await d.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
      await waitFor(async () => (await value(d, 'peer-key')) === address, 'address from the pasted picture', 20_000);
      assert.equal(await d.findElement(By.id('conn-err')).isDisplayed(), false);
    } finally {
      owner.stdin!.end();
      await gone;
    }
  });
});
