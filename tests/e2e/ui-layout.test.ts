// The chat header holds at every window width the desktop window allows,
// with the online column open or closed: the name stays readable, the
// buttons stay in the header without touching each other, and the message
// field keeps room to type. Screenshots of each width go to the build's
// screenshot folder to be looked at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { BUILD_DIR } from '../support/paths.ts';
import { connectTo, copyAddress, openClient, pageErrors, type Client } from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');
const WIDTHS = [800, 900, 1023, 1280, 1920];

interface Box { x: number; y: number; w: number; h: number }
interface Layout {
  main: Box;
  head: Box;
  name: Box & { full: number };
  status: Box & { full: number };
  buttons: (Box & { label: string; reached: boolean })[];
  field: Box & { reached: boolean };
  nameReached: boolean;
}

// As text: the test runner's transform would name the inner functions with
// a helper the page does not have.
const MEASURE = `(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  const q = (sel) => document.querySelector(sel);
  // what a click at the middle of el would reach
  const reached = (el) => {
    const r = el.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!at && (at === el || el.contains(at));
  };
  return {
    main: box(q('#main-area')),
    head: box(q('#chat-head')),
    name: { ...box(q('#ch-nm')), full: q('#ch-nm').scrollWidth },
    status: { ...box(q('#ch-st')), full: q('#ch-st').scrollWidth },
    buttons: Array.from(document.querySelectorAll('#chat-head .ch-btn'))
      .filter((b) => b.offsetParent !== null)
      .map((b) => ({ ...box(b), label: b.title, reached: reached(b) })),
    field: { ...box(q('#msg-inp')), reached: reached(q('#msg-inp')) },
    nameReached: reached(q('#ch-nm')),
  };
})()`;

const measure = (page: Page) => page.evaluate(MEASURE) as Promise<Layout>;

const overlap = (a: Box, b: Box) => a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5;
const inside = (a: Box, outer: Box) => a.x >= outer.x - 0.5 && a.x + a.w <= outer.x + outer.w + 0.5;

async function setColumn(page: Page, open: boolean): Promise<void> {
  if ((await page.locator('#ledger-col').isVisible()) === open) return;
  if (await page.locator('#ledger-btn').isVisible()) await page.click('#ledger-btn');
  else {
    await page.click('#menu-btn');
    await page.click('#app-menu [data-act="toggleLedger"]');
  }
  await page.locator('#ledger-col').waitFor({ state: open ? 'visible' : 'hidden' });
}

describe('chat header at every width', () => {
  let c: Client;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    c = await openClient(env.browser, env.docs.url);
    await connectTo(c.page, await copyAddress(c.page));
  });
  after(async () => c?.close());

  // the auto-wipe button's longest label ("⏱ Wis na 30min") the second time round
  for (const wipe of [0, 30]) {
    for (const open of [false, true]) {
      for (const width of WIDTHS) {
        test(`${width} px, online column ${open ? 'open' : 'closed'}${wipe ? ', auto-wipe on' : ''}`, async () => {
          const page = c.page;
          while ((await page.getAttribute('#destruct-btn', 'aria-label')) !== (wipe ? `Wis na ${wipe}min` : 'Auto-wis')) {
            await page.click('#destruct-btn');
          }
          await page.setViewportSize({ width, height: 860 });
          await setColumn(page, open);
          const shot = `chat-header-${width}${open ? '-column' : ''}${wipe ? '-wipe' : ''}.png`;
          await page.screenshot({ path: join(SHOTS, shot), clip: { x: 0, y: 0, width, height: 260 } });
          const l = await measure(page);
          assert.equal(l.buttons.length, 4, 'all four header buttons show');
          assert.ok(inside(l.head, l.main), 'the header stays in the main area');
          for (const b of l.buttons) {
            assert.ok(inside(b, l.head), `${b.label} inside the header`);
            assert.ok(b.reached, `${b.label} not covered`);
          }
          assert.ok(l.nameReached && l.field.reached, 'name and message field not covered');
          for (let i = 0; i < l.buttons.length; i++) {
            for (let j = i + 1; j < l.buttons.length; j++) assert.ok(!overlap(l.buttons[i], l.buttons[j]), `${l.buttons[i].label} / ${l.buttons[j].label}`);
            assert.ok(!overlap(l.buttons[i], l.name) && !overlap(l.buttons[i], l.status), `${l.buttons[i].label} clear of the name`);
          }
          // readable: the whole nick, or at least 110 px of it (scroll widths are whole pixels)
          const shows = (b: Box & { full: number }, least: number) => b.w + 1 >= Math.min(b.full, least);
          assert.ok(shows(l.name, 110), `name ${l.name.w} of ${l.name.full} px`);
          assert.ok(shows(l.status, 110), `status ${l.status.w} of ${l.status.full} px`);
          if (width >= 1280) assert.ok(shows(l.status, Infinity), `the whole status line: ${l.status.w} of ${l.status.full} px`);
          assert.ok(l.field.w >= 160, `message field ${l.field.w} px`);
        });
      }
    }
  }

  test('no page errors', () => assert.deepEqual(pageErrors(c.page), []));
});
