// The copy-and-paste conversation in the engine we ship: two real velocrin
// shells (automation build) under one private X server, driven by WebKit's
// WebDriver. Addresses and packets travel the way a user moves them: the
// copy buttons put them on the display's clipboard, Ctrl+V pastes them in the
// other window. The relay is kept out (its socket constructor fails), so
// nothing arrives any other way.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { SHELL_AUTOMATION_BIN } from '../support/paths.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, type Home } from '../shell/harness.ts';

const NO_RELAY = `window.WebSocket = function () { throw new Error('no relay in this test'); };`;

async function text(d: WebDriver, id: string): Promise<string> {
  return (await d.executeScript(`return document.getElementById(arguments[0]).textContent`, id)) as string;
}

async function visible(d: WebDriver, id: string): Promise<boolean> {
  return (await d.findElement(By.id(id))).isDisplayed();
}

// Copies the last sent packet with the keyboard: from the message field,
// backwards into the closed message area to its last packet line, open it,
// then forward to its copy button.
async function copyLastPacket(d: WebDriver): Promise<void> {
  const inp = await d.findElement(By.id('msg-inp'));
  await inp.click();
  const back = d.actions().keyDown(Key.SHIFT);
  for (let i = 0; i < 3; i++) back.sendKeys(Key.TAB);
  await back.keyUp(Key.SHIFT).perform();
  await d.actions().sendKeys(Key.ENTER).perform();
  await d.actions().sendKeys(Key.TAB).sendKeys(Key.ENTER).perform();
}

async function pasteIntoMessageField(d: WebDriver): Promise<void> {
  const inp = await d.findElement(By.id('msg-inp'));
  await inp.click();
  await d.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
}

describe('copy and paste between two shells', { skip: !existsSync(SHELL_AUTOMATION_BIN) && 'no automation shell built' }, () => {
  let xvfb: Xvfb;
  const homes: Home[] = [];
  const shells: ShellDriver[] = [];
  let a: WebDriver;
  let b: WebDriver;

  before(async () => {
    xvfb = await startXvfb();
    for (let i = 0; i < 2; i++) {
      homes.push(await makeHome());
      shells.push(await driveShell(homes[i]!.env(xvfb.display)));
    }
    [a, b] = shells.map((s) => s.driver);
    for (const d of [a, b]) {
      await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'load');
      await d.executeScript(NO_RELAY);
      // The desktop app shows its landing once it knows there is no identity yet.
      await waitFor(async () => (await text(d, 'my-key-prev')).startsWith('{'), 'identity', 20_000);
      await d.findElement(By.css('#landing [data-open-app]')).click();
      await waitFor(() => visible(d, 'app-ov'), 'app overlay');
    }
  });
  after(async () => {
    for (const s of shells) await s.stop();
    await xvfb?.stop();
    for (const h of homes) await h.remove();
  });

  test('connect, send and read both ways', async () => {
    // A's address to B and B's to A, by copy button and Ctrl+V
    for (const [from, to] of [[a, b], [b, a]] as const) {
      await from.findElement(By.id('copy-key-btn')).click();
      await to.findElement(By.id('new-btn')).click();
      const key = await to.findElement(By.id('peer-key'));
      await key.click();
      await to.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
      await waitFor(async () => (await key.getAttribute('value')) === (await text(from, 'my-key-prev')), 'address pasted');
      await to.findElement(By.id('conn-btn')).click();
      await waitFor(() => visible(to, 'chat-head'), 'chat screen');
      assert.equal(await text(to, 'ch-nm'), await text(from, 'my-nick'));
    }
    assert.equal(await text(a, 'au-id'), await text(b, 'au-id'));

    const round = async (from: WebDriver, to: WebDriver, msg: string, sent: string, got: string) => {
      await from.findElement(By.id('msg-inp')).sendKeys(msg, Key.ENTER);
      await waitFor(async () => (await text(from, 'au-seq')) === sent, `${msg}: sent`);
      await copyLastPacket(from);
      await pasteIntoMessageField(to);
      await waitFor(async () => (await text(to, 'au-seq')) === got, `${msg}: read`);
      assert.equal(await text(to, 'paste-err'), '');
      assert.equal(await visible(to, 'paste-ov'), false);
      assert.equal(await to.executeScript(`return document.querySelector('#conv-list .cr-pv').textContent`), '📥 Ontvangen');
    };
    await round(a, b, 'Hallo uit venster A', '#1/0', '#0/1');
    await round(b, a, 'En terug uit venster B', '#1/1', '#1/1');
    // the bubbles are not reachable from page scripts here either
    assert.equal(await a.executeScript(`return document.getElementById('msgs-host').shadowRoot`), null);
  });
});
