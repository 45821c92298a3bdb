// The landing view and the identity card in the built application document,
// in headless chromium. The relay endpoint of these builds is a closed
// loopback port: nothing here needs a relay, and the ticker keeps "Laden…".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser.ts';
import { serveDocs, type DocServer } from '../support/docs.ts';
import { freePort, waitFor } from '../support/net.ts';
import { BUILD_DIR, ROOT } from '../support/paths.ts';
import { fractalParams, fractalPixels, logoParams } from '../../client/ui/avatar.ts';
import { encodeQR, modulePx, qrPixels } from '../../client/ui/qr.ts';

const run = promisify(execFile);
const SHOTS = join(BUILD_DIR, 'screenshots');

const ADDRESSES = {
  downloadUrl: 'https://velocrin.test/download.html',
  sourceUrl: 'https://code.velocrin.test/velocrin',
  donateUrl: 'https://velocrin.test/doneren',
  onionAddress: 'velocrinabcdefghijklmnopqrstuvwxyz234567abcdefghijklmnop.onion',
};
const NO_ADDRESSES = { downloadUrl: '', sourceUrl: '', donateUrl: '', onionAddress: '' };

async function buildDocs(settings: Record<string, string>): Promise<{ docs: DocServer; done: () => Promise<void> }> {
  const dir = await mkdtemp(join(tmpdir(), 'velocrin-landing-'));
  const closed = await freePort();
  const args = Object.entries({ relayUrl: `ws://127.0.0.1:${closed}`, ...settings }).map(([k, v]) => `--${k}=${v}`);
  await run(process.execPath, ['tools/build-docs.mjs', `--out=${dir}`, ...args], { cwd: ROOT });
  const docs = await serveDocs(dir);
  return { docs, done: async () => (await docs.close(), await rm(dir, { recursive: true, force: true })) };
}

// Page scripts are passed as text: the test runner's transform would wrap
// named helpers in calls that do not exist inside the page.
const pixelsOf = (page: Page, id: string) =>
  page.evaluate(`(() => {
    const cv = document.getElementById(${JSON.stringify(id)});
    return Array.from(cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data);
  })()`) as Promise<number[]>;

const overlayShown = (page: Page) =>
  page.evaluate(`(() => { const o = document.getElementById('app-ov'); return !!o && !o.hidden && o.getBoundingClientRect().height > 0; })()`) as Promise<boolean>;

const scrollY = (page: Page) => page.evaluate('window.scrollY') as Promise<number>;

// Whether any of the landing's endless animations (glow, pulse) moves on
// within ms of the page's time: true as soon as one does. The motion clock
// steps them at most a second apart, so "still" is told over a longer
// window, and "moves" may take as long as a loaded machine needs.
const landingMoves = (page: Page, ms: number) =>
  page.evaluate(`new Promise((done) => {
    const before = document.querySelector('#landing').getAnimations({ subtree: true })
      .filter((a) => a.effect.getTiming().iterations === Infinity).map((a) => [a, a.currentTime]);
    const moved = () => before.some(([a, t]) => a.currentTime !== t);
    const poll = setInterval(() => moved() && (clearInterval(poll), done(true)), 20);
    setTimeout(() => (clearInterval(poll), done(moved())), ${ms});
  })`) as Promise<boolean>;
const STILL_MS = 1500;
const MOVES_MS = 5000;

let browser: Browser;
let withAddr: Awaited<ReturnType<typeof buildDocs>>;
let without: Awaited<ReturnType<typeof buildDocs>>;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  [browser, withAddr, without] = await Promise.all([launchBrowser(), buildDocs(ADDRESSES), buildDocs(NO_ADDRESSES)]);
});
after(async () => {
  await browser?.close();
  await withAddr?.done();
  await without?.done();
});

async function openLanding(docs: DocServer, width = 1280): Promise<{ ctx: BrowserContext; page: Page; errors: string[] }> {
  const ctx = await browser.newContext({ viewport: { width, height: 860 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: docs.url });
  const page = await ctx.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${docs.url}/index.html`);
  return { ctx, page, errors };
}

test('every control that opens the app shows the overlay and stops the landing from scrolling', async () => {
  const { ctx, page, errors } = await openLanding(withAddr.docs);
  try {
    const openers = [
      ['nav button', '#landing .lv-nav [data-open-app]'],
      ['hero logo', '#landing .lv-hero-logo'],
      ['hero button', '#landing .lv-actions [data-open-app]'],
      ['closing call', '#landing .lv-cta [data-open-app]'],
      ['footer link', '#landing .lv-footer [data-open-app]'],
    ];
    for (const [what, sel] of openers) {
      await page.evaluate('window.scrollTo(0, 0)');
      await page.locator(sel).scrollIntoViewIfNeeded();
      const before = await scrollY(page);
      await page.click(sel);
      await waitFor(() => overlayShown(page), `the overlay after the ${what}`);
      // hidden under the app, the landing's animations stop being painted
      assert.equal(await landingMoves(page, STILL_MS), false, `landing animations under the open app (${what})`);
      // towards the top when there is no room left below (the footer)
      const dy = before > 0 ? -900 : 900;
      await page.mouse.move(640, 600);
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(300);
      assert.equal(await scrollY(page), before, `landing scrolled under the open app (${what})`);
      await page.click('#logo-btn');
      await waitFor(async () => !(await overlayShown(page)), `the overlay to close after the ${what}`);
      // closed again, the same wheel scrolls the landing: the check above can fail
      await page.mouse.wheel(0, dy);
      await waitFor(async () => (await scrollY(page)) !== before, `the landing to scroll again (${what})`);
      // and the hero's animations, back in view, move again
      await page.evaluate('window.scrollTo(0, 0)');
      assert.equal(await landingMoves(page, MOVES_MS), true, `landing animations after closing (${what})`);
    }
    assert.equal(new URL(page.url()).hash, '', 'opening controls must not leave a fragment behind');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('anchors, ticker slot and deployment addresses', async () => {
  const read = (page: Page) =>
    page.evaluate(`(() => {
      const vis = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
      const links = [...document.querySelectorAll('#landing a')].filter(vis);
      return {
        anchors: ['hoe', 'vergelijk', 'ledger-section'].map((id) => !!document.getElementById(id)),
        local: links.map((a) => a.getAttribute('href')).filter((h) => h && h.startsWith('#')),
        external: links.map((a) => [a.textContent.trim(), a.getAttribute('href')]).filter(([, h]) => !h || !h.startsWith('#')),
        ticker: document.getElementById('chain-ticker').textContent.trim(),
        onionShown: vis(document.getElementById('lv-onion')),
        onion: document.getElementById('lv-onion-addr').textContent,
        donateAddr: vis(document.getElementById('lv-donate-addr')) ? document.getElementById('lv-donate-addr').textContent : null,
        packagesLine: [...document.querySelectorAll('#landing p')].some((p) => vis(p) && p.textContent.includes('Of download de native app:')),
      };
    })()`) as Promise<{
      anchors: boolean[];
      local: string[];
      external: [string, string | null][];
      ticker: string;
      onionShown: boolean;
      onion: string;
      donateAddr: string | null;
      packagesLine: boolean;
    }>;

  const set = await openLanding(withAddr.docs);
  const unset = await openLanding(without.docs);
  try {
    const a = await read(set.page);
    assert.deepEqual(a.anchors, [true, true, true]);
    for (const target of ['#hoe', '#vergelijk', '#ledger-section']) assert.ok(a.local.includes(target), `a link to ${target}`);
    const d = ADDRESSES.downloadUrl;
    assert.deepEqual(a.external, [
      ['⬇ Native app', d],
      ['🐧 Linux .deb', d],
      ['🐧 Linux .rpm', d],
      ['🪟 Windows .exe', d],
      ['🤖 Android .apk', d],
      ['broncode', ADDRESSES.sourceUrl],
      ['🔐 Houd de relay online', ADDRESSES.donateUrl],
      ['Broncode', ADDRESSES.sourceUrl],
      ['🔐 Steun de relay', ADDRESSES.donateUrl],
    ]);
    assert.equal(a.ticker, 'Laden…');
    assert.deepEqual([a.onionShown, a.onion, a.donateAddr, a.packagesLine], [true, ADDRESSES.onionAddress, ADDRESSES.donateUrl, true]);

    // the onion card copies an http address with a closing "/"
    await set.page.locator('#lv-onion').scrollIntoViewIfNeeded();
    await set.page.click('#lv-onion');
    await waitFor(
      async () => (await set.page.evaluate('navigator.clipboard.readText()')) === `http://${ADDRESSES.onionAddress}/`,
      'the onion address on the clipboard',
    );

    // unset addresses hide their links instead of inventing a host
    const b = await read(unset.page);
    assert.deepEqual(b.external, []);
    assert.deepEqual([b.onionShown, b.donateAddr, b.packagesLine], [false, null, false]);
    assert.deepEqual(b.anchors, [true, true, true]);
    assert.equal(b.ticker, 'Laden…');

    await set.page.evaluate('window.scrollTo(0, 0)');
    await set.page.screenshot({ path: join(SHOTS, 'landing-1280.png'), animations: 'disabled' });
    await set.page.screenshot({ path: join(SHOTS, 'landing-1280-full.png'), fullPage: true, animations: 'disabled' });
    await set.page.setViewportSize({ width: 390, height: 844 });
    const overflow = (await set.page.evaluate('document.documentElement.scrollWidth')) as number;
    assert.ok(overflow <= 390, `the narrow landing is ${overflow} px wide`);
    await set.page.screenshot({ path: join(SHOTS, 'landing-390.png'), animations: 'disabled' });
    await set.page.screenshot({ path: join(SHOTS, 'landing-390-full.png'), fullPage: true, animations: 'disabled' });
    assert.deepEqual([...set.errors, ...unset.errors], []);
  } finally {
    await set.ctx.close();
    await unset.ctx.close();
  }
});

// Where the heading's glow layers lie against the line they light, in px:
// each should reach the same distance past every side of it.
const glowOffsets = (page: Page) =>
  page.evaluate(`(() => {
    const line = document.querySelector('#landing .lv-glow').getBoundingClientRect();
    return [...document.querySelectorAll('#landing .lv-glow-layer')].map((cv) => {
      const r = cv.getBoundingClientRect();
      return [line.left - r.left, line.top - r.top, r.right - line.right, r.bottom - line.bottom].map(Math.round);
    });
  })()`) as Promise<number[][]>;

test('the heading glow follows its line when the width changes', async () => {
  const { ctx, page, errors } = await openLanding(without.docs);
  try {
    // the same reach on every side, to a pixel
    const around = async () => {
      const o = await glowOffsets(page);
      const pad = o[0]?.[0] ?? 0;
      return o.length === 2 && pad > 0 && o.every((sides) => sides.every((v) => Math.abs(v - pad) <= 1)) ? pad : 0;
    };
    const pad = await waitFor(around, 'the glow painted around its line');
    // narrower windows set the heading smaller and, at the narrowest, on more lines
    for (const width of [900, 390, 1280]) {
      await page.setViewportSize({ width, height: 860 });
      await waitFor(async () => (await around()) === pad, `the glow around its line at ${width} px`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('the logo canvases show the drifting logo while they can be seen, and only then', async () => {
  // With the page clock paused, the motion clock ticks only when the test
  // runs the page's clock; the phase is a whole number of 0.0015 steps.
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  try {
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(`${without.docs.url}/index.html`);
    const sizes = { 'hero-cv': 32, 'hero-main-cv': 80, 'app-logo-cv': 28, 'wl-cv': 80 };
    const expected = new Map<string, Uint8ClampedArray>();
    const logoAt = (n: number, k: number) => {
      const key = `${n}:${k}`;
      if (!expected.has(key)) {
        const img = { width: n, height: n, data: new Uint8ClampedArray(n * n * 4) };
        fractalPixels(img, logoParams(k * 0.0015));
        expected.set(key, img.data);
      }
      return expected.get(key)!;
    };
    // The number of frames whose phase gives exactly the drawn picture;
    // -1 for a canvas never drawn, undefined for anything else.
    const phaseOf = async (id: keyof typeof sizes) => {
      const px = await pixelsOf(page, id);
      if (px.every((v) => v === 0)) return -1;
      for (let k = 0; k <= 1200; k++) {
        const want = logoAt(sizes[id], k);
        if (px.every((v, i) => v === want[i])) return k;
      }
      return undefined;
    };
    await page.clock.runFor(1000);
    const k1 = await phaseOf('hero-main-cv');
    assert.ok(k1 !== undefined && k1 >= 0, `the hero logo is the logo at a whole number of frames (${k1})`);
    assert.equal(await phaseOf('hero-cv'), k1, 'both landing logos are drawn in the same redraw');
    for (const id of ['app-logo-cv', 'wl-cv'] as const) assert.equal(await phaseOf(id), -1, `${id} is not drawn under the closed app`);
    await page.clock.runFor(2000);
    const k2 = await phaseOf('hero-main-cv');
    assert.ok(k2 !== undefined && k2 > k1, `the phase moves on with the time (${k1} then ${k2})`);
    assert.ok(k2 - k1 >= 60 && k2 - k1 <= 180, `about 60 frames' worth a second (${k2 - k1} in 2 s)`);

    await page.click('#landing .lv-nav [data-open-app]');
    await waitFor(() => overlayShown(page), 'the overlay');
    await page.clock.runFor(300);
    const k3 = await phaseOf('app-logo-cv');
    assert.ok(k3 !== undefined && k3 >= k2, `the app's logo shows the current phase once it can be seen (${k3})`);
    assert.equal(await phaseOf('wl-cv'), k3, 'the welcome logo is drawn with it');
    await page.clock.runFor(2000);
    assert.equal(await phaseOf('hero-main-cv'), k2, 'the landing logo under the open app is not redrawn');
    assert.ok((await phaseOf('app-logo-cv'))! > k3, 'the app logo goes on drifting');
  } finally {
    await ctx.close();
  }
});

interface Card {
  nick: string;
  box: string;
  badgeShown: boolean;
  badgeTitle: string | null;
  copyLabel: string;
}

const readCard = (page: Page) =>
  page.evaluate(`(() => {
    const b = document.getElementById('pq-badge');
    return {
      nick: document.getElementById('my-nick').textContent,
      box: document.getElementById('my-key-prev').textContent,
      badgeShown: !b.hidden && b.getClientRects().length > 0,
      badgeTitle: b.getAttribute('title'),
      copyLabel: document.getElementById('copy-key-btn').textContent,
    };
  })()`) as Promise<Card>;

const ready = async (page: Page) =>
  (await waitFor(async () => {
    const c = await readCard(page);
    return c.box.startsWith('{') && c.badgeShown ? c : null;
  }, 'the identity to be shown', 20_000))!;

// The own avatar must be the picture of SHA-256 of the raw public key.
async function assertAvatar(page: Page, bundle: string) {
  const ecdh = (JSON.parse(bundle) as { ecdh: string }).ecdh;
  const digest = new Uint8Array(createHash('sha256').update(Buffer.from(ecdh, 'hex')).digest());
  const want = { width: 56, height: 56, data: new Uint8ClampedArray(56 * 56 * 4) };
  fractalPixels(want, fractalParams(digest));
  assert.deepEqual(await pixelsOf(page, 'my-avatar'), Array.from(want.data));
}

test('identity card: avatar, nickname, badge, address, copy, QR, renewal', async () => {
  const { ctx, page, errors } = await openLanding(without.docs);
  try {
    await page.click('#landing .lv-nav [data-open-app]');
    let card = await ready(page);
    const bundle = JSON.parse(card.box) as { ecdh: string; nick: string; mlkem?: string };
    assert.equal(card.nick, bundle.nick);
    assert.match(bundle.ecdh, /^04[0-9a-f]{128}$/);
    assert.equal(card.badgeTitle, null, 'a new identity is not "loaded from the local store"');
    await assertAvatar(page, card.box);

    // copy: the whole text, and the confirmation for 2000 ms
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click('#copy-key-btn');
    assert.equal(await page.evaluate('navigator.clipboard.readText()'), card.box);
    assert.equal((await readCard(page)).copyLabel, '✓ Gekopieerd!');
    await page.clock.runFor(1990);
    assert.equal((await readCard(page)).copyLabel, '✓ Gekopieerd!');
    await page.clock.runFor(20);
    assert.equal((await readCard(page)).copyLabel, '📋 Kopieer adres');
    await page.clock.resume();

    // QR: the whole address, drawn anew on each showing, pixel for pixel the module drawing
    const drawn = async () =>
      (await page.evaluate(`(() => {
        const cvs = document.querySelectorAll('#qr-box canvas');
        if (cvs.length !== 1) return { count: cvs.length };
        const cv = cvs[0];
        const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
        const dark = [];
        for (let i = 0; i < d.length; i += 4) dark.push(d[i] < 128);
        return { count: 1, w: cv.width, shownW: cv.getBoundingClientRect().width, dark };
      })()`)) as { count: number; w?: number; shownW?: number; dark?: boolean[] };
    const want = (text: string) => {
      const code = encodeQR(text)!;
      const pic = qrPixels(code.modules, modulePx(code.modules.length));
      return { w: pic.width, dark: Array.from({ length: pic.width * pic.height }, (_, i) => pic.data[i * 4] < 128) };
    };
    const panelShown = () => page.evaluate(`!document.getElementById('qr-panel').hidden`) as Promise<boolean>;

    assert.equal(await panelShown(), false);
    const expect = want(card.box);
    for (let round = 0; round < 2; round++) {
      await page.click('#qr-btn');
      assert.equal(await panelShown(), true);
      const q = await drawn();
      assert.deepEqual([q.count, q.w, q.shownW], [1, expect.w, expect.w]);
      assert.deepEqual(q.dark, expect.dark);
      await page.click('#qr-close');
      assert.equal(await panelShown(), false);
    }
    await page.click('#qr-btn');
    await page.screenshot({ path: join(SHOTS, 'identity-card-qr-1280.png'), animations: 'disabled' });
    await page.click('#qr-close');

    // a reload restores the same identity and says so on the badge
    await page.reload();
    await page.click('#landing .lv-nav [data-open-app]');
    const again = await ready(page);
    assert.deepEqual([again.nick, again.box, again.badgeTitle], [card.nick, card.box, 'Identiteit geladen uit lokale opslag']);

    // renewal without conversations asks nothing and shows a new identity,
    // and the QR panel offers the new address
    await page.click('#regen-btn');
    card = (await waitFor(async () => {
      const c = await readCard(page);
      return c.box.startsWith('{') && c.box !== again.box ? c : null;
    }, 'a new identity'))!;
    assert.notEqual(card.nick, again.nick);
    await assertAvatar(page, card.box);
    assert.equal(await page.locator('#confirm-modal').count(), 0, 'nothing was asked');
    await page.click('#qr-btn');
    assert.deepEqual((await drawn()).dark, want(card.box).dark);
    await page.click('#qr-close');

    // the local copy
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-btn')]);
    assert.equal(download.suggestedFilename(), 'velocrin-lokaal.html');

    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#welcome .wl-sb').catch(() => {});
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(SHOTS, 'identity-card-390.png'), animations: 'disabled' });
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
