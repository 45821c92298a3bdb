// What the file tests need beyond ui-client.ts: every row of the closed
// message area with its classes, text and inline style (progress cards and
// fading bubbles included), packets taken from a chosen sent bubble, and the
// paste sheet on the other side.
import type { Download, Page } from 'playwright-core';
import { clickInArea, readClipboard } from './ui-client.ts';
import { waitFor } from '../support/net.ts';
import { attr, cdp, classes, messageArea, textOf, type DomNode } from './support/dom.ts';

export interface Row {
  cls: string[];
  text: string;
  style: string; // the row's inline style
  parts: Record<string, { text: string; style: string }>; // first element of each class inside
}

function collectParts(n: DomNode, into: Row['parts']): void {
  for (const c of n.children ?? []) {
    for (const k of classes(c)) into[k] ??= { text: textOf(c), style: attr(c, 'style') };
    collectParts(c, into);
  }
}

export async function rows(page: Page): Promise<Row[]> {
  const area = await messageArea(page);
  if (!area) return [];
  return (area.children ?? []).map((r) => {
    const parts: Row['parts'] = {};
    collectParts(r, parts);
    return { cls: classes(r), text: textOf(r), style: attr(r, 'style'), parts };
  });
}

// Computed opacity and transform of the first row whose text starts with
// `start`, or null when there is none.
export async function rowLook(page: Page, start: string): Promise<{ opacity: string; transform: string } | null> {
  const s = await cdp(page);
  const area = await messageArea(page);
  const row = (area?.children ?? []).find((r) => textOf(r).startsWith(start));
  if (!row) return null;
  const { object } = (await s.send('DOM.resolveNode', { nodeId: row.nodeId })) as { object: { objectId: string } };
  const { result } = (await s.send('Runtime.callFunctionOn', {
    objectId: object.objectId,
    functionDeclaration: 'function () { const c = getComputedStyle(this); return { opacity: c.opacity, transform: c.transform }; }',
    returnByValue: true,
  })) as { result: { value: { opacity: string; transform: string } } };
  return result.value;
}

export const ofKind = (rs: Row[], kind: string) => rs.filter((r) => r.cls.includes(kind));
export const sysTexts = async (page: Page) => ofKind(await rows(page), 'sys').map((r) => r.text);

// The packet of the n-th sent bubble with a packet line (from the end when n < 0).
export async function packetOf(page: Page, n: number): Promise<string> {
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await clickInArea(page, 'pline', '', n);
  await clickInArea(page, 'pcopy', '', n);
  const text = await waitFor(async () => {
    const t = await readClipboard(page);
    return t.startsWith('{') ? t : '';
  }, 'packet on the clipboard', 30_000);
  await clickInArea(page, 'pline', '', n); // closed again
  return text;
}

// Reads packets on the other side by the paste sheet, lowest number first so
// none is stepped over.
export async function deliver(page: Page, packets: string[]): Promise<void> {
  const sorted = [...packets].sort((x, y) => JSON.parse(x).seq - JSON.parse(y).seq);
  for (const pkt of sorted) {
    await page.click('#paste-btn');
    await page.locator('#paste-ta').evaluate((ta, t) => {
      (ta as HTMLTextAreaElement).value = t;
    }, pkt);
    await page.click('#paste-read');
    await page.locator('#paste-ov').waitFor({ state: 'hidden', timeout: 60_000 }).catch(async (e) => {
      throw new Error(`${(e as Error).message}; paste error: ${await page.textContent('#paste-err')}`);
    });
  }
}

// Clicks the n-th received file bubble and gives the download it starts.
export async function saveReceived(page: Page, n: number): Promise<Download> {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 30_000 }), clickInArea(page, 'file', '', n)]);
  return dl;
}
