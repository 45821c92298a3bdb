// Two people talk through the real document by copy and paste only: each
// pastes the other's address on the connect screen, packets travel through
// the "Kopieer en stuur" box, the paste sheet and a paste into the message
// field. No relay runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import type { Page } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import {
  answerQuestion, bubbles, connectTo, copyAddress, copyLastPacket, openClient, pageErrors, send, waitForBubbles,
  type Client,
} from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();

async function readPacketByPasteSheet(page: Page, pkt: string): Promise<void> {
  await page.click('#paste-btn');
  await page.fill('#paste-ta', pkt);
  await page.click('#paste-read');
  await page.locator('#paste-ov').waitFor({ state: 'hidden' });
}

// A real paste into the message field: the clipboard holds the packet.
async function pasteIntoMessageField(page: Page, pkt: string): Promise<void> {
  await page.evaluate((t) => navigator.clipboard.writeText(t), pkt);
  await page.focus('#msg-inp');
  await page.keyboard.press('Control+V');
}

async function rowId(page: Page, name: string): Promise<string> {
  const id = await page.locator('#conv-list .conv-row', { has: page.locator('.cr-nm', { hasText: name }) }).getAttribute('id');
  return id!.slice(3);
}

const texts = (b: { kind: string; text: string }[], kind: string) => b.filter((x) => x.kind === kind).map((x) => x.text);
// What the user types in "Naam (optioneel)" for B on A's side.
const TYPED = 'getypte naam';

describe('two clients by copy and paste', () => {
  let a: Client;
  let b: Client;
  let addrA: string;
  let addrB: string;

  before(async () => {
    [a, b] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
    addrA = await copyAddress(a.page);
    addrB = await copyAddress(b.page);
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('each pastes the other address and both see the same safety numbers', async () => {
    assert.notEqual(addrA, addrB);
    const nickB = JSON.parse(addrB).nick as string;
    await connectTo(a.page, addrB, TYPED);
    await connectTo(b.page, addrA);

    // a typed name wins over the nick of the address, which names it otherwise
    assert.equal(await a.page.textContent('#ch-nm'), TYPED);
    assert.equal(await a.page.textContent('#nav-cur'), TYPED);
    assert.equal(await b.page.textContent('#ch-nm'), JSON.parse(addrA).nick);
    assert.notEqual(nickB, TYPED);
    assert.equal(await a.page.textContent('#ch-st'), 'Verbonden · quantum-veilig 🔒');

    const sys = texts(await bubbles(a.page), 'sys');
    assert.equal(sys.length, 2);
    assert.match(sys[0], new RegExp(`^🎉 Verbonden met ${TYPED}! Versleuteld via ECDH P-256( \\+ ML-KEM-768)?\\.$`));
    assert.equal(sys[1], '💡 Tip: Bel even en vergelijk de veiligheidsnummers (knop rechtsboven) voor 100% zekerheid.');

    const nums: string[][] = [];
    for (const c of [a, b]) {
      await c.page.click('#sn-btn');
      await c.page.locator('#sn-modal').waitFor({ state: 'visible' });
      nums.push(await c.page.locator('#sn-grid > *').allTextContents());
    }
    assert.equal(nums[0].length, 8);
    for (const n of nums[0]) assert.match(n, /^\d{5}$/);
    assert.deepEqual(nums[0], nums[1]);

    await a.page.click('#sn-copy-btn');
    assert.equal(await a.page.textContent('#sn-copy-btn'), '✓ Gekopieerd!');
    assert.equal(
      await a.page.evaluate(() => navigator.clipboard.readText()),
      'VELOCRIN veiligheidsnummers:\n' + nums[0].join('  '),
    );
    await waitFor(async () => (await a.page.textContent('#sn-copy-btn')) === '📋 Kopieer alle nummers', 'copy label back');
    await a.page.click('.sn-done');
    await b.page.click('.sn-x');
    for (const c of [a, b]) {
      assert.equal(await c.page.locator('#sn-modal').isVisible(), false);
      assert.equal(await c.page.locator('#sn-grid > *').count(), 0, 'no numbers left in the markup');
    }

    // both sides agree on the room and show it in the audit bar
    const idA = await a.page.textContent('#au-id');
    assert.match(idA ?? '', /^[0-9a-f]{8}…$/);
    assert.equal(await b.page.textContent('#au-id'), idA);
  });

  test('a message goes over by the packet box and the paste sheet', async () => {
    await send(a.page, 'Hallo daar');
    const sentA = await waitForBubbles(a.page, (x) => texts(x, 'sent').includes('Hallo daar'), 'sent bubble');
    const mine = sentA.find((x) => x.text === 'Hallo daar')!;
    assert.equal(mine.line, '⏳ · 🔒 pakket tonen ›', 'the relay is wanted but never opens: held for it');
    assert.match(mine.foot, /^\d\d:\d\d⏳$/, 'the bubble\'s mark says what its packet line says');
    assert.equal(await a.page.inputValue('#msg-inp'), '');
    assert.equal(await a.page.textContent('#au-seq'), '#1/0');

    const pkt = await copyLastPacket(a.page);
    const rec = JSON.parse(pkt);
    assert.equal(rec.seq, 0);
    assert.equal(rec.type, 'text');
    const open = (await bubbles(a.page)).find((x) => x.text === 'Hallo daar')!;
    assert.equal(open.line, '⏳ · 🔒 pakket verbergen ‹');
    assert.ok(open.boxShown);

    await readPacketByPasteSheet(b.page, pkt);
    const got = await waitForBubbles(b.page, (x) => texts(x, 'recv').includes('Hallo daar'), 'received bubble');
    assert.equal(got.find((x) => x.kind === 'recv')!.line, '');
    assert.equal(await b.page.textContent('#au-seq'), '#0/1');
    assert.equal(await b.page.textContent('#au-tags'), '1');

    // the same packet again was passed already: the sheet closes without a word or a bubble
    await readPacketByPasteSheet(b.page, pkt);
    assert.equal(texts(await bubbles(b.page), 'recv').length, 1);
    assert.equal(await b.page.textContent('#paste-err'), '');

    // not JSON at all
    await b.page.click('#paste-btn');
    await b.page.fill('#paste-ta', 'zomaar wat tekst');
    await b.page.press('#paste-ta', 'Control+Enter');
    await waitFor(async () => (await b.page.textContent('#paste-err')) === 'Ongeldig pakket — plak de volledige inhoud.', 'not-JSON error');
    await b.page.click('#paste-btn');
    assert.equal(await b.page.locator('#paste-ov').isVisible(), false, 'the button closes an open sheet');
  });

  test('a packet pasted into the message field is recognised and read', async () => {
    await send(b.page, 'Terug van B');
    const pkt = await copyLastPacket(b.page);
    await pasteIntoMessageField(a.page, pkt);
    await waitForBubbles(a.page, (x) => texts(x, 'recv').includes('Terug van B'), 'received via the message field');
    assert.equal(await a.page.inputValue('#msg-inp'), '');
    assert.equal(await a.page.locator('#paste-ov').isVisible(), false, 'a successful read closes the sheet');

    // a JSON object without ct stays where it was pasted
    const noCt = JSON.stringify({ v: 'velocrin-v2', type: 'text', seq: 0, iv: 'aa' });
    await a.page.fill('#msg-inp', '');
    await pasteIntoMessageField(a.page, noCt);
    await a.page.waitForTimeout(200);
    assert.equal(await a.page.inputValue('#msg-inp'), noCt);
    assert.equal(await a.page.locator('#paste-ov').isVisible(), false);
    await a.page.fill('#msg-inp', '');
  });

  test('Shift+Enter makes a new line, Enter sends; the field grows and shrinks back', async () => {
    const inp = a.page.locator('#msg-inp');
    const h0 = await inp.evaluate((e) => e.getBoundingClientRect().height);
    await inp.click();
    await a.page.keyboard.type('regel een');
    for (let i = 0; i < 10; i++) await a.page.keyboard.press('Shift+Enter');
    await a.page.keyboard.type('regel twee');
    assert.equal(await inp.inputValue(), 'regel een' + '\n'.repeat(10) + 'regel twee');
    const h1 = await inp.evaluate((e) => e.getBoundingClientRect().height);
    assert.ok(h1 > h0, 'grows with its content');
    assert.ok(h1 <= 128, 'at most 128 px');
    await a.page.keyboard.press('Enter');
    await waitForBubbles(a.page, (x) => texts(x, 'sent').some((t) => t.startsWith('regel een\n')), 'multi-line bubble');
    assert.equal(await inp.inputValue(), '');
    const h2 = await inp.evaluate((e) => e.getBoundingClientRect().height);
    assert.equal(h2, h0);
  });

  test('PrintScreen adds the warning to the active conversation', async () => {
    await a.page.keyboard.press('PrintScreen');
    const sys = await waitForBubbles(
      a.page,
      (x) => texts(x, 'sys').includes('⚠️ Let op: screenshots zijn niet versleuteld!'),
      'screenshot line',
    );
    const line = sys.find((x) => x.text.startsWith('⚠️ Let op'))!;
    assert.equal(line.foot, '');
    assert.equal(line.line, '');
  });

  test('after switching away and back the timeline is redrawn with closed packet boxes', async () => {
    const before = await bubbles(a.page);
    await a.page.click('#nav-home');
    await a.page.locator('#welcome').waitFor({ state: 'visible' });
    assert.equal(await a.page.locator('#conv-list .conv-row.active').count(), 0);
    await a.page.click('#conv-list .conv-row');
    const again = await bubbles(a.page);
    assert.deepEqual(
      again.map((x) => [x.kind, x.text, x.foot]),
      before.map((x) => [x.kind, x.text, x.foot]),
    );
    assert.ok(again.every((x) => !x.boxShown));
    assert.ok(again.filter((x) => x.kind === 'sent').every((x) => x.line === '⏳ · 🔒 pakket tonen ›'));
    assert.deepEqual(pageErrors(a.page), []);
    assert.deepEqual(pageErrors(b.page), []);
  });

  test('three conversations at most; closing and deleting pick the right next chat', async () => {
    const page = a.page;
    const bareB = JSON.parse(addrB).ecdh as string;
    const spaced = bareB.replace(/(.{16})/g, '$1\n ');
    await connectTo(page, spaced, 'Twee');
    assert.equal(await page.textContent('#ch-nm'), 'Twee');

    // a second conversation with the same peer has the same chains, so an old
    // packet of the first one is caught by the nonce log
    await send(b.page, 'Oud pakket');
    const old = await copyLastPacket(b.page);
    await page.click('#conv-list .conv-row >> nth=0');
    await readPacketByPasteSheet(page, old);
    await waitForBubbles(page, (x) => texts(x, 'recv').includes('Oud pakket'), 'old packet read in the first chat');
    await page.click('#conv-list .conv-row >> nth=1');
    await page.click('#paste-btn');
    await page.fill('#paste-ta', old);
    await page.click('#paste-read');
    await waitFor(async () => (await page.textContent('#paste-err')) !== '', 'replay refusal');
    assert.equal(await page.textContent('#paste-err'), 'Dit pakket is al gelezen (replay-bescherming).');
    assert.equal(await page.textContent('#au-rep'), '1');
    assert.ok(await page.locator('#au-rep-it').isVisible());
    await page.click('#paste-ov .btn-second');

    await connectTo(page, bareB);
    assert.equal(await page.textContent('#ch-nm'), 'Amice 3');
    assert.equal(await page.locator('#au-rep-it').isVisible(), false, 'the replay item belongs to the other chat');
    const names = async () => page.locator('#conv-list .cr-nm').allTextContents();
    assert.deepEqual(await names(), [TYPED, 'Twee', 'Amice 3']);
    assert.ok(await page.locator('#new-btn').isDisabled());

    // the welcome button refuses a fourth with the toast and stays put
    await page.click('#nav-home');
    await page.click('#wl-new');
    await page.locator('.toast', { hasText: 'Je hebt al 3 gesprekken. Sluit er eerst één.' }).waitFor();
    assert.ok(await page.locator('#welcome').isVisible());
    assert.equal(await page.locator('#conn-scr').isVisible(), false);
    assert.ok(await page.locator('#new-btn').isDisabled(), 'still disabled after the switch');

    // a declined close changes nothing
    await page.click('#ci-' + (await rowId(page, 'Amice 3')));
    await page.click('#end-btn');
    assert.equal(await answerQuestion(page, false), 'Gesprek met Amice 3 sluiten?');
    assert.equal((await names()).length, 3);
    assert.equal(await page.textContent('#ch-nm'), 'Amice 3');

    // deleting a row that is not active keeps the chat on screen
    await page.hover('#conv-list .conv-row >> nth=1');
    await page.click('#conv-list .conv-row >> nth=1 >> .cr-del');
    assert.equal(await answerQuestion(page, true), 'Gesprek met Twee verwijderen?');
    assert.deepEqual(await names(), [TYPED, 'Amice 3']);
    assert.equal(await page.textContent('#ch-nm'), 'Amice 3');
    assert.ok(await page.locator('#new-btn').isEnabled(), 'enabled again below the limit');

    // closing the active chat shows the first one in the list
    await page.click('#end-btn');
    assert.equal(await answerQuestion(page, true), 'Gesprek met Amice 3 sluiten?');
    assert.deepEqual(await names(), [TYPED]);
    assert.equal(await page.textContent('#ch-nm'), TYPED);
    assert.ok(await page.locator('#conv-list .conv-row.active').isVisible());
  });

  test('the bubbles are out of reach of page scripts', async () => {
    const seen = await a.page.evaluate(() => {
      const host = document.getElementById('msgs-host')!;
      return {
        shadow: host.shadowRoot,
        text: document.body.innerText.includes('Hallo daar'),
        markup: document.documentElement.outerHTML.includes('Hallo daar'),
      };
    });
    assert.deepEqual(seen, { shadow: null, text: false, markup: false });
    assert.ok(texts(await bubbles(a.page), 'sent').includes('Hallo daar'));
  });
});

describe('markup in every text that enters is shown as text', () => {
  // short enough for the 30-character name field
  const PAYLOAD = '<img src=x onerror=__pwned=1>';
  let a: Client;
  let b: Client;

  before(async () => {
    [a, b] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('names, nicks, messages, pasted packets and errors', async () => {
    const addrA = await copyAddress(a.page);
    const addrB = await copyAddress(b.page);
    // B's address with a hostile nick; A's conversation takes that nick as its name
    const evilB = JSON.stringify({ ...JSON.parse(addrB), nick: PAYLOAD });
    await connectTo(a.page, evilB);
    await connectTo(b.page, JSON.stringify({ ecdh: JSON.parse(addrA).ecdh }), PAYLOAD);

    for (const c of [a, b]) {
      assert.equal(await c.page.textContent('#ch-nm'), PAYLOAD);
      assert.equal(await c.page.textContent('#nav-cur'), PAYLOAD);
      assert.equal(await c.page.textContent('#conv-list .cr-nm'), PAYLOAD);
      const sys = texts(await bubbles(c.page), 'sys');
      assert.ok(sys[0].startsWith(`🎉 Verbonden met ${PAYLOAD}!`), sys[0]);
    }
    // no avatar fallback letter was built from markup either
    assert.equal(await a.page.locator('#ch-av img, #conv-list img').count(), 0);

    await send(a.page, PAYLOAD);
    const pkt = await copyLastPacket(a.page);
    await readPacketByPasteSheet(b.page, pkt);
    await waitForBubbles(b.page, (x) => texts(x, 'recv').includes(PAYLOAD), 'hostile text shown literally');
    assert.ok(texts(await bubbles(a.page), 'sent').includes(PAYLOAD));

    // a pasted text that is no packet, into the sheet and into the message field
    await b.page.click('#paste-btn');
    await b.page.fill('#paste-ta', PAYLOAD);
    await b.page.click('#paste-read');
    await waitFor(async () => (await b.page.textContent('#paste-err')) !== '', 'error line');
    await b.page.click('#paste-btn');
    await b.page.evaluate((t) => navigator.clipboard.writeText(t), PAYLOAD);
    await b.page.focus('#msg-inp');
    await b.page.keyboard.press('Control+V');
    await b.page.waitForTimeout(150);
    assert.equal(await b.page.inputValue('#msg-inp'), PAYLOAD);

    // a packet whose members carry markup fails, and its error shows as text
    await b.page.click('#paste-btn');
    await b.page.fill('#paste-ta', JSON.stringify({ v: PAYLOAD, type: PAYLOAD, seq: 5, iv: PAYLOAD, ct: PAYLOAD }));
    await b.page.click('#paste-read');
    await waitFor(async () => (await b.page.textContent('#paste-err')) !== '', 'error for hostile packet');

    // the address field's error line and the close question
    await a.page.click('#new-btn');
    await a.page.fill('#peer-key', PAYLOAD);
    await a.page.click('#conn-btn');
    await waitFor(async () => a.page.locator('#conn-err').isVisible(), 'connect error');
    assert.equal(await a.page.textContent('#conn-err'), 'Ongeldig adres. Heb je het volledige adres geplakt?');
    await a.page.click('.conn-btns .btn-second');
    await a.page.click('#end-btn');
    assert.equal(await answerQuestion(a.page, false), `Gesprek met ${PAYLOAD} sluiten?`);

    await a.page.waitForTimeout(300);
    for (const c of [a, b]) {
      assert.equal(await c.page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned), undefined);
      assert.equal(await c.page.locator('img[src="x"]').count(), 0);
      assert.deepEqual(pageErrors(c.page), []);
    }
  });
});

describe('with a relay that takes packets and answers nothing', () => {
  test('sent packets wait with "⏳", the socket counts as down, and the header drops its relay word at once', async () => {
    const frames: string[] = [];
    let up = true;
    const c = await openClient(env.browser, env.docs.url, {
      relay: (ws) => {
        if (!up) return void ws.close();
        ws.onMessage((m) => void frames.push(String(m)));
      },
    });
    try {
      const page = c.page;
      await waitFor(async () => (await page.textContent('#rl-lbl')) === '🟢 Online', 'relay online');
      await connectTo(page, await copyAddress(page));
      assert.equal(await page.textContent('#ch-st'), '📡 Relay · Verbonden · quantum-veilig 🔒');

      await send(page, 'via de relay');
      const sent = await waitForBubbles(page, (x) => texts(x, 'sent').includes('via de relay'), 'sent bubble');
      const mine = sent.find((x) => x.text === 'via de relay')!;
      assert.equal(mine.line, '⏳ · 🔒 pakket tonen ›', 'handed over, but nobody vouched for it');
      assert.match(mine.foot, /⏳$/);
      const pkt = JSON.parse(await copyLastPacket(page));
      await waitFor(() => frames.some((f) => f.includes(pkt.iv)), 'packet handed to the relay');

      // Nothing answers the joins: the socket counts as down, and the header
      // says so without the chat being drawn anew.
      up = false;
      await waitFor(async () => (await page.textContent('#rl-lbl')) !== '🟢 Online', 'relay counted as down', 15_000);
      assert.equal(await page.textContent('#ch-st'), 'Verbonden · quantum-veilig 🔒');
      const held = (await bubbles(page)).find((x) => x.text === 'via de relay')!;
      assert.match(held.line, /^⏳ · 🔒 pakket verbergen/, 'still held for the next socket, its box still open');
      await page.click('#nav-home');
      await page.click('#conv-list .conv-row');
      assert.equal(await page.textContent('#ch-st'), 'Verbonden · quantum-veilig 🔒');
      assert.deepEqual(pageErrors(page), []);
    } finally {
      await c.close();
    }
  });
});
