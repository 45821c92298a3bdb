// The same figures in the engine we ship: the real shell (its automation
// build) under a private X server, the suite run inside the application
// document's origin with its own IndexedDB and WebCrypto.
//   node --import tsx bench/client-core/webview.bench.ts
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { makeHome } from '../../tests/shell/harness.ts';

const entry = fileURLToPath(new URL('./webview-entry.ts', import.meta.url));
const out = await build({ entryPoints: [entry], bundle: true, write: false, format: 'iife', platform: 'browser', target: 'es2022' });
const xvfb = await startXvfb();
const home = await makeHome();
const shell = await driveShell(home.env(xvfb.display));
try {
  await shell.driver.manage().setTimeouts({ script: 600_000 });
  const lines = (await shell.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     try {
       ${out.outputFiles[0].text}
       const lines = [];
       globalThis.__coreBench(indexedDB, (l) => lines.push(l)).then(() => done(lines), (e) => done(['failed: ' + e]));
     } catch (e) { done(['failed: ' + e]); }`,
  )) as string[];
  for (const l of lines) console.log('webkit: ' + l);
} finally {
  await shell.stop();
  await xvfb.stop();
  await home.remove().catch(() => undefined);
}
