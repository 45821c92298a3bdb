// The app overlay's frame in a real browser: document metadata, opening and
// closing over the landing view, the navigation trail per screen, toasts,
// the screenshot line, the extension hint, narrow-screen sidebar and menu,
// and the frame guard. No relay runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import type { Page } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import { bubbles, connectTo, copyAddress, NARROW, openClient, pageErrors, type Client } from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();

async function trail(page: Page) {
  return {
    sep1: await page.locator('#nav-sep1').isVisible(),
    home: await page.locator('#nav-home').isVisible(),
    sep2: await page.locator('#nav-sep2').isVisible(),
    cur: (await page.locator('#nav-cur').isVisible()) ? await page.textContent('#nav-cur') : null,
  };
}

async function screen(page: Page): Promise<string> {
  const shown: string[] = [];
  for (const id of ['welcome', 'conn-scr', 'chat-head', 'audit-bar', 'chat-wrap', 'input-row']) {
    if (await page.locator('#' + id).isVisible()) shown.push(id);
  }
  return shown.join(',');
}

describe('document and overlay', () => {
  let c: Client;
  before(async () => {
    c = await openClient(env.browser, env.docs.url, { hash: '' });
  });
  after(async () => c?.close());

  test('metadata of the document', async () => {
    const page = c.page;
    const content = (sel: string) => page.locator(sel).getAttribute('content');
    const dataUrl = async (sel: string) => decodeURIComponent(((await page.locator(sel).getAttribute('href')) ?? '').replace(/^data:[^,]*,/, ''));
    const meta = {
      lang: await page.locator('html').getAttribute('lang'),
      title: await page.title(),
      description: await content('meta[name="description"]'),
      theme: await content('meta[name="theme-color"]'),
      ogTitle: await content('meta[property="og:title"]'),
      ogDescription: await content('meta[property="og:description"]'),
      manifest: JSON.parse(await dataUrl('link[rel="manifest"]')),
      icon: await dataUrl('link[rel="icon"]'),
    };
    assert.equal(meta.lang, 'nl');
    assert.equal(meta.title, 'VELOCRIN — Niemand kan meelezen. Letterlijk niemand.');
    assert.equal(meta.ogTitle, meta.title);
    assert.equal(
      meta.description,
      'Post-quantum versleuteld appen zonder account. ML-KEM-768 + ECDH P-256 + AES-256-GCM. Geen inhoud opgeslagen. Gratis en open-source.',
    );
    assert.equal(meta.ogDescription, 'Post-quantum versleuteld appen. ML-KEM-768 (NIST FIPS 203). Niemand kan meelezen — ook wij niet.');
    assert.equal(meta.theme, '#0f172a');
    assert.deepEqual(meta.manifest, {
      name: 'VELOCRIN', short_name: 'VELOCRIN', display: 'standalone', background_color: '#0f172a', theme_color: '#0f172a',
    });
    assert.match(meta.icon, /<rect[^>]*width='32'[^>]*rx='8'[^>]*fill='#0f172a'/);
    assert.match(meta.icon, /<circle[^>]*r='8'[^>]*stroke='#14b8a6'[^>]*stroke-width='2'/);
    assert.match(meta.icon, /<circle[^>]*r='3'[^>]*fill='#14b8a6'/);
  });

  test('without a fragment the landing view shows; a landing control opens the overlay and stops its scrolling', async () => {
    const page = c.page;
    assert.equal(await page.locator('#app-ov').isVisible(), false);
    const canScroll = () => page.evaluate(() => getComputedStyle(document.body).overflow !== 'hidden');
    assert.ok(await canScroll());
    // the relay controls as drawn before the relay is ever started
    assert.equal(await page.textContent('#rl-lbl'), 'Offline');
    assert.equal(await page.locator('#rl-dot').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(71, 85, 105)');
    assert.equal(await page.textContent('#relay-hint'), '↑ klik om online te gaan');
    await page.locator('#landing [data-open-app]').first().click();
    await page.locator('#app-ov').waitFor({ state: 'visible' });
    assert.equal(await canScroll(), false);
    assert.equal(await screen(page), 'welcome');
    assert.deepEqual(await trail(page), { sep1: false, home: false, sep2: false, cur: null });

    await page.click('#logo-btn');
    assert.equal(await page.locator('#app-ov').isVisible(), false);
    assert.ok(await canScroll());
  });

  test('the trail, the screens and the way back', async () => {
    const page = c.page;
    await page.locator('#landing [data-open-app]').first().click();
    await page.click('#wl-new');
    assert.equal(await screen(page), 'conn-scr');
    assert.deepEqual(await trail(page), { sep1: true, home: true, sep2: false, cur: null });
    await waitFor(() => page.evaluate(() => document.activeElement?.id === 'peer-key'), 'focus in the address field');
    await page.click('.conn-btns .btn-second');
    assert.equal(await screen(page), 'welcome', 'back to welcome without a chat');

    const self = await copyAddress(page);
    await page.click('#new-btn');
    await page.fill('#peer-key', self);
    await page.fill('#peer-name', '');
    await page.press('#peer-key', 'Control+Enter');
    await page.locator('#chat-head').waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.id === 'msg-inp'), 'the focus in the message field after connecting');
    const nick = JSON.parse(self).nick as string;
    assert.equal(await screen(page), 'chat-head,audit-bar,chat-wrap,input-row');
    assert.deepEqual(await trail(page), { sep1: true, home: true, sep2: true, cur: nick });

    // the connect form opens empty, and "Terug" returns to the chat it came from
    await page.click('#new-btn');
    assert.equal(await page.inputValue('#peer-key'), '');
    assert.equal(await page.inputValue('#peer-name'), '');
    assert.equal(await page.textContent('#conn-btn'), '⚡ Verbinden');
    assert.ok(await page.locator('#conn-btn').isEnabled());
    assert.deepEqual(await trail(page), { sep1: true, home: true, sep2: false, cur: null });
    await page.click('.conn-btns .btn-second');
    assert.equal(await screen(page), 'chat-head,audit-bar,chat-wrap,input-row');
    assert.equal(await page.textContent('#ch-nm'), nick);

    // closing and reopening keeps the screen and the conversation
    await page.click('.tb-btn[data-act="closeApp"] >> visible=true');
    await page.locator('#landing [data-open-app]').first().click();
    assert.equal(await screen(page), 'chat-head,audit-bar,chat-wrap,input-row');
    assert.equal(await page.locator('#conv-list .conv-row').count(), 1);

    await page.click('#nav-home');
    assert.equal(await screen(page), 'welcome');
    assert.deepEqual(await trail(page), { sep1: false, home: false, sep2: false, cur: null });
  });

  test('the name field: a filled-in nick follows the address, a typed name stays', async () => {
    const page = c.page;
    const self = JSON.parse(await copyAddress(page));
    const withNick = (nick: string) => JSON.stringify({ ...self, nick });
    await page.click('#new-btn');
    assert.equal(
      await page.textContent('#conn-keep'),
      'ℹ️ Gesprekken bestaan alleen zolang de app open is; berichten worden niet bewaard.',
    );
    const steps: [string, string, string][] = [
      ['paste an address', 'address', 'Eerste'],
      ['replace it by another', 'address', 'Tweede'],
      ['type a name', 'name', 'Karin'],
      ['paste another address', 'address', 'Karin'],
      ['empty the name, paste again', 'clear-name', 'Eerste'],
    ];
    const nicks = ['Eerste', 'Tweede', 'Derde', 'Eerste'];
    for (const [what, kind, want] of steps) {
      if (kind === 'address') await page.fill('#peer-key', withNick(nicks.shift()!));
      else if (kind === 'name') await page.fill('#peer-name', 'Karin');
      else {
        await page.fill('#peer-name', '');
        await page.fill('#peer-key', withNick(nicks.shift()!));
      }
      assert.equal(await page.inputValue('#peer-name'), want, what);
    }
    await page.click('.conn-btns .btn-second');
  });

  test('top bar on a wide screen: online column, feed link, site button', async () => {
    const page = c.page;
    // on large screens the menu holds only what the top bar does not show
    await page.click('#menu-btn');
    assert.deepEqual(await page.locator('#app-menu > :visible').allTextContents(), ['🔔 Meldingen: aan']);
    await page.click('#menu-btn');
    const border = () => page.locator('#ledger-btn').evaluate((e) => getComputedStyle(e).borderTopColor);
    const normal = await border();
    await page.click('#ledger-btn');
    assert.ok(await page.locator('#ledger-col').isVisible());
    assert.equal(await border(), 'rgba(20, 184, 166, 0.4)');
    const col = await page.locator('#ledger-col').boundingBox();
    assert.equal(col?.width, 256);
    await page.click('#ledger-btn');
    assert.equal(await page.locator('#ledger-col').isVisible(), false);
    assert.equal(await border(), normal);

    const feed = page.locator('#feed-link');
    assert.deepEqual(
      [await feed.getAttribute('href'), await feed.getAttribute('target'), await feed.textContent(), await feed.getAttribute('title')],
      ['/relay-feed.html', '_blank', '📡 Feed', 'Live relay feed'],
    );
    await page.click('.tb-btn[data-act="closeApp"] >> visible=true');
    assert.equal(await page.locator('#app-ov').isVisible(), false);
    await page.locator('#landing [data-open-app]').first().click();
  });

  test('PrintScreen with no active conversation adds nothing', async () => {
    const page = c.page;
    await page.keyboard.press('PrintScreen');
    await page.click('#conv-list .conv-row');
    const sys = (await bubbles(page)).filter((b) => b.kind === 'sys').map((b) => b.text);
    assert.ok(!sys.some((t) => t.includes('screenshots')), sys.join(' | '));
    await page.keyboard.press('Meta+Shift+Digit4');
    await waitFor(async () => (await bubbles(page)).some((b) => b.text === '⚠️ Let op: screenshots zijn niet versleuteld!'), 'Cmd+Shift+4 line');
  });

  test('toasts lie on top of each other and go away by themselves', async () => {
    const page = c.page;
    await page.click('#nav-home');
    // three conversations reach the limit; each refusal is a toast
    const self = await copyAddress(page);
    for (let i = 0; i < 2; i++) await connectTo(page, self, 'Extra ' + i);
    await page.click('#nav-home');
    await page.click('#wl-new');
    await page.click('#wl-new');
    const toasts = page.locator('.toast', { hasText: 'Je hebt al 3 gesprekken. Sluit er eerst één.' });
    assert.equal(await toasts.count(), 2);
    const boxes = await Promise.all([toasts.nth(0).boundingBox(), toasts.nth(1).boundingBox()]);
    assert.deepEqual(boxes[0], boxes[1], 'same place');
    const look = await toasts.first().evaluate((e) => {
      const s = getComputedStyle(e);
      return { bg: s.backgroundColor, pos: s.position, bottom: s.bottom, wrap: s.whiteSpace, color: s.color };
    });
    assert.deepEqual(look, { bg: 'rgb(30, 41, 59)', pos: 'fixed', bottom: '20px', wrap: 'pre', color: 'rgb(226, 232, 240)' });
    await waitFor(async () => (await page.locator('.toast').count()) === 0, 'toasts gone', 8000);
    assert.equal(await screen(page), 'welcome');
    assert.deepEqual(pageErrors(page), []);
  });
});

describe('extension hint', () => {
  // Playwright marks its pages as automated; these pretend otherwise.
  const HUMAN = "Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false });";

  test('a sign of an extension gives the warning toast', async () => {
    const c = await openClient(env.browser, env.docs.url, {
      init: "document.addEventListener('DOMContentLoaded', () => document.documentElement.setAttribute('data-grammarly', ''));",
    });
    try {
      const toast = c.page.locator('.toast', { hasText: '⚠️ Browser-extensie gedetecteerd — gebruik incognito voor maximale veiligheid.' });
      await toast.waitFor();
      assert.equal(await toast.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(124, 45, 18)');
      assert.equal(await c.page.locator('#ext-hint').count(), 0);
    } finally {
      await c.close();
    }
  });

  test('without a sign a tip card comes once per window and the cross removes it', async () => {
    const c = await openClient(env.browser, env.docs.url, { init: HUMAN });
    try {
      const card = c.page.locator('#ext-hint');
      await card.waitFor();
      assert.equal(
        await card.innerText(),
        '🔒 Tip voor maximale veiligheid:\nGebruik incognito-modus en schakel extensies uit. Browser-extensies kunnen DOM-toegang hebben vóór encryptie.\n✕',
      );
      await card.locator('button').click();
      assert.equal(await card.count(), 0);
      assert.equal(await c.page.evaluate(() => sessionStorage.getItem('vc-ext-checked')), '1');

      // reopening and reloading the window bring no second hint
      await c.page.click('#logo-btn');
      await c.page.locator('#landing [data-open-app]').first().click();
      await c.page.reload();
      await c.page.locator('#app-ov').waitFor();
      await c.page.waitForTimeout(1600);
      assert.equal(await card.count(), 0);
      assert.equal(await c.page.locator('.toast').count(), 0);
    } finally {
      await c.close();
    }
  });

  test('the tip card fades out by itself and then goes', async () => {
    const c = await openClient(env.browser, env.docs.url, { init: HUMAN, hash: '' });
    const page = c.page;
    try {
      // the page's timers wait for the test; its CSS keeps real time
      const t0 = Date.now();
      await page.clock.install({ time: t0 });
      await page.clock.pauseAt(t0 + 1000);
      await page.locator('#landing [data-open-app]').first().click();
      await page.clock.runFor(1200);
      const card = page.locator('#ext-hint');
      await card.waitFor();
      await waitFor(() => card.evaluate((e) => e.getAnimations().every((a) => a.playState === 'finished')), 'card in place');
      assert.equal(await card.evaluate((e) => getComputedStyle(e).opacity), '1');
      await page.clock.runFor(8000);
      await waitFor(async () => (await card.evaluate((e) => getComputedStyle(e).opacity)) === '0', 'card faded', 5000);
      assert.equal(await card.count(), 1, 'still there while it fades');
      await page.clock.runFor(500);
      await waitFor(async () => (await card.count()) === 0, 'card gone');
    } finally {
      await c.close();
    }
  });

  test('an automated page gets neither card nor toast', async () => {
    const c = await openClient(env.browser, env.docs.url);
    try {
      await c.page.waitForTimeout(1600);
      assert.equal(await c.page.evaluate(() => sessionStorage.getItem('vc-ext-checked')), '1');
      assert.equal(await c.page.locator('#ext-hint, .toast').count(), 0);
    } finally {
      await c.close();
    }
  });
});

describe('narrow screen', () => {
  test('sidebar slides in with the shade; the menu closes on any other click', async () => {
    const c = await openClient(env.browser, env.docs.url, { viewport: NARROW });
    const page = c.page;
    try {
      const inView = () => page.locator('#sidebar').evaluate((e) => e.getBoundingClientRect().right > 0);
      assert.equal(await inView(), false);
      assert.equal(await page.locator('#m-shade').isVisible(), false);
      for (const sel of ['.lg-only >> nth=0', '#feed-link', '#relay-hint']) assert.equal(await page.locator(sel).isVisible(), false, sel);

      await page.locator('[data-act="openSidebar"]:visible').first().click();
      await waitFor(inView, 'sidebar in view');
      assert.ok(await page.locator('#m-shade').isVisible());
      await page.mouse.click(400, 500);
      await waitFor(async () => !(await inView()), 'sidebar out of view');
      assert.equal(await page.locator('#m-shade').isVisible(), false);

      await page.click('#menu-btn');
      const menu = page.locator('#app-menu');
      assert.deepEqual(await menu.locator('> *').allTextContents(), ['👥 Actief', '📡 Relay feed', '← Terug naar site', '🔔 Meldingen: aan']);
      await page.click('.wl-title');
      assert.equal(await menu.isVisible(), false);

      await page.click('#menu-btn');
      await menu.locator('text=👥 Actief').click();
      assert.equal(await menu.isVisible(), false);
      assert.ok(await page.locator('#ledger-col').isVisible());
      await page.click('#menu-btn');
      await page.click('#menu-btn');
      assert.equal(await menu.isVisible(), false, 'the menu button toggles');
    } finally {
      await c.close();
    }
  });
});

describe('a saved copy of the document', () => {
  test('starts closed on the landing view and opens on the welcome screen, whatever was shown when it was saved', async () => {
    const c = await openClient(env.browser, env.docs.url);
    let saved: string;
    try {
      const page = c.page;
      await connectTo(page, await copyAddress(page));
      await page.click('#ledger-btn');
      await page.click('#paste-btn');
      await page.click('#copy-key-btn');
      await page.click('#qr-btn');
      await page.keyboard.press('Escape'); // the drawn code stays in the markup
      const download = page.waitForEvent('download');
      await page.click('#dl-btn');
      saved = await readFile(await (await download).path(), 'utf8');
    } finally {
      await c.close();
    }
    const ctx = await env.browser.newContext();
    try {
      await ctx.routeWebSocket(/.*/, (ws) => ws.close());
      await ctx.route(`${env.docs.url}/velocrin-lokaal.html`, (r) => r.fulfill({ contentType: 'text/html', body: saved }));
      // A copy stands alone: nothing beside it to fetch.
      const fetched: string[] = [];
      await ctx.route(`${env.docs.url}/qr-reader.wasm`, (r) => {
        fetched.push(r.request().url());
        return r.abort();
      });
      const page = await ctx.newPage();
      await page.goto(`${env.docs.url}/velocrin-lokaal.html`);
      await page.locator('#landing [data-open-app]').first().waitFor();
      assert.equal(await page.locator('#app-ov').isVisible(), false);
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden');
      await page.locator('#landing [data-open-app]').first().click();
      assert.equal(await screen(page), 'welcome');
      assert.deepEqual(await trail(page), { sep1: false, home: false, sep2: false, cur: null });
      for (const id of ['paste-ov', 'ledger-col', 'conv-list .conv-row']) assert.equal(await page.locator('#' + id).isVisible(), false, id);
      assert.ok(await page.locator('#conv-empty').isVisible());
      assert.equal(await page.locator('#copy-key-btn').textContent(), '📋 Kopieer adres');
      assert.equal(await page.locator('#qr-panel').isVisible(), false);
      assert.equal(await page.locator('#qr-box canvas').count(), 0, 'no code of the saving identity');

      // It reads a QR picture with the reader it carries: its own code,
      // dropped on its own connect screen.
      await page.click('#qr-btn');
      await page.keyboard.press('Escape'); // the drawn code stays in the markup
      await page.click('#new-btn');
      const address = await page.evaluate(async () => {
        const png = await new Promise<Blob>((r) => document.querySelector<HTMLCanvasElement>('#qr-box canvas')!.toBlob((b) => r(b!), 'image/png'));
        const dt = new DataTransfer();
        dt.items.add(new File([png], 'code.png', { type: 'image/png' }));
        document.getElementById('peer-key')!.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
        return document.getElementById('my-key-prev')!.textContent;
      });
      await waitFor(async () => (await page.inputValue('#peer-key')) === address, 'the address read in the copy');
      assert.deepEqual(fetched, []);
    } finally {
      await ctx.close();
    }
  });
});

describe('top bar width', () => {
  test('every control of the top bar stays inside the window, down to 320 px, with a long chat name', async () => {
    const c = await openClient(env.browser, env.docs.url, { viewport: { width: 420, height: 740 } });
    const page = c.page;
    try {
      const self = JSON.parse(await copyAddress(page));
      await connectTo(page, JSON.stringify({ ...self, nick: 'Een_heel_lange_naam_die_niet_past' }));
      for (const width of [320, 360, 420, 767]) {
        await page.setViewportSize({ width, height: 740 });
        const outside = await page.evaluate(() =>
          [...document.querySelectorAll<HTMLElement>('.topbar > *')]
            .filter((e) => e.offsetParent !== null && e.getBoundingClientRect().right > innerWidth)
            .map((e) => e.id || e.className),
        );
        assert.deepEqual(outside, [], `${width} px`);
        assert.ok(await page.locator('#nav-cur').isVisible(), `${width} px: the chat name keeps a place`);
      }
      await page.setViewportSize({ width: 320, height: 740 });
      await page.click('#menu-btn');
      assert.ok(await page.locator('#app-menu').isVisible());
    } finally {
      await c.close();
    }
  });
});

describe('frame guard', () => {
  test('a framed copy takes the window or shows nothing', async () => {
    const ctx = await env.browser.newContext();
    await ctx.routeWebSocket(/.*/, (ws) => ws.close());
    const page = await ctx.newPage();
    const logged: string[] = [];
    page.on('console', (m) => logged.push(m.text()));
    try {
      await page.setContent(`<iframe id="f" src="${env.docs.url}/index.html#app" style="width:800px;height:600px"></iframe>`);
      await waitFor(async () => {
        if (page.url().startsWith(env.docs.url)) return true;
        const frame = page.frames().find((f) => f.url().startsWith(env.docs.url));
        return frame ? frame.evaluate(() => document.readyState === 'complete' && document.body.childElementCount === 0) : false;
      }, 'framed document handled');
      if (!page.url().startsWith(env.docs.url)) {
        const frame = page.frames().find((f) => f.url().startsWith(env.docs.url))!;
        assert.equal(await frame.evaluate(() => document.body.innerHTML), '');
        // nothing was started in the framed copy (its start-up logs its version first)
        assert.deepEqual(logged.filter((l) => l.startsWith('VELOCRIN')), []);
      } else {
        await page.locator('#app-ov').waitFor();
      }
    } finally {
      await ctx.close();
    }
  });
});
