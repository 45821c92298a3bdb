// A 10485760-byte file through the real relay: two chromium clients whose
// sockets and relay requests are carried to a relay of this test's own on a
// free loopback port (the built-in endpoint's port belongs to other tests),
// once to one relay and once to two relay nodes on Redis, one client on
// each. The receiver gets the packet by itself and saves the file byte for
// byte.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser.ts';
import { serveDocs, type DocServer } from '../support/docs.ts';
import { startCluster } from '../support/cluster.ts';
import { startRelayNode, type RunningRelay } from '../support/relay-node.ts';
import { waitFor } from '../support/net.ts';
import { connectTo, copyAddress, send, waitForBubbles } from './ui-client.ts';
import { ofKind, rows, saveReceived } from './files-client.ts';
import { throughRelay } from './support/relay-route.ts';

const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

// Each setup gives the relay endpoint of client i and a stop.
const setups: { name: string; start: () => Promise<{ of: (i: number) => RunningRelay; stop: () => Promise<void> }> }[] = [
  { name: 'one relay', start: async () => {
    const r = await startRelayNode();
    return { of: () => r, stop: r.stop };
  } },
  { name: 'two relay nodes on Redis, one client on each', start: async () => {
    const c = await startCluster({ nodes: 2 });
    return { of: (i) => c.nodes[i], stop: c.stop };
  } },
];

for (const setup of setups) describe(`a chat and a 10 MiB file through ${setup.name}`, { concurrency: false }, () => {
  let relay: Awaited<ReturnType<(typeof setups)[number]['start']>>;
  let docs: DocServer;
  let browser: Browser;
  const pages: Page[] = [];

  before(async () => {
    relay = await setup.start();
    docs = await serveDocs();
    browser = await launchBrowser();
    for (let i = 0; i < 2; i++) {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: docs.url });
      await throughRelay(ctx, relay.of(i));
      const page = await ctx.newPage();
      await page.goto(`${docs.url}/index.html#app`);
      pages.push(page);
    }
  });
  after(async () => {
    await browser?.close();
    await docs?.close();
    await relay?.stop();
  });

  test('sent, relayed, received by itself and saved byte-identical', { timeout: 180_000 }, async () => {
    const [a, b] = pages as [Page, Page];
    for (const p of pages) await waitFor(async () => (await p.textContent('#rl-lbl')) === '🟢 Online', 'online', 30_000);
    const [addrA, addrB] = [await copyAddress(a), await copyAddress(b)];
    await connectTo(a, addrB);
    await connectTo(b, addrA);

    const big = randomBytes(10485760);
    await a.setInputFiles('#file-inp', [{ name: 'groot.bin', mimeType: 'application/octet-stream', buffer: big }]);
    await waitFor(async () => (await b.textContent('#au-seq')) === '#0/1', 'the receiver decrypted it', 120_000);
    const sent = ofKind(await rows(a), 'sent').at(-1)!;
    assert.equal(sent.parts.pline?.text, '✓ · 🔒 pakket tonen ›', 'the relay took it');
    assert.equal(ofKind(await rows(b), 'recv').at(-1)!.parts.file?.text, '📄groot.bin10.0MB · Tik om te openen');

    const dl = await saveReceived(b, -1);
    assert.equal(dl.suggestedFilename(), 'groot.bin');
    assert.equal(sha(await readFile((await dl.path())!)), sha(big));

    await send(b, 'ontvangen, dank je');
    await waitForBubbles(a, (bs) => bs.some((x) => x.kind === 'recv' && x.text.includes('ontvangen, dank je')), 'the answer');
  });
});
