// One messenger in its own browser context (its own storage, so its own
// identity) talking to the real relay at the built-in default endpoint. The
// timeline sits in a closed shadow root; it is read through the DevTools
// protocol, which sees every tree.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import { classes, find, hasClass, messageArea, textOf } from './support/dom.ts';

export interface RelayClient {
  name: string;
  ctx: BrowserContext;
  page: Page;
  errors: string[];
  nick: string;
  address: string;
}

export async function openRelayClient(browser: Browser, docUrl: string, name: string, viewport = { width: 1280, height: 860 }): Promise<RelayClient> {
  const ctx = await browser.newContext({ viewport });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(docUrl).origin });
  const page = await ctx.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${docUrl}/index.html#app`);
  await waitFor(async () => ((await page.textContent('#my-key-prev')) ?? '').startsWith('{'), `${name}: identity`, 20_000);
  await page.click('#copy-key-btn');
  const address = await page.evaluate(() => navigator.clipboard.readText());
  const nick = JSON.parse(address).nick as string;
  return { name, ctx, page, errors, nick, address };
}

export const relayLabel = (c: RelayClient) => c.page.textContent('#rl-lbl');

export function waitOnline(c: RelayClient, timeoutMs = 20_000): Promise<unknown> {
  return waitFor(async () => (await relayLabel(c)) === '🟢 Online', `${c.name}: relay online`, timeoutMs);
}

export async function showOnlineColumn(c: RelayClient): Promise<void> {
  if (await c.page.locator('#ledger-col').isHidden()) await c.page.click('#ledger-btn');
}

export function presenceNicks(c: RelayClient): Promise<string[]> {
  return c.page.$$eval('#ledger-col-list .pr-row .pr-nick', (els) => els.map((e) => e.textContent ?? ''));
}

export async function connectTo(c: RelayClient, address: string): Promise<void> {
  await c.page.click('#new-btn');
  await c.page.fill('#peer-key', address);
  await c.page.click('#conn-btn');
  await waitFor(async () => {
    if (await c.page.locator('#conn-err').isVisible()) throw new Error(`${c.name}: ${await c.page.textContent('#conn-err')}`);
    return c.page.locator('#chat-head').isVisible();
  }, `${c.name}: chat screen`, 15_000);
}

export async function send(c: RelayClient, text: string): Promise<void> {
  await c.page.fill('#msg-inp', text);
  await c.page.press('#msg-inp', 'Enter');
}

// ---- the timeline ------------------------------------------------------------

export interface Line {
  kind: 'sent' | 'recv' | 'sys';
  text: string;
}

// Entries of the conversation on screen, in order.
export async function timeline(c: RelayClient): Promise<Line[]> {
  const area = await messageArea(c.page);
  if (!area) return [];
  return (area.children ?? []).map((row) => {
    const cl = classes(row);
    const kind = cl.includes('sys') ? 'sys' : cl.includes('sent') ? 'sent' : 'recv';
    const bubble = find(row, (n) => hasClass(n, 'bubble'));
    return { kind, text: textOf(bubble ?? row) } as Line;
  });
}

export const received = async (c: RelayClient) => (await timeline(c)).filter((l) => l.kind === 'recv').map((l) => l.text);
export const warnings = async (c: RelayClient) =>
  (await timeline(c)).filter((l) => l.kind === 'sys' && /⚠️|⛔/.test(l.text) && !l.text.includes('screenshots')).map((l) => l.text);
