// A 10 MiB file from processFile to the receiver's file entry, in the engine
// we ship (the real shell's web view, under a private Xvfb and home) and in
// chromium for comparison, against raw WebCrypto AES-256-GCM of the same
// bytes measured in the same run; then where the time goes, stage by stage.
//
//   node --import tsx bench/files/files.bench.ts [runs] [webkit|chromium|both]
//
// The page code (page.ts) is bundled here and injected into the document, so
// it runs with the document's own WebCrypto, IndexedDB and FileReader. Peak
// memory is the web process's VmHWM after the path runs (the stages, which
// hold every form of the data at once, run afterwards).
import { build } from 'esbuild';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { waitFor } from '../../tests/support/net.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { launchBrowser } from '../../tests/support/browser.ts';
import { serveDocs } from '../../tests/support/docs.ts';
import { makeHome } from '../../tests/shell/harness.ts';
import { comm, descendants, memKiB } from '../support/proc.ts';

const runs = Number(process.argv[2] ?? 5);
const engines = (process.argv[3] ?? 'both') === 'both' ? ['webkit', 'chromium'] : [process.argv[3]!];

const here = dirname(fileURLToPath(import.meta.url));
const bundled = await build({
  entryPoints: [join(here, 'page.ts')], bundle: true, write: false, format: 'iife', target: 'es2022', minify: true,
  logLevel: 'warning',
});
const code = bundled.outputFiles[0]!.text;

type Result = Record<string, number>;

const CALL = (fn: string) => `const done = arguments[arguments.length - 1];
  if (!globalThis.__fileBench) (0, eval)(arguments[0]);
  globalThis.__fileBench.${fn}(arguments[1]).then(done, (e) => done({ error: String(e && e.stack || e) }));`;

async function inWebKit(): Promise<{ path: Result; stages: Result; mem: Record<string, number> }> {
  const xvfb = await startXvfb();
  const home = await makeHome();
  const shell = await driveShell(home.env(xvfb.display));
  try {
    const d = shell.driver;
    await d.manage().setTimeouts({ script: 600_000 });
    await waitFor(async () => ((await d.executeScript('return document.getElementById("my-key-prev")?.textContent || ""')) as string).startsWith('{'), 'identity', 30_000);
    const web = shell.shellPids().flatMap((p) => [p, ...descendants(p)]).find((p) => comm(p).startsWith('WebKitWebProces'));
    if (!web) throw new Error('no web process found');
    const before = memKiB(web, 'VmRSS');
    const beforePeak = memKiB(web, 'VmHWM');
    const path = (await d.executeAsyncScript(CALL('runPath'), code, runs)) as Result & { error?: string };
    if (path.error) throw new Error(String(path.error));
    const mem = { before, beforePeak, peak: memKiB(web, 'VmHWM'), after: memKiB(web, 'VmRSS') };
    const stages = (await d.executeAsyncScript(CALL('runStages'), code, runs)) as Result & { error?: string };
    if (stages.error) throw new Error(String(stages.error));
    return { path, stages, mem };
  } finally {
    await shell.stop();
    await xvfb.stop();
    // the web process may still be writing its caches as it exits
    await home.remove().catch(() => undefined);
  }
}

async function inChromium(): Promise<{ path: Result; stages: Result }> {
  const dir = mkdtempSync(join(tmpdir(), 'velocrin-bench-'));
  writeFileSync(join(dir, 'bench.html'), '<!doctype html><meta charset="utf-8"><title>bench</title>');
  const docs = await serveDocs(dir);
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${docs.url}/bench.html`);
    await page.addScriptTag({ content: code });
    const call = (fn: string) =>
      page.evaluate(([f, n]) => (globalThis as never as Record<string, Record<string, (n: number) => Promise<Result>>>).__fileBench![f]!(n), [fn, runs] as const);
    return { path: await call('runPath'), stages: await call('runStages') };
  } finally {
    await browser.close();
    await docs.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const ms = (x: number) => `${x.toFixed(1)} ms`;
const mb = (kib: number) => `${(kib / 1024).toFixed(0)} MB`;

function report(engine: string, path: Result, s: Result, mem?: Record<string, number>): void {
  const raw = s.rawEnc!;
  const rawBoth = s.rawEnc! + s.rawDec!;
  console.log(`\n== ${engine}: 10 MiB (${s.bytes} bytes), ${runs} runs, medians ==`);
  console.log(`path processFile -> receiver's file entry: ${ms(path.path!)} (best ${ms(path.pathMin!)}); sender ${ms(path.send!)}, receiver ${ms(path.recv!)}`);
  console.log(`raw WebCrypto AES-256-GCM of the same bytes: encrypt ${ms(raw)}, decrypt ${ms(s.rawDec!)}`);
  console.log(`ratio: path / raw encrypt ${(path.path! / raw).toFixed(1)}x; path / raw encrypt+decrypt ${(path.path! / rawBoth).toFixed(1)}x (goal 3x)`);
  console.log(`  inside the path: sender's nonce log ${ms(path.in_sendLog!)} (beside AES-GCM encrypt ${ms(path.in_gcmEnc!)} and the hex); ` +
    `receiver's lookup ${ms(path.in_recvLookup!)} (beside the opening, AES-GCM decrypt ${ms(path.in_gcmDec!)}), its log write ${ms(path.in_recvLog!)}`);
  if (mem) {
    console.log(`web process memory: ${mb(mem.before!)} resident before (peak so far ${mb(mem.beforePeak!)}), peak ${mb(mem.peak!)} during the path, ${mb(mem.after!)} after`);
  }
  console.log(`sizes: base64 ${s.base64Chars} characters, packet ${s.packetChars} characters`);
  const yes = (x: number | undefined) => (x ? 'yes' : 'no');
  console.log(`engine codecs: toHex ${yes(s.nativeToHex)}, fromHex ${yes(s.nativeFromHex)}, toBase64 ${yes(s.nativeToBase64)}, fromBase64 ${yes(s.nativeFromBase64)}`);
  const rows: [string, number][] = [
    ['sender: file read as base64 (fileReader)', s.readPath!],
    ['  (was: read as data URL)', s.readUrl!],
    ['  (read as bytes, Blob.arrayBuffer)', s.readBuf!],
    ['  (base64 encode of those bytes)', s.b64Enc!],
    ['record written into its padded buffer', s.recPadded!],
    ['  (was: record JSON.stringify)', s.recStringify!],
    ['  (was: UTF-8 encode of the record)', s.utf8Enc!],
    ['  (was: pad32)', s.padT!],
    ['AES-GCM encrypt of the padded record', s.gcmEncPath!],
    ['hex encode of ct (b2h)', s.hexEnc!],
    ['  (b2h without the engine codec)', s.hexEncScript!],
    ['nonce log write (one IndexedDB put)', s.ndbAdd!],
    ['packet text (joined, flattened)', s.pktText!],
    ['  (was: packet JSON.stringify)', s.pktStringify!],
    ['receiver: packet JSON.parse', s.pktParse!],
    ['nonce log lookup (one IndexedDB count)', s.ndbHas!],
    ['hex decode of ct (h2b)', s.hexDec!],
    ['  (h2b without the engine codec)', s.hexDecScript!],
    ['AES-GCM decrypt', s.gcmDecPath!],
    ['padding check (no copy)', s.unpadT!],
    ['  (was: unpad32, a copy)', s.unpadCopy!],
    ['record read from the bytes (readFile)', s.recRead!],
    ['  (was: UTF-8 decode)', s.utf8Dec!],
    ['  (was: record JSON.parse)', s.recParse!],
    ['nonce log write (one IndexedDB put)', s.ndbAdd!],
    ['base64 decode (at save, not in the path)', s.b64Dec!],
    ['one chain step', s.step!],
  ];
  for (const [name, t] of rows) console.log(`  ${name.padEnd(44)} ${ms(t).padStart(10)}`);
}

for (const e of engines) {
  if (e === 'webkit') {
    const r = await inWebKit();
    report('WebKitGTK (the shell)', r.path, r.stages, r.mem);
  } else {
    const r = await inChromium();
    report('chromium', r.path, r.stages);
  }
}
