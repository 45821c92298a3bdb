// The marks and the chat header in the engine we ship: the real shell
// (automation build, pointed at a relay of this test's own) and a chromium
// peer through that relay. The shell's timeline is closed to scripts: its
// bubbles are looked at in the screenshots this test leaves (read, kept for
// a peer that is away, held while the relay is gone); the header, outside
// the closed area, is read as text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR } from '../support/paths.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { makeHome, SLOW, type Home } from '../shell/harness.ts';
import { bubbles, connectTo, copyAddress } from './ui-client.ts';
import { throughRelay } from './support/relay-route.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');
const ON = '📡 Relay · Verbonden · quantum-veilig 🔒';

describe('marks and the chat header in the shipped engine', { concurrency: false }, () => {
  let relay: RunningRelay;
  let xvfb: Xvfb;
  let home: Home;
  let shell: ShellDriver;
  let d: WebDriver;
  let b: Page;
  let nickB: string;

  const js = <T>(code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const text = (id: string) => js<string | null>('const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
  const waitStatus = (want: string) =>
    waitFor(async () => (await text('ch-st')) === want, `the shell's header "${want}"`, SLOW).catch(async (e) => {
      throw new Error(`${(e as Error).message}; it says "${await text('ch-st')}"`);
    });
  const sendFromShell = async (t: string) => d.findElement(By.id('msg-inp')).sendKeys(t, Key.ENTER);
  const atB = (t: string) =>
    waitFor(async () => (await bubbles(b)).some((x) => x.kind === 'recv' && x.text === t), `"${t}" at the peer`, SLOW);
  const shot = async (name: string, id: string) =>
    writeFileSync(join(SHOTS, `marks-webkit-${name}.png`), await (await d.findElement(By.id(id))).takeScreenshot(), 'base64');
  const relayLabel = () => text('rl-lbl');

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    relay = await startRelay();
    xvfb = await startXvfb();
    home = await makeHome();
    mkdirSync(home.configDir, { recursive: true });
    writeFileSync(join(home.configDir, 'relay.conf'), `[relay]\nurl=${relay.wsUrl}\n`);
    shell = await driveShell(home.env(xvfb.display));
    d = shell.driver;
    const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.docs.url });
    await throughRelay(ctx, relay);
    b = await ctx.newPage();
    await b.goto(`${env.docs.url}/index.html#app`);
    const addrB = await copyAddress(b);
    nickB = JSON.parse(addrB).nick;

    await waitFor(async () => ((await text('my-key-prev')) ?? '').startsWith('{'), 'the shell identity', SLOW);
    const addrA = (await text('my-key-prev'))!;
    await js('document.querySelector("#landing [data-open-app]").click()');
    await waitFor(async () => (await relayLabel()) === '🟢 Online', 'the shell online', SLOW);
    await waitFor(async () => (await b.textContent('#rl-lbl')) === '🟢 Online', 'the peer online', SLOW);
    await js(`document.getElementById('new-btn').click();
      const k = document.getElementById('peer-key'); k.value = arguments[0];
      k.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('conn-btn').click();`, addrB);
    await waitFor(() => js<boolean>('return !document.getElementById("chat-head").hidden'), 'the shell in the chat', SLOW);
    await connectTo(b, addrA);
  });

  after(async () => {
    await b?.context().close();
    await shell?.stop();
    await xvfb?.stop();
    await relay?.stop();
    await home?.remove();
  });

  test('read by the peer, then the peer away: "✓✓", the offline header, "✓"', { timeout: 120_000 }, async () => {
    await waitStatus(ON);
    await sendFromShell('gelezen in WebKit');
    await atB('gelezen in WebKit');
    await new Promise((r) => setTimeout(r, 2500)); // the peer's receipt comes a second after reading
    await shot('read', 'msgs-host');
    await b.click('#relay-btn');
    await waitStatus(`${nickB} is offline — berichten blijven 5 min op de relay`);
    await sendFromShell('bewaard op de relay');
    await new Promise((r) => setTimeout(r, 1500));
    await shot('peer-offline', 'chat-head');
    await shot('kept', 'msgs-host');
    await b.click('#relay-btn');
    await waitStatus(ON);
    await atB('bewaard op de relay');
  });

  test('the relay gone: held with "⏳", delivered when it is back, and the header without "📡 Relay" meanwhile', { timeout: 120_000 }, async () => {
    const port = relay.port;
    await relay.stop();
    await waitFor(async () => (await relayLabel()) === '⏳ Verbinden…', 'the shell reconnecting', SLOW);
    await waitStatus('Verbonden · quantum-veilig 🔒');
    await sendFromShell('wacht op de relay');
    await new Promise((r) => setTimeout(r, 500));
    await shot('pending', 'msgs-host');
    relay = await startRelay({ port });
    await waitFor(async () => (await relayLabel()) === '🟢 Online', 'the shell online again', SLOW);
    await atB('wacht op de relay');
    await waitStatus(ON);
    await new Promise((r) => setTimeout(r, 2500));
    await shot('delivered', 'msgs-host');
    assert.equal(await text('ch-nm'), nickB);
  });
});
