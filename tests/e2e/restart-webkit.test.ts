// One side quits and starts again with the same profile while the other
// keeps its conversation: two real shells (automation build) under one
// private X server, through a real relay on loopback. The restarted one
// connects again by pasting the address; from its first message the kept
// one says that the peer is back and both read each other, before a re-key
// and, with the roles swapped, after one. The exports tell what each side's
// timeline holds.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, type WebDriver } from 'selenium-webdriver';
import { waitFor } from '../support/net.ts';
import { BUILD_DIR, SHELL_AUTOMATION_BIN } from '../support/paths.ts';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { driveShell, type ShellDriver } from '../support/webdriver.ts';
import { startXvfb, type Xvfb } from '../support/xvfb.ts';
import { SLOW, makeHome, type Home } from '../shell/harness.ts';

const SHOTS = join(BUILD_DIR, 'screenshots');
const restartLine = (name: string) => `🔄 ${name} is opnieuw verbonden. Het gesprek gaat verder.`;

interface Side {
  home: Home;
  shell: ShellDriver;
  d: WebDriver;
  address: string;
  nick: string;
}

interface Exported {
  msgs: { dir: string; text?: string }[];
}

describe('a peer that restarts while the other keeps the conversation', { skip: !existsSync(SHELL_AUTOMATION_BIN) && 'no automation shell built', concurrency: false }, () => {
  let xvfb: Xvfb;
  let relay: RunningRelay;
  const sides: Side[] = [];

  const js = <T>(d: WebDriver, code: string, ...args: unknown[]) => d.executeScript(code, ...args) as Promise<T>;
  const text = (d: WebDriver, id: string) =>
    js<string | null>(d, 'const e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
  const tags = async (s: Side) => Number(await text(s.d, 'au-tags'));

  // The shell started on the side's profile, the app open and on the relay.
  async function start(home: Home): Promise<Side> {
    const shell = await driveShell(home.env(xvfb.display));
    const d = shell.driver;
    await waitFor(async () => (await js(d, 'return document.readyState')) === 'complete', 'load', SLOW);
    await waitFor(async () => ((await text(d, 'my-key-prev')) ?? '').startsWith('{'), 'identity', SLOW);
    await js(d, 'document.querySelector("#landing [data-open-app]").click()');
    await waitFor(async () => (await text(d, 'rl-lbl')) === '🟢 Online', 'on the relay', SLOW);
    return { home, shell, d, address: (await text(d, 'my-key-prev'))!, nick: (await text(d, 'my-nick'))! };
  }

  async function connectTo(s: Side, address: string): Promise<void> {
    await js(s.d, `document.getElementById('new-btn').click();
      const k = document.getElementById('peer-key'); k.value = arguments[0];
      k.dispatchEvent(new Event('input', { bubbles: true }));
      document.getElementById('conn-btn').click();`, address);
    await waitFor(() => js<boolean>(s.d, 'return !document.getElementById("chat-head").hidden'), 'the chat', SLOW);
  }

  // Typed and sent; both audit bars count one tag more once it was read.
  async function say(from: Side, to: Side, msg: string): Promise<void> {
    const [sent, read] = [await tags(from), await tags(to)];
    await from.d.findElement(By.id('msg-inp')).sendKeys(msg, Key.ENTER);
    await waitFor(async () => (await tags(from)) === sent + 1, `"${msg}" sent`, SLOW);
    await waitFor(async () => (await tags(to)) === read + 1, `"${msg}" read`, SLOW);
  }

  // The active conversation as its export saves it.
  async function exported(s: Side): Promise<Exported> {
    const dir = join(s.home.dir, 'Downloads');
    const before = new Set(readdirSync(dir));
    await js(s.d, 'document.getElementById("export-btn").click()');
    const name = await waitFor(() => readdirSync(dir).find((n) => !before.has(n) && n.endsWith('.json')), 'the export', SLOW);
    return JSON.parse(await waitFor(() => {
      const t = readFileSync(join(dir, name!), 'utf8');
      return t.endsWith('}') ? t : '';
    }, 'the whole export'));
  }
  const readTexts = (e: Exported) => e.msgs.filter((m) => m.dir === 'recv').map((m) => m.text);
  const lines = (e: Exported, line: string) => e.msgs.filter((m) => m.dir === 'sys' && m.text === line).length;

  async function restart(s: Side, peer: Side): Promise<Side> {
    await s.shell.stop();
    const again = await start(s.home);
    assert.equal(again.address, s.address, 'the same identity');
    await connectTo(again, peer.address);
    return again;
  }

  before(async () => {
    xvfb = await startXvfb();
    relay = await startRelay();
    for (let i = 0; i < 2; i++) {
      const home = await makeHome();
      mkdirSync(home.configDir, { recursive: true });
      writeFileSync(join(home.configDir, 'relay.conf'), `[relay]\nurl=${relay.wsUrl}\n`);
      mkdirSync(join(home.dir, 'Downloads'));
      writeFileSync(join(home.dir, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      sides.push(await start(home));
    }
    const [a, b] = sides;
    await connectTo(a!, b!.address);
    await connectTo(b!, a!.address);
  });
  after(async () => {
    for (const s of sides) await s.shell.stop();
    await relay?.stop();
    await xvfb?.stop();
    for (const s of sides) await s.home.remove();
  });

  // Before: n messages each way; then `restarter` quits and comes back.
  const cases = [
    { what: 'before a re-key, the first side restarts', n: 3, restarter: 0, shot: 'restart-webkit-line.png' },
    { what: 'after a re-key, the other side restarts', n: 10, restarter: 1, shot: 'restart-webkit-after-rekey.png' },
  ];
  for (const { what, n, restarter, shot } of cases) {
    test(what, { timeout: 300_000 }, async () => {
      let anew = sides[restarter]!;
      const kept = sides[1 - restarter]!;
      // The request that came with the first connection, if it is still up.
      for (const s of sides) await js(s.d, 'document.querySelector("#req-card .req-later")?.click()');
      for (let i = 0; i < n; i++) {
        await say(anew, kept, `voor ${i}`);
        await say(kept, anew, `terug ${i}`);
      }
      anew = await restart(anew, kept);
      sides[restarter] = anew;
      for (let i = 0; i < 2; i++) await say(anew, kept, `na de herstart ${i}`);
      for (let i = 0; i < 2; i++) await say(kept, anew, `antwoord ${i}`);
      // A chain with a KEM secret in it starts at 0 again.
      if (n > 8) assert.equal(await text(kept.d, 'au-seq'), '#2/2');
      assert.equal(await js(kept.d, 'return document.getElementById("req-card")'), null, 'no request for a kept conversation');
      mkdirSync(SHOTS, { recursive: true });
      writeFileSync(join(SHOTS, shot), await kept.d.takeScreenshot(), 'base64');

      const keptTimeline = await exported(kept);
      assert.deepEqual(readTexts(keptTimeline).slice(-(n + 2)),
        [...Array.from({ length: n }, (_, i) => `voor ${i}`), 'na de herstart 0', 'na de herstart 1']);
      assert.equal(lines(keptTimeline, restartLine(anew.nick)), 1);
      assert.deepEqual(readTexts(await exported(anew)), ['antwoord 0', 'antwoord 1']);
    });
  }
});
