// What a picture handed to the QR reader costs the shipped app: the real
// shell (automation build) under Xvfb, its connect screen, one picture
// dropped on it. Measured: the time to the answer on screen, the longest the
// page's event loop stood still meanwhile (a 20 ms timer in the page), and
// the web process's resident memory before and 5 s after.
//
//   VELOCRIN_BUILD_DIR=<build> node --import tsx bench/hostile/qr-bomb.bench.ts
//
// Pictures: all-white 1-bit PNGs (no code in them), one announcing
// 30000 × 30000 pixels in 150 KB, one of 4096 × 4096.
import { By } from 'selenium-webdriver';
import { waitFor } from '../../tests/support/net.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { makeHome, webProcess } from '../../tests/shell/harness.ts';
import { whitePng } from '../../tests/support/png.ts';
import { memKiB } from '../support/proc.ts';

const DROP = `
  const bin = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
  const dt = new DataTransfer();
  dt.items.add(new File([bin], 'picture.png', { type: 'image/png' }));
  document.getElementById('conn-err').textContent = '';
  window.__gaps = [];
  let last = performance.now();
  window.__tick = setInterval(() => { const n = performance.now(); window.__gaps.push(n - last); last = n; }, 20);
  document.getElementById('peer-key').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));`;

const pictures: [string, Buffer][] = [
  ['4096 × 4096 PNG, 1-bit', whitePng(4096, 4096)],
  ['30000 × 30000 PNG, 1-bit (150 KB)', whitePng(30000, 30000)],
];

const xvfb = await startXvfb();
const home = await makeHome();
const shell = await driveShell(home.env(xvfb.display));
const d = shell.driver;
try {
  await waitFor(async () => (await d.executeScript('return document.readyState')) === 'complete', 'load', 30_000);
  await d.executeScript(`window.WebSocket = function () { throw new Error('no relay'); };`);
  await d.findElement(By.css('#landing [data-open-app]')).click();
  await d.findElement(By.id('new-btn')).click();
  const web = (await waitFor(() => shell.shellPids().map(webProcess).find((p) => p !== undefined), 'web process'))!;
  const mib = () => Math.round(memKiB(web, 'VmRSS') / 1024);
  console.log(`build: ${process.env.VELOCRIN_BUILD_DIR ?? 'build'}`);
  console.log('| picture | answer, ms | longest stall, ms | web process RSS before → 5 s after, MiB |');
  console.log('|---|---|---|---|');
  for (const [name, png] of pictures) {
    const before = mib();
    const t0 = Date.now();
    await d.executeScript(DROP, png.toString('base64'));
    await waitFor(async () => ((await d.executeScript(`return document.getElementById('conn-err').textContent`)) as string) !== '',
      'an answer', 120_000);
    const answered = Date.now() - t0;
    await new Promise((r) => setTimeout(r, 5000));
    const stall = (await d.executeScript(`clearInterval(window.__tick); return Math.max(...window.__gaps)`)) as number;
    console.log(`| ${name} | ${answered} | ${Math.round(stall)} | ${before} → ${mib()} |`);
  }
} finally {
  await shell.stop();
  await xvfb.stop();
  await home.remove();
}
