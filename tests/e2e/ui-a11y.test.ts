// What a screen reader gets, read from chromium's accessibility tree (the
// DevTools protocol's, which sees into the closed message area): Dutch names
// for the icon-only buttons, conversation rows and received files as
// buttons, the timeline as a live log whose messages are articles named by
// sender and time, and toasts through a live status region. Two clients by copy and
// paste, no relay.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import type { Page } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import { cdp } from './support/dom.ts';
import { copyAddress, copyLastPacket, connectTo, openClient, send, waitForBubbles, type Client } from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();

interface AxNode {
  nodeId: string;
  ignored: boolean;
  role?: { value: string };
  name?: { value: string };
  properties?: { name: string; value: { value: unknown } }[];
  childIds?: string[];
  backendDOMNodeId?: number;
}

async function axTree(page: Page): Promise<AxNode[]> {
  const s = await cdp(page);
  const { nodes } = (await s.send('Accessibility.getFullAXTree')) as { nodes: AxNode[] };
  return nodes;
}

const role = (n: AxNode) => (n.ignored ? '' : (n.role?.value ?? ''));
const name = (n: AxNode) => n.name?.value ?? '';
const prop = (n: AxNode, p: string) => n.properties?.find((x) => x.name === p)?.value.value;

// Every text below a node, in order, as a reader walks it.
function textBelow(nodes: AxNode[], n: AxNode): string {
  const byId = new Map(nodes.map((x) => [x.nodeId, x]));
  const out: string[] = [];
  const walk = (x: AxNode) => {
    if (role(x) === 'StaticText') out.push(name(x));
    for (const id of x.childIds ?? []) {
      const c = byId.get(id);
      if (c) walk(c);
    }
  };
  walk(n);
  return out.join('');
}

async function readByPasteSheet(page: Page, pkt: string): Promise<void> {
  await page.click('#paste-btn');
  await page.fill('#paste-ta', pkt);
  await page.click('#paste-read');
  await page.locator('#paste-ov').waitFor({ state: 'hidden' });
}

describe('the accessibility tree in chromium', () => {
  let a: Client;
  let b: Client;

  before(async () => {
    [a, b] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
    const addrA = await copyAddress(a.page);
    const addrB = await copyAddress(b.page);
    await connectTo(a.page, addrB, 'Bea');
    await connectTo(b.page, addrA);
    // b sends a text and a file; a reads both by hand
    await send(b.page, 'hallo a');
    await readByPasteSheet(a.page, await copyLastPacket(b.page));
    await b.page.setInputFiles('#file-inp', [{ name: 'foto.png', mimeType: 'image/png', buffer: Buffer.from([1, 2, 3]) }]);
    await waitForBubbles(b.page, (x) => x.some((m) => m.kind === 'sent' && m.text.includes('foto.png')), 'the file sent');
    await readByPasteSheet(a.page, await copyLastPacket(b.page));
    await send(a.page, 'terug');
    await waitForBubbles(a.page, (x) => x.filter((m) => m.kind !== 'sys').length === 3, 'three messages at a');
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('icon-only buttons have Dutch names', async () => {
    const buttons = (await axTree(a.page)).filter((n) => role(n) === 'button').map(name);
    for (const want of ['Bestand versturen', 'Pakket plakken en lezen', 'Versturen', 'Nieuw gesprek', 'Verifieer', 'Auto-wis', 'Sluit', 'Menu']) {
      assert.ok(buttons.includes(want), `no button named "${want}" among ${JSON.stringify(buttons)}`);
    }
    const fields = (await axTree(a.page)).filter((n) => role(n) === 'textbox').map(name);
    assert.ok(fields.includes('Bericht'), JSON.stringify(fields));
  });

  test('a conversation row is a button named by its name, and the active one is marked', async () => {
    const rows = (await axTree(a.page)).filter((n) => role(n) === 'button' && name(n).startsWith('Bea'));
    assert.equal(rows.length, 1, JSON.stringify(rows.map(name)));
    assert.equal(await a.page.getAttribute('#conv-list .conv-row.active .cr-open', 'aria-current'), 'true');
    const del = (await axTree(a.page)).filter((n) => role(n) === 'button' && name(n) === 'Gesprek met Bea verwijderen');
    assert.equal(del.length, 1);
  });

  test('the timeline is a polite live log; each message says who sent it and when; a received file is a button', async () => {
    const nodes = await axTree(a.page);
    const log = nodes.find((n) => role(n) === 'log');
    assert.ok(log, 'no log in the tree');
    assert.equal(name(log), 'Berichten');
    assert.equal(prop(log, 'live'), 'polite');
    const at = /^(Bea|Jij) om ([01]\d|2[0-3]):[0-5]\d$/;
    const articles = nodes.filter((n) => role(n) === 'article').map((n) => [name(n).replace(/\d\d:\d\d$/, 'HH:MM'), textBelow(nodes, n)]);
    assert.ok(nodes.filter((n) => role(n) === 'article').every((n) => at.test(name(n))), JSON.stringify(articles));
    assert.deepEqual(
      articles.map(([who, text]) => [who, text.replace(/\d\d:\d\d.*$/s, '')]),
      [['Bea om HH:MM', 'hallo a'], ['Bea om HH:MM', '🖼️foto.png3B · Tik om te openen'], ['Jij om HH:MM', 'terug']],
    );
    assert.match(textBelow(nodes, log), /🎉 Verbonden met Bea!/, 'system lines are in the log too');
    const file = nodes.find((n) => role(n) === 'button' && name(n).includes('foto.png'));
    assert.ok(file, 'the received file is no button');
    assert.match(name(file), /Tik om te openen/);
  });

  test('after sending a file or pressing ➤ the keys go to the message field', async () => {
    const page = a.page;
    const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
    await page.focus('#file-btn');
    await page.setInputFiles('#file-inp', [{ name: 'terug.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await waitFor(async () => (await focused()) === 'msg-inp', 'the focus back in the message field after a file');
    await page.fill('#msg-inp', 'met de knop');
    await page.click('#send-btn');
    await waitForBubbles(page, (x) => x.some((m) => m.kind === 'sent' && m.text === 'met de knop'), 'sent by the button');
    assert.equal(await focused(), 'msg-inp');
  });

  test('a toast is read through the live status region', async () => {
    await a.page.click('#export-btn');
    const region = await a.page.waitForFunction(() => document.getElementById('toast-live')?.textContent || null);
    const said = String(await region.jsonValue());
    const nodes = await axTree(a.page);
    const status = nodes.filter((n) => role(n) === 'status' && prop(n, 'live') === 'polite');
    assert.ok(status.some((n) => textBelow(nodes, n) === said), `no live status saying "${said}"`);
  });
});
