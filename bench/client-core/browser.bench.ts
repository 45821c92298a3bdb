// The same figures inside headless chromium, on its own IndexedDB and
// WebCrypto, from a page served on loopback (a secure context).
//   node --import tsx bench/client-core/browser.bench.ts
import { createServer } from 'node:http';
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../tests/support/browser.ts';

const entry = fileURLToPath(new URL('./browser-entry.ts', import.meta.url));
const out = await build({ entryPoints: [entry], bundle: true, write: false, format: 'iife', platform: 'browser', target: 'es2022' });
const html = `<!doctype html><meta charset="utf-8"><script>${out.outputFiles[0].text}</script>`;
const server = createServer((_req, res) => { res.setHeader('content-type', 'text/html; charset=utf-8'); res.end(html); });
await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
const port = (server.address() as { port: number }).port;
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  page.on('console', (m) => console.log('chromium: ' + m.text()));
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => (globalThis as { benchDone?: boolean }).benchDone === true, null, { timeout: 300_000 });
} finally {
  await browser.close();
  server.close();
}
