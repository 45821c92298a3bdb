// Carries a browser context's relay traffic to a relay this test started on
// a free loopback port (the built-in endpoint's port belongs to other tests):
// every socket frame for frame, and the relay's HTTP requests.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { WebSocket } from 'ws';
import type { RunningRelay } from '../../support/relay.ts';
import { copyAddress } from '../ui-client.ts';

export interface RelayPath {
  // The sockets open now stop carrying anything, either way, and stay open,
  // as over a network path that died; sockets opened later work.
  cut(): void;
}

// Every socket of the context goes to `relay`, frame for frame.
export async function throughRelay(ctx: BrowserContext, relay: RunningRelay): Promise<RelayPath> {
  const live = new Set<{ dead: boolean }>();
  await ctx.routeWebSocket(/.*/, (route) => {
    const path = { dead: false };
    live.add(path);
    const up = new WebSocket(relay.wsUrl + new URL(route.url()).pathname);
    const early: string[] = [];
    up.on('open', () => {
      for (const m of early.splice(0)) up.send(m);
    });
    up.on('message', (data, binary) => {
      if (!path.dead) route.send(binary ? (data as Buffer) : data.toString());
    });
    up.on('close', () => path.dead || route.close().catch(() => undefined));
    up.on('error', () => path.dead || route.close().catch(() => undefined));
    route.onMessage((m) => {
      if (path.dead) return;
      const text = typeof m === 'string' ? m : m.toString();
      if (up.readyState === WebSocket.OPEN) up.send(text);
      else early.push(text);
    });
    route.onClose(() => {
      live.delete(path);
      up.close();
    });
  });
  await ctx.route(/\/(health|api\/)/, async (r) => {
    const u = new URL(r.request().url());
    // A relay that is down fails the request, as it would without the route.
    const response = await r.fetch({ url: relay.httpUrl + u.pathname + u.search }).catch(() => null);
    await (response ? r.fulfill({ response }) : r.abort()).catch(() => undefined);
  });
  return {
    cut: () => {
      for (const p of live) p.dead = true;
    },
  };
}


// A chromium client of its own (storage, identity) on the app screen whose
// relay traffic goes to `relay`, and its contact address.
export async function peerThroughRelay(
  browser: Browser,
  docsUrl: string,
  relay: RunningRelay,
): Promise<{ page: Page; address: string }> {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: docsUrl });
  await throughRelay(ctx, relay);
  const page = await ctx.newPage();
  await page.goto(`${docsUrl}/index.html#app`);
  return { page, address: await copyAddress(page) };
}
