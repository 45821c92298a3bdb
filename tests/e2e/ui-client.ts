// One messenger client in its own browser context for the interface tests:
// its own storage (so its own identity), the clipboard allowed, and no relay
// reachable, so every packet goes by hand. The bubbles sit in a closed shadow
// root that page scripts cannot reach; the tests read and click them through
// the DevTools protocol, which sees every tree.
import type { Browser, BrowserContext, Page, WebSocketRoute } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import { cdp, find, hasAttr, hasClass, messageArea, textOf, type DomNode } from './support/dom.ts';

export interface Client {
  ctx: BrowserContext;
  page: Page;
  close: () => Promise<void>;
}

export const WIDE = { width: 1280, height: 860 };
export const NARROW = { width: 420, height: 860 };

export async function openClient(
  browser: Browser,
  docUrl: string,
  opts: {
    viewport?: { width: number; height: number };
    hash?: string;
    init?: string;
    relay?: (ws: WebSocketRoute) => void; // stands in for the relay; by default every socket closes at once
  } = {},
): Promise<Client> {
  const ctx = await browser.newContext({ viewport: opts.viewport ?? WIDE });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(docUrl).origin });
  // No relay: sockets close at once, HTTP requests to it fail.
  await ctx.routeWebSocket(/.*/, opts.relay ?? ((ws) => ws.close()));
  await ctx.route(/\/(health|api\/)/, (r) => r.abort());
  if (opts.init) await ctx.addInitScript(opts.init);
  const page = await ctx.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  (page as Page & { errors?: string[] }).errors = errors;
  await page.goto(`${docUrl}/index.html${opts.hash ?? '#app'}`);
  return { ctx, page, close: () => ctx.close() };
}

export function pageErrors(page: Page): string[] {
  return (page as Page & { errors?: string[] }).errors ?? [];
}

// The contact address as the user gets it: the copy button, then the clipboard.
export async function copyAddress(page: Page): Promise<string> {
  await waitFor(
    async () => {
      const t = (await page.locator('#my-key-prev').textContent()) ?? '';
      return t.startsWith('{');
    },
    'identity ready',
    20_000,
  );
  const narrow = await openSidebarIfNarrow(page);
  // Other pages of the same browser write the clipboard too: wait for this
  // page's own address, pressing the button again if another write won.
  const shown = async () => (await page.locator('#my-key-prev').textContent()) ?? '';
  await page.evaluate(() => navigator.clipboard.writeText(''));
  const text = await waitFor(async () => {
    await page.click('#copy-key-btn');
    const t = await waitFor(async () => readClipboard(page), 'a clipboard write', 2_000).catch(() => '');
    return t === (await shown()) ? t : '';
  }, 'address on the clipboard');
  if (narrow) await page.mouse.click(page.viewportSize()!.width - 10, 400); // the shade closes it
  return text;
}

// On a narrow screen the sidebar is out of view until opened; true when it
// was opened.
export async function openSidebarIfNarrow(page: Page): Promise<boolean> {
  if ((page.viewportSize()?.width ?? 1280) >= 768) return false;
  await page.locator('[data-act="openSidebar"]:visible').first().click();
  await page.locator('#sidebar.open').waitFor();
  return true;
}

export async function connectTo(page: Page, address: string, name = ''): Promise<void> {
  if (!(await page.locator('#conn-scr').isVisible())) {
    await openSidebarIfNarrow(page);
    await page.click('#new-btn');
  }
  // The screen moves the focus to the address field 80 ms after it opens (a
  // frozen clock holds that back); keys typed into the name field just then
  // land in the address, so the fields are filled until both hold their text.
  await waitFor(async () => {
    await page.fill('#peer-name', '');
    await page.fill('#peer-key', address);
    if (name) await page.fill('#peer-name', name);
    return (await page.inputValue('#peer-key')) === address && (!name || (await page.inputValue('#peer-name')) === name);
  }, 'the address and name typed in');
  await page.click('#conn-btn');
  await waitFor(async () => {
    if (await page.locator('#conn-err').isVisible()) throw new Error('connect failed: ' + (await page.textContent('#conn-err')));
    return page.locator('#chat-head').isVisible();
  }, 'chat screen after connecting', 15_000).catch(async (e) => {
    const err = await page.locator('#conn-err').textContent();
    throw new Error(`${e.message}; error line: ${err}`);
  });
}

export async function send(page: Page, text: string): Promise<void> {
  await page.fill('#msg-inp', text);
  await page.press('#msg-inp', 'Enter');
}

// The document's own confirmation: waits for it, answers OK or Annuleer
// and gives back the question it asked.
export async function answerQuestion(page: Page, yes: boolean): Promise<string> {
  await page.locator('#confirm-modal').waitFor();
  const q = (await page.textContent('#confirm-text')) ?? '';
  await page.click(yes ? '#confirm-modal .cf-ok' : '#confirm-modal .cf-cancel');
  await page.locator('#confirm-modal').waitFor({ state: 'detached' });
  return q;
}

export async function readClipboard(page: Page): Promise<string> {
  return page.evaluate(() => navigator.clipboard.readText());
}

// ---- the closed message area, seen through the DevTools protocol ----

// The message area; here, not finding it is an error.
async function shownArea(page: Page): Promise<DomNode> {
  const area = await messageArea(page);
  if (!area) throw new Error('message area missing (no shadow root or no area container)');
  return area;
}

export interface Bubble {
  kind: 'sent' | 'recv' | 'sys';
  text: string; // the bubble's or pill's text
  foot: string; // time and marks
  line: string; // the packet line, '' when there is none
  boxShown: boolean;
}

function collectBubbles(area: DomNode): Bubble[] {
  const out: Bubble[] = [];
  for (const row of area.children ?? []) {
    if (hasClass(row, 'sys')) {
      out.push({ kind: 'sys', text: textOf(row), foot: '', line: '', boxShown: false });
      continue;
    }
    const kind = hasClass(row, 'sent') ? 'sent' : 'recv';
    const body = find(row, (n) => hasClass(n, 'bubble') || hasClass(n, 'file'));
    const foot = find(row, (n) => hasClass(n, 'foot'));
    const line = find(row, (n) => hasClass(n, 'pline'));
    const box = find(row, (n) => hasClass(n, 'pbox'));
    out.push({
      kind,
      text: body ? textOf(body) : '',
      foot: foot ? textOf(foot) : '',
      line: line ? textOf(line) : '',
      boxShown: !!box && !hasAttr(box, 'hidden'),
    });
  }
  return out;
}

export async function bubbles(page: Page): Promise<Bubble[]> {
  return collectBubbles(await shownArea(page));
}

// Clicks, inside the closed area, the n-th element (from the end when n < 0)
// with this class whose text starts with `label`.
export async function clickInArea(page: Page, cls: string, label: string, n = -1): Promise<void> {
  const area = await shownArea(page);
  const hits: DomNode[] = [];
  const walk = (x: DomNode) => {
    if (hasClass(x, cls) && textOf(x).startsWith(label)) hits.push(x);
    for (const c of x.children ?? []) walk(c);
  };
  walk(area);
  const node = hits.at(n);
  if (!node) throw new Error(`no ${cls} "${label}" in the message area`);
  const s = await cdp(page);
  const { object } = (await s.send('DOM.resolveNode', { nodeId: node.nodeId })) as { object: { objectId: string } };
  await s.send('Runtime.callFunctionOn', { objectId: object.objectId, functionDeclaration: 'function () { this.click(); }' });
}

// The whole packet of the last sent bubble, as its copy button hands it over.
export async function copyLastPacket(page: Page): Promise<string> {
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await clickInArea(page, 'pline', '');
  await clickInArea(page, 'pcopy', '📋 Kopieer en stuur');
  return waitFor(async () => {
    const t = await readClipboard(page);
    return t.startsWith('{') ? t : '';
  }, 'packet on the clipboard');
}

export async function waitForBubbles(page: Page, pred: (b: Bubble[]) => boolean, what: string): Promise<Bubble[]> {
  return waitFor(async () => {
    const b = await bubbles(page);
    return pred(b) ? b : undefined;
  }, what) as Promise<Bubble[]>;
}
