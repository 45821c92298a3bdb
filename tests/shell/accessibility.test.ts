// The shipped shell as a screen reader sees it, over AT-SPI: the real shell
// (automation build) on a private X server and session bus with the
// desktop's accessibility bus started by the test, read by AT-SPI's own
// client library. The app screen with a conversation: Dutch names for the
// icon-only buttons, the conversation row as a button, the timeline as a
// log. The feed window, opened from the app, names and polls the relay the
// app was started with, not the build's.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { ROOT, SHELL_AUTOMATION_BIN } from '../support/paths.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, SLOW, startSessionBus, useRelay, type Home } from './harness.ts';

const LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
const PYTHON = '/usr/bin/python3';
const DUMP = join(ROOT, 'tests', 'support', 'atspi-tree.py');

interface Accessible {
  role: string;
  name: string;
  states: string[];
  text: string;
}

function canRead(): string | false {
  if (!existsSync(SHELL_AUTOMATION_BIN)) return 'no automation shell built';
  if (!existsSync(LAUNCHER)) return 'no AT-SPI bus launcher on this machine';
  return false;
}

describe('the shell over AT-SPI', { skip: canRead(), concurrency: false }, () => {
  let relay: RunningRelay;
  let xvfb: Xvfb;
  let home: Home;
  let bus: Awaited<ReturnType<typeof startSessionBus>>;
  let launcher: ChildProcess;
  let shell: ShellDriver;
  let d: WebDriver;
  let env: NodeJS.ProcessEnv;

  const tree = () =>
    new Promise<Accessible[]>((resolve, reject) =>
      execFile(PYTHON, [DUMP, 'velocrin'], { env, timeout: 30_000, maxBuffer: 64 << 20 }, (err, out, errOut) =>
        err ? reject(new Error(`${err.message}\n${errOut}`)) : resolve(out.split('\n').filter(Boolean).map((l) => JSON.parse(l))),
      ),
    );
  const js = <T>(code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;

  before(async () => {
    relay = await startRelay();
    xvfb = await startXvfb();
    home = await makeHome();
    useRelay(relay.wsUrl)(home);
    bus = await startSessionBus(home.dir);
    env = { ...home.env(xvfb.display), DBUS_SESSION_BUS_ADDRESS: bus.address };
    launcher = spawn(LAUNCHER, ['--launch-immediately'], { env, stdio: 'ignore' });
    shell = await driveShell(env);
    d = shell.driver;
    await waitFor(async () => (await js<string>('return document.readyState')) === 'complete', 'load', SLOW);
    // The desktop app shows its landing once it knows there is no identity yet.
    await waitFor(async () => ((await js<string>("return document.getElementById('my-key-prev').textContent")) ?? '').startsWith('{'), 'identity', SLOW);
    await d.findElement(By.css('#landing [data-open-app]')).click();
    // a conversation with our own address, so the chat screen shows
    const own = await js<string>("return document.getElementById('my-key-prev').textContent");
    await d.findElement(By.id('new-btn')).click();
    await js(`const k = document.getElementById('peer-key'); k.value = arguments[0];
      k.dispatchEvent(new Event('input', { bubbles: true }));`, own);
    await d.findElement(By.id('conn-btn')).click();
    await waitFor(() => js<boolean>("return !document.getElementById('chat-head').hidden"), 'the chat screen', SLOW);
    await d.findElement(By.id('msg-inp')).sendKeys('voor de schermlezer', Key.ENTER);
  });
  after(async () => {
    await shell?.stop();
    if (launcher && launcher.exitCode === null) launcher.kill('SIGTERM');
    await bus?.stop();
    await xvfb?.stop();
    await home?.remove();
    await relay?.stop();
  });

  test('icon-only buttons have Dutch names, the row is a button, the timeline a log', { timeout: 120_000 }, async () => {
    const nick = await js<string>("return document.getElementById('my-nick').textContent");
    const all = await waitFor(async () => {
      const t = await tree();
      return t.some((a) => a.role === 'push button' && a.name === 'Versturen') ? t : null;
    }, 'the app screen on the accessibility bus', SLOW);
    const buttons = all!.filter((a) => a.role === 'push button').map((a) => a.name);
    for (const want of ['Bestand versturen', 'Pakket plakken en lezen', 'Versturen', 'Nieuw gesprek', 'Verifieer', 'Auto-wis', 'Sluit']) {
      assert.ok(buttons.includes(want), `no push button "${want}" in ${JSON.stringify(buttons)}`);
    }
    assert.ok(buttons.some((n) => n.startsWith(nick)), `no button for the conversation with ${nick}`);
    assert.ok(buttons.includes(`Gesprek met ${nick} verwijderen`));
    const log = all!.filter((a) => a.role === 'log');
    assert.deepEqual(log.map((a) => a.name), ['Berichten']);
    // the message: an article named by sender and time, holding the text
    const at = all!.findIndex((a) => a.text === 'voor de schermlezer');
    assert.ok(at > 0, 'the message is not on the bus');
    const article = all!.slice(0, at).filter((a) => a.role === 'article').at(-1);
    assert.match(article?.name ?? '', /^Jij om \d\d:\d\d$/, JSON.stringify(all!.slice(at - 4, at + 1)));
  });

  test('the feed window names and polls the relay the app was started with', { timeout: 120_000 }, async () => {
    await d.findElement(By.id('feed-link')).click();
    const host = new URL(relay.httpUrl).host;
    // the relay note names the host the page derives its polling from
    await waitFor(async () => {
      const t = await tree();
      const at = t.findIndex((a) => a.role === 'frame' && a.name === 'VELOCRIN Relay Feed — Live');
      if (at < 0) return false;
      const lines = t.slice(at).flatMap((a) => a.text.split('\n'));
      // its host in the relay note, and this relay's one packet in the ledger
      return lines.includes(host) && lines.includes('#001');
    }, `the feed window on ${host}`, SLOW);
  });
});
