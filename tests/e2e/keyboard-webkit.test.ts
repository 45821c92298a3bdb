// The app by keyboard alone, in the engine we ship: the real shell
// (automation build) and two chromium peers through a real relay on
// loopback. The shell's user opens the app, connects to both peers, switches
// conversations, sends, saves a received file and closes the window with
// keys only (Tab, Shift+Tab, Enter, Ctrl+Enter, typing); the window's close
// button first asks in the app's own dialog. Screenshots of the focus and of
// the dialog go to build/screenshots.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { sendDeleteWindow, visibleWindows } from '../support/xvfb.ts';
import { SLOW, WINDOW_CLASS, shellOnBus, useRelay, type ShellOnBus } from '../shell/harness.ts';
import { bubbles, connectTo } from './ui-client.ts';
import { peerThroughRelay } from './support/relay-route.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');
const CLOSE_QUESTION = 'Sluiten beëindigt 2 gesprek(ken). Berichten worden niet bewaard.';

describe('the app by keyboard alone in the shell', { concurrency: false }, () => {
  let relay: RunningRelay;
  let on: ShellOnBus;
  let d: WebDriver;
  const peers: { page: Page; address: string; nick: string }[] = [];

  const js = <T>(code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const keys = (...k: string[]) => d.actions().sendKeys(...k).perform();
  const shot = async (name: string) => {
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, name), await d.takeScreenshot(), 'base64');
  };
  // Presses Tab until the focused element passes `test` (a function body
  // over `e`, the focused element); fails when it is not reachable.
  const tabTo = async (what: string, test: string, ...args: unknown[]) => {
    for (let i = 0; i < 80; i++) {
      if (await js<boolean>(`const e = document.activeElement; return !!(${test});`, ...args)) return;
      await keys(Key.TAB);
    }
    throw new Error(`${what}: not reachable with Tab`);
  };
  const focusedId = () => js<string>('return document.activeElement ? document.activeElement.id : ""');

  before(async () => {
    relay = await startRelay();
    on = await shellOnBus(useRelay(relay.wsUrl));
    d = on.shell.driver;
    for (let i = 0; i < 2; i++) {
      const { page, address } = await peerThroughRelay(env.browser, env.docs.url, relay);
      peers.push({ page, address, nick: JSON.parse(address).nick });
    }
  });
  after(async () => {
    for (const p of peers) await p.page.context().close();
    await on?.stop();
    await relay?.stop();
  });

  test('open, connect twice, switch, send, save a file and close, with keys only', { timeout: 240_000 }, async () => {
    await waitFor(async () => ((await js<string>("return document.getElementById('my-key-prev').textContent")) ?? '').startsWith('{'), 'the shell identity', SLOW);
    const own = await js<string>("return document.getElementById('my-key-prev').textContent");

    await tabTo('the landing view button that opens the app', "e.matches('#landing [data-open-app]')");
    await keys(Key.ENTER);
    await waitFor(() => js<boolean>("return !document.getElementById('app-ov').hidden"), 'the app open');

    for (const p of peers) {
      await tabTo('"+"', "e.id === 'new-btn'");
      await keys(Key.ENTER);
      await waitFor(async () => (await focusedId()) === 'peer-key', 'the focus in the address field');
      await d.switchTo().activeElement().sendKeys(p.address);
      await waitFor(async () => (await js<string>("return document.getElementById('peer-name').value")) === p.nick, 'the nick filled in');
      await d.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await waitFor(async () => {
        const err = await js<string>("return document.getElementById('conn-err').textContent");
        if (err) throw new Error(`connect failed: ${err}`);
        return (await js<string>("return document.getElementById('ch-nm').textContent")) === p.nick;
      }, `the chat with ${p.nick}`, SLOW);
      assert.equal(await focusedId(), 'msg-inp', 'after connecting the keys go to the message field');
      await connectTo(p.page, own);
    }
    await waitFor(async () => (await js<string>("return document.getElementById('rl-lbl').textContent")) === '🟢 Online', 'the shell online', SLOW);

    // back to the first conversation by its list row
    const [first] = peers;
    await tabTo(`the row of ${first.nick}`, "e.classList.contains('cr-open') && e.closest('.conv-row').querySelector('.cr-nm').textContent === arguments[0]", first.nick);
    await shot('keyboard-webkit-row-focus.png');
    await keys(Key.ENTER);
    assert.equal(await js<string>("return document.getElementById('ch-nm').textContent"), first.nick);
    assert.equal(await js<string>("return document.querySelector('#conv-list .conv-row.active .cr-nm').textContent"), first.nick);

    // send with Enter; the peer reads it
    await tabTo('the message field', "e.id === 'msg-inp'");
    await keys('Hallo met alleen toetsen', Key.ENTER);
    await waitFor(async () => (await bubbles(first.page)).some((b) => b.kind === 'recv' && b.text === 'Hallo met alleen toetsen'), 'the message at the peer', SLOW);
    assert.equal(await focusedId(), 'msg-inp');

    // a file from the peer, saved from its tile: the last thing in the
    // message area, just before the input row's two buttons
    await first.page.setInputFiles('#file-inp', [{ name: 'toetsen.txt', mimeType: 'text/plain', buffer: Buffer.from('opgeslagen met Enter') }]);
    await waitFor(async () => (await js<string>("return document.getElementById('au-seq').textContent")).endsWith('/1'), 'the file in the shell', SLOW);
    await waitFor(async () => {
      const found = execFileSync('find', [on.home.dir, '-name', 'toetsen*.txt'], { encoding: 'utf8' }).trim();
      if (found) return true;
      await js("document.getElementById('msg-inp').focus()");
      await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB, Key.TAB, Key.TAB).keyUp(Key.SHIFT).perform();
      await keys(Key.ENTER);
      return false;
    }, 'the received file saved', SLOW);

    // the close button: the app's own question first; Annuleer keeps the window
    await sendDeleteWindow(on.xvfb.display, on.win);
    await waitFor(async () => (await js<string | null>("return document.getElementById('confirm-text')?.textContent ?? null")) === CLOSE_QUESTION, 'the close question', SLOW);
    await shot('keyboard-webkit-close-dialog.png');
    assert.equal(await js<string>("return document.activeElement.textContent"), 'OK');
    await keys(Key.TAB);
    assert.equal(await js<string>("return document.activeElement.textContent"), 'Annuleer');
    await keys(Key.ENTER);
    await waitFor(() => js<boolean>("return document.getElementById('confirm-modal') === null"), 'the question gone');
    assert.equal((await visibleWindows(on.xvfb.display, WINDOW_CLASS)).length, 1, 'the window stays');
    assert.equal(await js<number>("return document.querySelectorAll('#conv-list .conv-row').length"), 2);

    // asked again, Enter is OK: the window closes and the shell ends
    await sendDeleteWindow(on.xvfb.display, on.win);
    await waitFor(async () => (await js<string | null>("return document.getElementById('confirm-text')?.textContent ?? null")) === CLOSE_QUESTION, 'the close question again', SLOW);
    // the window may be gone before the driver has answered the key press
    await keys(Key.ENTER).catch((e: Error) => {
      if (e.name !== 'NoSuchWindowError') throw e;
    });
    await waitFor(async () => (await visibleWindows(on.xvfb.display, WINDOW_CLASS)).length === 0, 'the window closed', SLOW);
    await waitFor(() => on.shell.shellPids().length === 0, 'the shell ended', SLOW);
  });
});
