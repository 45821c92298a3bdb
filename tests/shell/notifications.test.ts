// New messages while the window is not focused: the urgency hint and one
// desktop notification with the nick and "Nieuw bericht", seen on a private
// session bus; nothing while the window has the focus; a click brings the
// window back and opens the chat.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../support/net.ts';
import type { ShellDriver } from '../support/webdriver.ts';
import type { Xvfb } from '../support/xvfb.ts';
import { FORGE_SHELL_MESSAGE, inPage, SLOW, shellOnBus, xdotool, type ShellOnBus } from './harness.ts';

describe('notifications of the shell', () => {
  let on: ShellOnBus;
  let xvfb: Xvfb;
  let listener: ShellOnBus['listener'];
  let shell: ShellDriver;
  let win = 0;
  let other: ShellOnBus['other'];

  const notify = (text: string) => inPage(shell.driver, "return await __VELOCRIN__.send('notify', a);", text);
  const urgent = () => on.urgent();
  // The shell learns of a focus change a moment after X made it; until
  // then a notice finds the window still focused and sends nothing.
  const notifyOnceUnfocused = async (notice: object) => {
    await other.focus();
    const r = await waitFor(async () => {
      const r = await notify(JSON.stringify(notice));
      return !r.ok || r.value === true ? r : null;
    }, 'a notice to an unfocused window', SLOW);
    assert.deepEqual(r, { ok: true, value: true });
  };

  before(async () => {
    on = await shellOnBus();
    ({ xvfb, listener, shell, win, other } = on);
    await inPage(
      shell.driver,
      `window.openedChats = [];
       __VELOCRIN__.listen('open-chat', (chat) => openedChats.push(chat));`,
    );
  });
  after(async () => {
    await on?.stop();
  });

  it('notifies with the nick and "Nieuw bericht" only while the window is not focused', async () => {
    await notifyOnceUnfocused({ nick: 'Blauwe Vos', chat: '0123456789abcdef' });
    await waitFor(() => listener.calls.length === 1, 'the first notification', SLOW);
    assert.equal(await urgent(), true, 'no urgency hint on the unfocused window');

    // Focused: the hint and the notice go, and a message tells nobody.
    await xdotool(xvfb.display, 'windowfocus', String(win));
    await waitFor(async () => !(await urgent()), 'the urgency hint cleared', SLOW);
    await waitFor(() => listener.closed.includes(listener.calls[0].id), 'the notice withdrawn', SLOW);
    assert.deepEqual(await notify(JSON.stringify({ nick: 'Groene Uil', chat: 'fedcba9876543210' })), { ok: true, value: false });
    assert.equal(await urgent(), false);

    // Calls on the bus keep their order: once this one is seen, the focused
    // one above would have been too.
    await notifyOnceUnfocused({ nick: 'Rode Kat', chat: '00000000000000aa' });
    await waitFor(() => listener.calls.length === 2, 'the second notification', SLOW);
    assert.deepEqual(
      listener.calls.map(({ app, summary, body, actions }) => ({ app, summary, body, actions })),
      [
        { app: 'VELOCRIN', summary: 'Blauwe Vos', body: 'Nieuw bericht', actions: ['default', ''] },
        { app: 'VELOCRIN', summary: 'Rode Kat', body: 'Nieuw bericht', actions: ['default', ''] },
      ],
    );
  });

  it('brings the window back and opens the chat when the notification is clicked', async () => {
    // The page's own scripts cannot pose as the shell: only the click's
    // chat arrives.
    const forged = await inPage(shell.driver, FORGE_SHELL_MESSAGE, 'open-chat', '00000000000000ff');
    assert.equal(forged.ok, true, JSON.stringify(forged));
    // The window is not focused since the last notice above.
    listener.click(listener.calls.at(-1)!.id);
    await waitFor(async () => (await xdotool(xvfb.display, 'getwindowfocus')) === String(win), 'the window in front', SLOW);
    await waitFor(
      async () => JSON.stringify(await shell.driver.executeScript('return openedChats')) === '["00000000000000aa"]',
      'the chat opened in the page',
      SLOW,
    );
  });

  it('titles show no markup or invisible characters; a request says "Verbindingsverzoek" and opens no chat', async () => {
    const cases: [object, string, string][] = [
      [{ nick: '\u202eJan\u202c', chat: '00000000000000b1' }, 'Jan', 'Nieuw bericht'],
      [{ nick: 'Ja\u200bn\u200d\ufeff\u2028x', chat: '00000000000000b2' }, 'Janx', 'Nieuw bericht'],
      [{ nick: '<b>Vos</b> & co', chat: '00000000000000b3' }, '‹b›Vos‹/b› ＆ co', 'Nieuw bericht'],
      [{ nick: 'Groene\u00a0Uil', kind: 'request' }, 'Groene Uil', 'Verbindingsverzoek'],
    ];
    const from = listener.calls.length;
    for (const [notice] of cases) await notifyOnceUnfocused(notice);
    await waitFor(() => listener.calls.length === from + cases.length, 'a notification for each', SLOW);
    assert.deepEqual(
      listener.calls.slice(from).map(({ summary, body }) => [summary, body]),
      cases.map(([, summary, body]) => [summary, body]),
    );
    // a click on the request's notice brings the window back, with no chat to open
    assert.deepEqual(listener.calls.at(-1)!.actions, ['default', '']);
    const opened = JSON.stringify(await shell.driver.executeScript('return openedChats'));
    listener.click(listener.calls.at(-1)!.id);
    await waitFor(async () => (await xdotool(xvfb.display, 'getwindowfocus')) === String(win), 'the window in front', SLOW);
    assert.equal(JSON.stringify(await shell.driver.executeScript('return openedChats')), opened);
  });

  it('sends at most one notice a second per chat, however many messages come', async () => {
    await notifyOnceUnfocused({ nick: 'Vooraf', chat: '00000000000000c0' });
    const from = listener.calls.length;
    // 40 messages of one chat as fast as the bridge takes them, and one of
    // another chat after them, whose notice marks the end on the bus.
    const r = await inPage(
      shell.driver,
      `const t0 = performance.now();
       for (let i = 0; i < 40; i++) await __VELOCRIN__.send('notify', JSON.stringify({ nick: 'Vloed', chat: '00000000000000c1' }));
       const ms = performance.now() - t0;
       await __VELOCRIN__.send('notify', JSON.stringify({ nick: 'Ander', chat: '00000000000000c2' }));
       return ms;`,
    );
    assert.equal(r.ok, true, JSON.stringify(r));
    await waitFor(() => listener.calls.some((c) => c.summary === 'Ander'), "the other chat's notice", SLOW);
    const flood = listener.calls.slice(from).filter((c) => c.summary === 'Vloed').length;
    const seconds = (r as { value: number }).value / 1000;
    assert.ok(flood >= 1 && flood <= Math.floor(seconds) + 1, `${flood} notices for 40 messages in ${seconds.toFixed(2)} s`);
  });

  it('refuses notices that are not a nick and a chat id, and sends nothing for them', async () => {
    await other.focus();
    const before = listener.calls.length;
    const cases: [string, string][] = [
      ['not json', 'notify expects the JSON text of an object {"nick", "chat"}'],
      [JSON.stringify({ nick: 'Vos', chat: 'abc' }), 'notify: chat must be a chat id of 16 lower-case hex digits'],
      [JSON.stringify({ nick: 'a\u0007b', chat: '0123456789abcdef' }), 'notify: nick must be a text of 1 to 64 characters without control characters'],
      [JSON.stringify({ chat: '0123456789abcdef', text: 'geheim bericht' }), 'notify: nick must be a text of 1 to 64 characters without control characters'],
    ];
    for (const [text, message] of cases) assert.deepEqual(await notify(text), { ok: false, message, isError: true }, text);
    assert.equal(listener.calls.length, before);
  });
});
