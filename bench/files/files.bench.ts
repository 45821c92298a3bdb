// A 10 MiB file from processFile to the receiver's file entry, in the engine
// we ship (the real shell's web view, under a private Xvfb and home) and in
// chromium for comparison, against raw WebCrypto AES-256-GCM of the same
// bytes measured in turn with it on the same page; then, on request, where
// the time goes, stage by stage.
//
//   node --import tsx bench/files/files.bench.ts [runs] [webkit|chromium|both] [stages]
//
// The page code (page.ts) is bundled here and injected into the document, so
// it runs with the document's own WebCrypto, IndexedDB and FileReader, under
// the same conditions as the anchor. Memory is the page process's peak
// (VmHWM, reset before each step) above its resident size at the step's
// start; frames are the gaps between animation frames while a step runs.
import { build } from 'esbuild';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { waitFor } from '../../tests/support/net.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { launchBrowser } from '../../tests/support/browser.ts';
import { serveDocs } from '../../tests/support/docs.ts';
import { makeHome } from '../../tests/shell/harness.ts';
import { DOC_DIR } from '../../tests/support/paths.ts';
import { comm, descendants, memKiB } from '../support/proc.ts';

const runs = Number(process.argv[2] ?? 5);
const engines = (process.argv[3] ?? 'both') === 'both' ? ['webkit', 'chromium'] : [process.argv[3]!];
// The stage-by-stage table is slow; ask for it with a fourth argument.
const stagesToo = process.argv[4] === 'stages';

const here = dirname(fileURLToPath(import.meta.url));
const bundled = await build({
  entryPoints: [join(here, 'page.ts')], bundle: true, write: false, format: 'iife', target: 'es2022', minify: true,
  logLevel: 'warning',
});
const code = bundled.outputFiles[0]!.text;

type Result = Record<string, number>;
type Call = (fn: string, arg?: number) => Promise<Result>;

const CALL = (fn: string) => `const done = arguments[arguments.length - 1];
  globalThis.__fileBench.${fn}(arguments[0]).then(done, (e) => done({ error: String(e && e.stack || e) }));`;

interface Round { raw: Result; send: Result; recv: Result; sendMem: number; recvMem: number; rest: number; recvTop: number }
interface StageRow { label: string; ms: number; peak: number; longest: number }
interface Measured { rounds: Round[]; info: Result; stages: StageRow[] }

// Runs one step with the process's peak reset before it (clear_refs 5), so
// its peak above the resident size it started from is that step's own.
async function peakOf(call: Call, pid: number, fn: string, arg?: number): Promise<[Result, number, number, number]> {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const rest = memKiB(pid, 'VmRSS');
  const r = await call(fn, arg);
  const top = memKiB(pid, 'VmHWM');
  return [r, top - rest, rest, top];
}

// Rounds of the anchor, the send and the receive on the page as it is, then
// as many on the same page made quiet; then, on request, the stages.
async function measure(call: Call, pid: number): Promise<Measured> {
  await call('setup');
  const shipped = await roundsAsIs(call, pid);
  await call('quiet');
  const quiet = await roundsAsIs(call, pid);
  if (!stagesToo) return { rounds: [...shipped, ...quiet], info: {}, stages: [] };
  const info = await call('prepareStages');
  const stages: StageRow[] = [];
  for (let i = 0; i < info.count!; i++) {
    const { label } = (await call('stageLabel', i)) as unknown as { label: string };
    const got: [Result, number][] = [];
    for (let r = 0; r < runs; r++) got.push((await peakOf(call, pid, 'runStage', i)).slice(0, 2) as [Result, number]);
    stages.push({ label, ms: med(got.map(([x]) => x.ms!)), peak: med(got.map(([, m]) => m)), longest: Math.max(...got.map(([x]) => x.longest!)) });
  }
  return { rounds: [...shipped, ...quiet], info, stages };
}

async function roundsAsIs(call: Call, pid: number): Promise<Round[]> {
  const out: Round[] = [];
  for (let i = 0; i < runs; i++) {
    const raw = await call('raw');
    const [send, sendMem, rest] = await peakOf(call, pid, 'send');
    const [recv, recvMem, , recvTop] = await peakOf(call, pid, 'receive');
    out.push({ raw, send, recv, sendMem, recvMem, rest, recvTop });
  }
  return out;
}

async function inWebKit(): Promise<Measured> {
  const xvfb = await startXvfb();
  const home = await makeHome();
  const shell = await driveShell(home.env(xvfb.display));
  try {
    const d = shell.driver;
    await d.manage().setTimeouts({ script: 600_000 });
    await waitFor(async () => ((await d.executeScript('return document.getElementById("my-key-prev")?.textContent || ""')) as string).startsWith('{'), 'identity', 30_000);
    const web = shell.shellPids().flatMap((p) => [p, ...descendants(p)]).find((p) => comm(p).startsWith('WebKitWebProces'));
    if (!web) throw new Error('no web process found');
    // As the script of a call of its own: the document's policy allows no eval.
    await d.executeScript(code);
    const call: Call = async (fn, arg) => {
      const r = (await d.executeAsyncScript(CALL(fn), arg)) as Result & { error?: string };
      if (r.error) throw new Error(String(r.error));
      return r;
    };
    return await measure(call, web);
  } finally {
    await shell.stop();
    await xvfb.stop();
    // the web process may still be writing its caches as it exits
    await home.remove().catch(() => undefined);
  }
}

// The renderer is the biggest of the browser processes below this one once
// the page has loaded.
function renderer(root: number): number {
  const kids = descendants(root).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer');
    } catch {
      return false;
    }
  });
  if (!kids.length) throw new Error('no renderer process found');
  return kids.sort((x, y) => memKiB(y, 'VmRSS') - memKiB(x, 'VmRSS'))[0]!;
}

// The built document, served over loopback, as a browser shows the offline copy.
async function inChromium(): Promise<Measured> {
  const docs = await serveDocs(DOC_DIR);
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${docs.url}/index.html`);
    await page.waitForFunction(() => (document.getElementById('my-key-prev')?.textContent ?? '').startsWith('{'), null, { timeout: 30_000 });
    await page.addScriptTag({ content: code });
    const call: Call = (fn, arg) =>
      page.evaluate(([f, n]) => (globalThis as never as Record<string, Record<string, (n?: number) => Promise<Result>>>).__fileBench![f]!(n), [fn, arg] as const);
    return await measure(call, renderer(process.pid));
  } finally {
    await browser.close();
    await docs.close();
  }
}

const ms = (x: number) => `${x.toFixed(1)} ms`;
const mb = (kib: number) => `${(kib / 1024).toFixed(0)} MB`;

const med = (xs: number[]) => [...xs].sort((x, y) => x - y)[xs.length >> 1]!;
const fileMiB = 10;

function summary(title: string, rs: Round[], fromRest: boolean): void {
  const pick = (f: (r: Round) => number) => med(rs.map(f));
  const path = pick((r) => r.send.ms! + r.recv.ms!);
  const rawBoth = pick((r) => r.raw.enc! + r.raw.dec!);
  const ratio = pick((r) => (r.send.ms! + r.recv.ms!) / (r.raw.enc! + r.raw.dec!));
  console.log(`\n== ${title}: 10 MiB, ${runs} rounds (anchor, send, receive in turn), medians ==`);
  console.log(`path: ${ms(path)} (send ${ms(pick((r) => r.send.ms!))}, receive ${ms(pick((r) => r.recv.ms!))})`);
  console.log(`anchor, raw AES-256-GCM of the same bytes in the same rounds: ${ms(rawBoth)} (encrypt ${ms(pick((r) => r.raw.enc!))}, decrypt ${ms(pick((r) => r.raw.dec!))})`);
  console.log(`ratio path / anchor: ${ratio.toFixed(1)}x (goal at most 6x)`);
  const over = (kib: number) => `${mb(kib)} (${(kib / 1024 / fileMiB).toFixed(1)}x the file)`;
  console.log(`peak memory above the resident size at the step's start: send ${over(pick((r) => r.sendMem))}, receive ${over(pick((r) => r.recvMem))} ` +
    `(goal at most 5x); resident before the send ${mb(pick((r) => r.rest))}; worst send ${mb(Math.max(...rs.map((r) => r.sendMem)))}, receive ${mb(Math.max(...rs.map((r) => r.recvMem)))}`);
  // The first round starts from the process at rest: nothing freed yet that
  // later rounds could reuse. Its receive is measured from the same rest, so
  // it includes the sent entry the timeline keeps.
  const r0 = rs[0]!;
  if (fromRest) console.log(`first round, from the process at rest (${mb(r0.rest)} resident): send peak ${over(r0.sendMem)} above it, ` +
    `receive peak ${over(r0.recvTop - r0.rest)} above it, ${over(r0.recvMem)} above the receive's start`);
  const worst = (f: (r: Round) => number) => Math.max(...rs.map(f));
  console.log(`longest frame: send ${ms(worst((r) => r.send.longest!))}, receive ${ms(worst((r) => r.recv.longest!))} (goal at most 100 ms); ` +
    `frames over 100 ms per round: send ${pick((r) => r.send.over100!)}, receive ${pick((r) => r.recv.over100!)}`);
}

function report(engine: string, m: Measured): void {
  summary(`${engine}, the document as shipped (its view animating)`, m.rounds.slice(0, runs), true);
  summary(`${engine}, the same page made quiet (CSS animations and transitions stopped, the view hidden)`, m.rounds.slice(runs), false);
  if (!stagesToo) return;
  const s = m.info;
  const yes = (x: number | undefined) => (x ? 'yes' : 'no');
  console.log(`\nstages, quiet page: packet ${s.packetChars} characters; engine codecs: toHex ${yes(s.nativeToHex)}, fromHex ${yes(s.nativeFromHex)}, ` +
    `toBase64 ${yes(s.nativeToBase64)}, fromBase64 ${yes(s.nativeFromBase64)}`);
  console.log(`  ${'stage'.padEnd(44)} ${'time'.padStart(10)} ${'peak above start'.padStart(17)} ${'longest frame'.padStart(14)}`);
  for (const r of m.stages) console.log(`  ${r.label.padEnd(44)} ${ms(r.ms).padStart(10)} ${mb(r.peak).padStart(17)} ${ms(r.longest).padStart(14)}`);
}

for (const e of engines) report(e === 'webkit' ? 'WebKitGTK (the shell)' : 'chromium', e === 'webkit' ? await inWebKit() : await inChromium());
