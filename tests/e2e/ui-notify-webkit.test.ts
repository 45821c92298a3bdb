// New messages in the engine we ship, from peer to desktop: the real shell
// (automation build) and two chromium clients talk through a real relay on
// loopback; the shell runs on a private session bus with a stand-in for the
// desktop's notification server. While the shell's window is not focused a
// message marks the window and puts the sender's nick and "Nieuw bericht" on
// the bus, never the text; the notification's default action, invoked on the
// bus the way a desktop does, brings the window back on that conversation;
// with the app menu's switch off nothing goes to the bus. One peer's address
// names it with control characters and more than a title holds.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { By, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { SLOW, shellOnBus, useRelay, xdotool, type ShellOnBus } from '../shell/harness.ts';
import { connectTo, send } from './ui-client.ts';
import { peerThroughRelay } from './support/relay-route.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');

interface Row {
  name: string;
  unread: string | null;
  preview: string;
}

describe('notifications from the shell for messages through the relay', { concurrency: false }, () => {
  let relay: RunningRelay;
  let on: ShellOnBus;
  let d: WebDriver;
  // name: the shell's name for the peer; title: what its notification says
  const peers: { page: Page; address: string; name: string; title: string }[] = [];

  const js = <T>(code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const rows = () =>
    js<Row[]>(`return [...document.querySelectorAll('#conv-list .conv-row')].map((r) => ({
      name: r.querySelector('.cr-nm').textContent,
      unread: r.querySelector('.cr-unread')?.textContent ?? null,
      preview: r.querySelector('.cr-pv').textContent }));`);
  const rowOf = async (name: string) => (await rows()).find((r) => r.name === name);
  const shellFocused = () => js<boolean>('return document.hasFocus()');
  const unfocus = async () => {
    await on.other.focus();
    await waitFor(async () => !(await shellFocused()), 'the shell without the focus', SLOW);
  };
  // A bridge round trip: what the document asked the shell before this has
  // been done by the time it returns.
  const bridgeDrained = () =>
    d.executeAsyncScript(`const done = arguments[0];
      __VELOCRIN__.core.invoke('get_relay_config').then(() => done(), () => done());`);
  // `from` sends; the shell has it once its list row counts `unread`.
  const arrives = async (from: (typeof peers)[number], text: string, unread: string | null) => {
    await send(from.page, text);
    await waitFor(async () => {
      const r = await rowOf(from.name);
      return r?.preview === '📥 Ontvangen' && r.unread === unread;
    }, `"${text}" in the shell's row of ${from.title}`, SLOW);
  };
  const clickInShell = (id: string) => js(`document.getElementById(arguments[0]).click()`, id);

  before(async () => {
    relay = await startRelay();
    on = await shellOnBus(useRelay(relay.wsUrl));
    d = on.shell.driver;

    for (let i = 0; i < 2; i++) {
      const peer = await peerThroughRelay(env.browser, env.docs.url, relay);
      const page = peer.page;
      const address = JSON.parse(peer.address);
      if (i === 1) address.nick = '\u0007Collega\u0000 Jan ' + 'ë'.repeat(70);
      peers.push({
        page,
        address: JSON.stringify(address),
        name: address.nick,
        title: i === 1 ? 'Collega Jan ' + 'ë'.repeat(52) : address.nick,
      });
    }

    await waitFor(async () => ((await js<string>("return document.getElementById('my-key-prev').textContent")) ?? '').startsWith('{'), 'the shell identity', SLOW);
    const addr = await js<string>("return document.getElementById('my-key-prev').textContent");
    await js('document.querySelector("#landing [data-open-app]").click()');
    for (const p of peers) {
      await js(`document.getElementById('new-btn').click();
        const k = document.getElementById('peer-key'); k.value = arguments[0];
        k.dispatchEvent(new Event('input', { bubbles: true }));
        document.getElementById('conn-btn').click();`, p.address);
      await waitFor(async () => (await rowOf(p.name)) !== undefined, `the shell's conversation with ${p.title}`, SLOW);
      await connectTo(p.page, addr);
    }
    await waitFor(async () => (await js<string>("return document.getElementById('rl-lbl').textContent")) === '🟢 Online', 'the shell online', SLOW);
    for (const p of peers) await waitFor(async () => (await p.page.textContent('#rl-lbl')) === '🟢 Online', 'peer online', SLOW);
  });
  after(async () => {
    for (const p of peers) await p.page.context().close();
    await on?.stop();
    await relay?.stop();
  });

  test('unfocused: the window is marked and the bus carries the nick and "Nieuw bericht", never the text', { timeout: 120_000 }, async () => {
    const [b, c] = peers;
    // b's conversation on screen in the focused window: nothing to tell.
    await js(`[...document.querySelectorAll('#conv-list .conv-row')]
      .find((r) => r.querySelector('.cr-nm').textContent === arguments[0]).click()`, b.name);
    assert.equal(await js<string>("return document.getElementById('ch-nm').textContent"), b.name);
    await xdotool(on.xvfb.display, 'windowfocus', String(on.win));
    await waitFor(shellFocused, 'the shell focused', SLOW);
    await arrives(b, 'gezien terwijl het venster de focus had', null);

    await unfocus();
    await arrives(c, 'geheime inhoud voor c', '1');
    await arrives(b, 'geheime inhoud voor b', '1');
    await waitFor(() => on.listener.calls.length === 2, 'two notifications', SLOW);
    // The bus keeps the order of calls: a call for the first message would
    // have come before these.
    assert.deepEqual(
      on.listener.calls.map(({ app, summary, body, actions }) => ({ app, summary, body, actions })),
      [
        { app: 'VELOCRIN', summary: c.title, body: 'Nieuw bericht', actions: ['default', ''] },
        { app: 'VELOCRIN', summary: b.title, body: 'Nieuw bericht', actions: ['default', ''] },
      ],
    );
    for (const n of on.listener.calls) assert.doesNotMatch(n.call, /geheime|inhoud|gezien/, n.call);
    assert.equal(await on.urgent(), true, 'no urgency hint');

    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, 'notify-webkit-unread.png'), await (await d.findElement(By.id('conv-list'))).takeScreenshot(), 'base64');
  });

  test("the notification's default action brings the window to the front on that conversation", async () => {
    const [b, c] = peers;
    // c's notice, the older one, with the app closed to the landing view
    // and b's conversation the active one.
    await js(`document.querySelector('.tb-btn[data-act="closeApp"]').click()`);
    assert.equal(await js<boolean>("return document.getElementById('app-ov').hidden"), true);
    on.listener.click(on.listener.calls[0].id);
    await waitFor(async () => (await xdotool(on.xvfb.display, 'getwindowfocus')) === String(on.win), 'the window in front', SLOW);
    await waitFor(async () => (await js<string>("return document.getElementById('ch-nm').textContent")) === c.name, `${c.title}'s conversation open`, SLOW);
    assert.equal(await js<boolean>("return document.getElementById('app-ov').hidden"), false, 'the app open');
    await waitFor(async () => !(await on.urgent()), 'the urgency hint cleared', SLOW);
    // The clicked one the desktop closes itself; the shell takes back the other.
    await waitFor(() => on.listener.closed.includes(on.listener.calls[1].id), "b's notice withdrawn", SLOW);
    assert.equal((await rowOf(c.name))?.unread, null, 'shown: nothing unread');
    assert.equal((await rowOf(b.name))?.unread, '1', 'the other conversation keeps its count');
  });

  test('with the switch in the app menu off nothing goes to the bus', { timeout: 120_000 }, async () => {
    const [b, c] = peers;
    await clickInShell('menu-btn');
    await clickInShell('notify-toggle');
    assert.equal(await js<string>("return document.getElementById('notify-toggle').textContent"), '🔕 Meldingen: uit');
    const before = on.listener.calls.length;
    await unfocus();
    await arrives(b, 'stil bericht', '2');
    await bridgeDrained();
    assert.equal(await on.urgent(), false, 'marked with the switch off');

    // Back on: the next message is the only call since the switch went off.
    await clickInShell('notify-toggle');
    assert.equal(await js<string>("return document.getElementById('notify-toggle').textContent"), '🔔 Meldingen: aan');
    // A chat gets one notice a second at most: past c's last one first.
    await new Promise((r) => setTimeout(r, 1100));
    await arrives(c, 'weer gemeld', '1');
    await waitFor(() => on.listener.calls.length > before, 'the notification after the switch is on again', SLOW);
    await bridgeDrained();
    assert.deepEqual(on.listener.calls.slice(before).map((n) => n.summary), [c.title]);
  });

  test('a connection request while unfocused: the window is marked and the bus says "Verbindingsverzoek" under the nick', { timeout: 120_000 }, async () => {
    const addr = await js<string>("return document.getElementById('my-key-prev').textContent");
    const d3 = await peerThroughRelay(env.browser, env.docs.url, relay);
    try {
      const nick = JSON.parse(d3.address).nick as string;
      await waitFor(async () => (await d3.page.textContent('#rl-lbl')) === '🟢 Online', 'the third peer online', SLOW);
      // the window was marked by the messages before: clear it first
      await xdotool(on.xvfb.display, 'windowfocus', String(on.win));
      await waitFor(async () => !(await on.urgent()), 'the mark cleared', SLOW);
      await unfocus();
      const before = on.listener.calls.length;
      await connectTo(d3.page, addr);
      await waitFor(() => js<boolean>("return document.getElementById('req-card') !== null"), 'the request card in the shell', SLOW);
      await waitFor(() => on.listener.calls.length > before, 'the request on the bus', SLOW);
      const n = on.listener.calls[before];
      assert.deepEqual({ summary: n.summary, body: n.body, actions: n.actions }, { summary: nick, body: 'Verbindingsverzoek', actions: ['default', ''] });
      assert.doesNotMatch(n.call, /ecdh|mlkem/, 'the address stays off the bus');
      assert.equal(await on.urgent(), true, 'no urgency hint');
    } finally {
      await d3.page.context().close();
    }
  });
});
