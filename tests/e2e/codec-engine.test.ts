// The hex codec with a real engine's own Uint8Array.fromHex / toHex (which
// this Node lacks): every form of hex text reads as the script reading reads
// it, so a packet opens, or is refused, alike in every engine.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser.ts';
import { ROOT } from '../support/paths.ts';

// Runs in the page: each input read with the engine's codec and with the
// script's, and one buffer view written both ways.
const CHECK = `
import { b2h, h2b, setNativeHex } from './client/crypto/primitives';
const none = { toHex: null, fromHex: null };
(globalThis as any).__check = (inputs: string[]) => {
  const engine = setNativeHex(null);
  const read = (codec: any, s: string) => {
    setNativeHex(codec);
    const b = h2b(s);
    setNativeHex(none);
    return b === null ? null : b2h(b);
  };
  const bytes = new Uint8Array(4096).map((_, i) => (i * 31) & 255).subarray(5, 4001);
  const written = b2h(bytes);
  setNativeHex(none);
  const scripted = b2h(bytes);
  setNativeHex(engine);
  const reads = inputs.map((s) => [read(engine, s), read(none, s)]);
  setNativeHex(engine);
  return { reads, written, scripted };
};
`;
interface Results { reads: [string | null, string | null][]; written: string; scripted: string }
type Check = { __check(inputs: string[]): Results };

let browser: Browser;
let page: Page;
before(async () => {
  const out = await build({
    stdin: { contents: CHECK, resolveDir: ROOT, loader: 'ts' },
    bundle: true, write: false, format: 'iife', target: 'es2022', logLevel: 'warning',
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.setContent('<!doctype html><title>codec</title>');
  await page.addScriptTag({ content: out.outputFiles[0]!.text });
});
after(async () => {
  await browser?.close();
});

test('engine hex codec: the same bytes as the script codec for every form, or the same refusal', async (t) => {
  const native = await page.evaluate(() => typeof (Uint8Array as unknown as { fromHex?: unknown }).fromHex === 'function');
  if (!native) return t.skip('this chromium has no Uint8Array.fromHex');
  const hex = Array.from({ length: 4000 }, (_, i) => ((i * 7919) % 256).toString(16).padStart(2, '0')).join('');
  const cases = [
    '00ff10', '00FF1a', 'AbCdEf', 'abc', 'ab!', 'ab\u00e9', 'ab\u{1F600}', 'ab ', ' ab', 'a b', 'ab\ncd\r\n', 'ab\tcd',
    'ab\u00a0cd', 'ab\u2028cd\ufeff', 'ab\u3000', '', 'a', ' ', 'a ', '0g', 'g0', 'zz', '0x00', '+1', '-1', 'ab\u0000',
    'ab\u0000cd', ' ab ', 'ab  cd', '\tab\n', 'ab\u00a0c', hex + '  ', `${hex.slice(0, 2000)}\n${hex.slice(2000)} `, '\u0660\u0661', '\uff10\uff11', hex, hex.toUpperCase(), hex + ' ', `${hex.slice(0, 2001)} ${hex.slice(2001)}`,
    `${hex.slice(0, 4000)}q${hex.slice(4000)}`,
  ];
  const results = (await page.evaluate((inputs) => (globalThis as never as Check).__check(inputs), cases)) as Results;
  results.reads.forEach(([engine, script], i) => assert.equal(engine, script, JSON.stringify(cases[i]!.slice(0, 30))));
  assert.equal(results.reads[1]![0], '00ff1a');
  assert.equal(results.reads[3]![0], 'ab');
  assert.equal(results.reads[8]![0], 'ab');
  assert.equal(results.written, results.scripted);
});
