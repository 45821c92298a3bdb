// The confirmation questions are the document's own dialog, in Dutch, usable
// from the keyboard: Enter confirms, Escape cancels, Tab stays inside, and
// the focus goes back to where it was. The engine's own dialog never shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { BUILD_DIR } from '../support/paths.ts';
import { connectTo, copyAddress, openClient, pageErrors, type Client } from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');

const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.id);

describe('confirmation dialog', () => {
  let c: Client;
  const engineDialogs: string[] = [];
  let nick: string;

  before(async () => {
    c = await openClient(env.browser, env.docs.url);
    c.page.on('dialog', (d) => {
      engineDialogs.push(d.message());
      void d.dismiss();
    });
    const address = await copyAddress(c.page);
    nick = JSON.parse(address).nick;
    await connectTo(c.page, address);
  });
  after(async () => c?.close());

  test('its texts and buttons, and where the focus starts', async () => {
    const page = c.page;
    await page.click('#end-btn');
    await page.locator('#confirm-modal').waitFor();
    assert.equal(await page.textContent('#confirm-text'), `Gesprek met ${nick} sluiten?`);
    assert.deepEqual(await page.locator('#confirm-modal button').allTextContents(), ['Annuleer', 'OK']);
    assert.equal(await focused(page), 'OK');
    await page.screenshot({ path: join(SHOTS, 'confirm-1280.png') });
    await page.keyboard.press('Escape');
  });

  test('the safety-number dialog keeps Tab inside and closes with Escape', async () => {
    const page = c.page;
    await page.click('#sn-btn');
    await page.locator('#sn-modal').waitFor();
    assert.equal(await focused(page), '✓ Geverifieerd — sluit');
    const seen = new Set<string | undefined>();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      seen.add(await page.evaluate(() => document.getElementById('sn-modal')!.contains(document.activeElement)) ? 'in' : 'out');
    }
    assert.deepEqual([...seen], ['in']);
    await page.keyboard.press('Escape');
    await page.locator('#sn-modal').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'sn-btn');
    assert.equal(await page.locator('#sn-grid > *').count(), 0);
  });

  // Each way of answering; all but the last keep the conversation.
  const cases: { name: string; answer: (p: Page) => Promise<void>; closes: boolean }[] = [
    { name: 'Escape', answer: (p) => p.keyboard.press('Escape'), closes: false },
    { name: 'Annuleer clicked', answer: (p) => p.click('#confirm-modal .cf-cancel'), closes: false },
    { name: 'a click beside the card', answer: (p) => p.mouse.click(5, 5), closes: false },
    {
      name: 'Tab and Shift+Tab stay on the two buttons; Enter on Annuleer cancels',
      answer: async (p) => {
        const seen: (string | undefined)[] = [];
        for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
          await p.keyboard.press(key);
          seen.push(await focused(p));
        }
        assert.deepEqual(seen, ['Annuleer', 'OK', 'Annuleer', 'OK']);
        await p.keyboard.press('Shift+Tab');
        await p.keyboard.press('Enter');
      },
      closes: false,
    },
    { name: 'Enter', answer: (p) => p.keyboard.press('Enter'), closes: true },
  ];
  for (const k of cases) {
    test(`answered by ${k.name}`, async () => {
      const page = c.page;
      await page.focus('#end-btn');
      await page.keyboard.press('Enter'); // the header button from the keyboard
      await page.locator('#confirm-modal').waitFor();
      await k.answer(page);
      await page.locator('#confirm-modal').waitFor({ state: 'detached' });
      const rows = await page.locator('#conv-list .conv-row').count();
      if (k.closes) {
        assert.equal(rows, 0);
        assert.ok(await page.locator('#welcome').isVisible());
      } else {
        assert.equal(rows, 1);
        assert.equal(await page.textContent('#ch-nm'), nick);
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'end-btn', 'focus back on the button');
      }
    });
  }

  test('the engine never asked', () => {
    assert.deepEqual(engineDialogs, []);
    assert.deepEqual(pageErrors(c.page), []);
  });
});
