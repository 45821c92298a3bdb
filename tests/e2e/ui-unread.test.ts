// New messages that arrive out of sight: the list row counts them until the
// conversation is shown in a focused window and tells the time of the last
// message; while the window is not focused the document tells the shell the
// sender's nick and the chat id (never the text), unless the app menu's
// switch is off, which is remembered. A clicked notification comes back
// from the shell as "open-chat" and opens that conversation. Two chromium clients
// talk through a real relay on loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import type { CDPSession, Page } from 'playwright-core';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { connectTo, copyAddress, send } from './ui-client.ts';
import { throughRelay } from './support/relay-route.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');

// Stands where the desktop shell puts its bridge; records the notices the
// document sends it, and speaks to the document through __shellSays.
const SHELL = `{
  const heard = {};
  window.__shellSays = (kind, text) => (heard[kind] || []).forEach((listener) => listener(text));
  Object.defineProperty(window, '__VELOCRIN__', {
    value: Object.freeze({
      core: { invoke: (name) => Promise.reject(new Error(name)) },
      send: async (kind, text) => {
        if (kind === 'key') return 'ab'.repeat(32);
        if (kind === 'notify') (window.__notified = window.__notified || []).push(text);
        return true;
      },
      listen: (kind, listener) => (heard[kind] = heard[kind] || []).push(listener),
    }),
  });
}`;

interface Row {
  unread: string | null;
  preview: string;
  time: string;
}

async function row(page: Page): Promise<Row> {
  const r = page.locator('#conv-list .conv-row').first();
  const badge = r.locator('.cr-unread');
  return {
    unread: (await badge.count()) ? await badge.textContent() : null,
    preview: (await r.locator('.cr-pv').textContent()) ?? '',
    time: (await r.locator('.cr-time').textContent()) ?? '',
  };
}

const notified = (page: Page) => page.evaluate(() => (window as unknown as { __notified?: string[] }).__notified ?? []);

describe('unread counts and notifications', { concurrency: false }, () => {
  let relay: RunningRelay;
  let a: Page;
  let b: Page;
  let other: Page; // takes the focus from a's window
  let cdpA: CDPSession;
  let nickB: string;
  const errors: string[] = [];

  const unfocusA = async () => {
    await other.bringToFront();
    await waitFor(async () => !(await a.evaluate(() => document.hasFocus())), 'a loses the focus');
  };
  const focusA = async () => {
    await a.bringToFront();
    await waitFor(() => a.evaluate(() => document.hasFocus()), 'a has the focus');
  };
  // b sends; a has it once its list row says so
  const fromB = async (text: string, want: string | null) => {
    await send(b, text);
    await waitFor(async () => (await row(a)).unread === want && (await row(a)).preview === '📥 Ontvangen', `a's row after "${text}"`, 20_000);
  };

  before(async () => {
    relay = await startRelay();
    const pages: Page[] = [];
    for (let i = 0; i < 2; i++) {
      const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.docs.url });
      await throughRelay(ctx, relay);
      if (i === 0) await ctx.addInitScript(SHELL);
      const page = await ctx.newPage();
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`${env.docs.url}/index.html#app`);
      pages.push(page);
    }
    [a, b] = pages;
    other = await a.context().newPage();
    // a's focus follows the real window focus, not the emulated one
    cdpA = await a.context().newCDPSession(a);
    await cdpA.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await focusA();
    const addrA = await copyAddress(a);
    const addrB = await copyAddress(b);
    nickB = JSON.parse(addrB).nick;
    await connectTo(a, addrB);
    await connectTo(b, addrA);
    await waitFor(async () => (await a.textContent('#rl-lbl')) === '🟢 Online' && (await b.textContent('#rl-lbl')) === '🟢 Online', 'both online', 30_000);
  });
  after(async () => {
    await relay?.stop();
  });

  test('a conversation not on screen counts what comes in until it is shown', { timeout: 60_000 }, async () => {
    await a.click('#nav-home');
    assert.deepEqual((await row(a)).unread, null);
    await fromB('een', '1');
    await fromB('twee', '2');
    const r = await row(a);
    assert.match(r.time, /^\d\d:\d\d$/);
    await a.locator('#conv-list').screenshot({ path: join(SHOTS, 'unread-count.png') });
    assert.deepEqual(await notified(a), [], 'a focused window is not notified');
    await a.click('#conv-list .conv-row');
    assert.equal((await row(a)).unread, null, 'shown: cleared');
    await fromB('drie', null);
    assert.equal((await row(a)).unread, null, 'on screen in a focused window: nothing to count');
  });

  test('in a window without focus the active one counts too, and the shell hears nick and chat only', { timeout: 60_000 }, async () => {
    await unfocusA();
    await fromB('geheime inhoud', '1');
    const calls = (await waitFor(async () => {
      const n = await notified(a);
      return n.length === 1 ? n : null;
    }, 'one notification'))!;
    const sent = JSON.parse(calls[0]);
    assert.deepEqual(Object.keys(sent), ['nick', 'chat']);
    assert.equal(sent.nick, nickB);
    assert.match(sent.chat, /^[0-9a-f]{16}$/);
    assert.equal(sent.chat.slice(0, 8) + '…', await a.textContent('#au-id'));
    assert.ok(!calls[0].includes('geheime'), 'no message text');
    await focusA();
    await waitFor(async () => (await row(a)).unread === null, 'focus back: cleared');
  });

  test('the menu switch stops the notifications, not the counts, and is remembered', { timeout: 60_000 }, async () => {
    await a.click('#menu-btn');
    await a.click('#notify-toggle');
    await a.click('#menu-btn');
    assert.equal(await a.textContent('#notify-toggle'), '🔕 Meldingen: uit');
    assert.equal(await a.getAttribute('#notify-toggle', 'aria-checked'), 'false');
    await a.click('#menu-btn');
    await unfocusA();
    await fromB('stil', '1');
    await a.waitForTimeout(300);
    assert.equal((await notified(a)).length, 1, 'no second notification');
    await focusA();
  });

  test('a clicked notification opens its conversation, also from the landing view', async () => {
    const chat = JSON.parse((await notified(a))[0]).chat as string;
    await a.click('#nav-home');
    await a.click('.tb-btn[data-act="closeApp"] >> visible=true');
    assert.equal(await a.locator('#app-ov').isVisible(), false);
    const open = (id: unknown) =>
      a.evaluate((d) => (window as unknown as { __shellSays(k: string, t: unknown): void }).__shellSays('open-chat', d), id);
    for (const bad of ['0000000000000000', '', 42]) await open(bad);
    assert.equal(await a.locator('#app-ov').isVisible(), false, 'an unknown chat opens nothing');
    // Only the shell opens a chat, not an event any script can send.
    await a.evaluate((d) => window.dispatchEvent(new CustomEvent('velocrin-open-chat', { detail: d })), chat);
    assert.equal(await a.locator('#app-ov').isVisible(), false, 'a window event opens nothing');
    await open(chat);
    await a.locator('#chat-head').waitFor();
    assert.equal(await a.textContent('#ch-nm'), nickB);

    await a.reload();
    await a.click('#menu-btn');
    assert.equal(await a.textContent('#notify-toggle'), '🔕 Meldingen: uit', 'remembered');
    assert.deepEqual(errors, []);
  });
});
