// The contact address as a QR code that works: the panel draws the whole
// address, the drawn pixels read back (with the reader the document bundles)
// to the exact text, the panel saves the code as a picture, and a second
// client connects from that picture, chosen, dropped or pasted.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { BUILD_DIR } from '../support/paths.ts';
import { waitFor } from '../support/net.ts';
import { QUIET, decodeQR, encodeQR, modulePx, setReaderBinary } from '../../client/ui/qr.ts';
import { connectTo, copyAddress, openClient, pageErrors, type Client } from './ui-client.ts';
import { docsInBrowser } from './support/suite.ts';
import { whitePng } from '../support/png.ts';

const env = docsInBrowser();
const SHOTS = join(BUILD_DIR, 'screenshots');

const NO_CODE = 'Geen QR-code gevonden in deze afbeelding. Probeer een scherpere afbeelding of plak het adres als tekst.';
const NOT_IMAGE = 'Dit is geen afbeelding. Kies een afbeelding van de QR-code.';
const TOO_MANY_PIXELS = 'Deze afbeelding is te groot (max 16 megapixel). Kies een kleinere afbeelding van de QR-code.';

before(() => {
  mkdirSync(SHOTS, { recursive: true });
  const wasm = createRequire(import.meta.url).resolve('zxing-wasm/reader/zxing_reader.wasm');
  setReaderBinary(() => new Uint8Array(readFileSync(wasm)).buffer);
});

interface Drawn {
  width: number;
  height: number;
  shownWidth: number;
  data: number[];
}

async function drawnCode(page: Page): Promise<Drawn> {
  return page.evaluate(() => {
    const cv = document.querySelector<HTMLCanvasElement>('#qr-box canvas')!;
    const d = cv.getContext('2d')!.getImageData(0, 0, cv.width, cv.height);
    return { width: cv.width, height: cv.height, shownWidth: cv.getBoundingClientRect().width, data: Array.from(d.data) };
  });
}

// Puts a file (its bytes) on the page as a drop on the connect screen or a
// paste of the clipboard.
async function hand(page: Page, how: 'drop' | 'paste', bytes: Buffer, type: string): Promise<void> {
  if (how === 'paste') {
    await page.evaluate(
      async ({ b64, type }) => {
        const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        await navigator.clipboard.write([new ClipboardItem({ [type]: new Blob([bin], { type }) })]);
      },
      { b64: bytes.toString('base64'), type },
    );
    await page.focus('#peer-key');
    await page.keyboard.press('Control+V');
    return;
  }
  await page.evaluate(
    ({ b64, type }) => {
      const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bin], 'code.png', { type }));
      document.getElementById('peer-key')!.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    },
    { b64: bytes.toString('base64'), type },
  );
}

describe('address QR code', () => {
  let a: Client;
  let b: Client;
  let address: string;
  let png: Buffer;
  const requests = new Map<Client, string[]>();

  before(async () => {
    [a, b] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
    for (const c of [a, b]) {
      const seen: string[] = [];
      requests.set(c, seen);
      c.page.on('request', (r) => void seen.push(r.url()));
    }
    address = await copyAddress(a.page);
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('the panel draws the whole address, at 3 px a module or more, and it reads back exactly', async () => {
    const page = a.page;
    assert.ok(address.length > 2500, `an address with an ML-KEM key (${address.length} characters)`);
    await page.click('#qr-btn');
    await page.locator('#qr-panel').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'qr-save', 'the panel takes the focus');
    const drawn = await drawnCode(page);
    const n = encodeQR(address)!.modules.length;
    const px = modulePx(n);
    assert.ok(px >= 3, `${px} px per module`);
    assert.deepEqual([drawn.width, drawn.height, drawn.shownWidth], Array(3).fill((n + 2 * QUIET) * px), 'drawn unscaled');
    const text = await decodeQR({ width: drawn.width, height: drawn.height, data: new Uint8ClampedArray(drawn.data) });
    assert.equal(text, address);
    await page.screenshot({ path: join(SHOTS, 'qr-panel-1280.png') });
    await page.setViewportSize({ width: 800, height: 600 });
    await page.screenshot({ path: join(SHOTS, 'qr-panel-800.png') });
    await page.setViewportSize({ width: 1280, height: 860 });

    // saved as a picture, and the toast says where
    const download = page.waitForEvent('download');
    await page.click('#qr-save');
    const file = await download;
    assert.equal(file.suggestedFilename(), 'velocrin-adres.png');
    png = readFileSync((await file.path())!);
    await page.locator('.toast', { hasText: '⬇ velocrin-adres.png opgeslagen in je downloadmap' }).waitFor();

    // Escape closes it and the focus goes back to the button that opened it
    await page.keyboard.press('Escape');
    await page.locator('#qr-panel').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'qr-btn');
  });

  test('a second client connects from the saved picture', async () => {
    const page = b.page;
    await page.click('#new-btn');
    await page.setInputFiles('#qr-file', { name: 'velocrin-adres.png', mimeType: 'image/png', buffer: png });
    await waitFor(async () => (await page.inputValue('#peer-key')) === address, 'address from the picture');
    assert.equal(await page.inputValue('#peer-name'), JSON.parse(address).nick, 'the nick names the conversation');
    assert.equal(await page.locator('#conn-err').isVisible(), false);
    await connectTo(page, await page.inputValue('#peer-key'));
    assert.equal(await page.textContent('#ch-nm'), JSON.parse(address).nick);
  });

  test('a dropped or pasted picture fills the address; other pictures and files say why not', async () => {
    const page = b.page;
    // a picture without a code: a screenshot of the welcome screen
    await page.click('#nav-home');
    const blank = await page.screenshot({ clip: { x: 400, y: 200, width: 300, height: 200 } });
    const cases: { how: 'drop' | 'paste'; bytes: Buffer; type: string; address: string; error: string | null }[] = [
      { how: 'drop', bytes: png, type: 'image/png', address, error: null },
      { how: 'paste', bytes: png, type: 'image/png', address, error: null },
      { how: 'drop', bytes: blank, type: 'image/png', address: '', error: NO_CODE },
      { how: 'drop', bytes: Buffer.from(address), type: 'text/plain', address: '', error: NOT_IMAGE },
      // 150 KB that would unpack to 900 million pixels
      { how: 'drop', bytes: whitePng(30000, 30000), type: 'image/png', address: '', error: TOO_MANY_PIXELS },
      { how: 'paste', bytes: png, type: 'image/png', address, error: null },
    ];
    for (const c of cases) {
      const name = `${c.how} ${c.type}${c.error ? ' without a code' : ''}`;
      await page.click('#new-btn');
      assert.equal(await page.inputValue('#peer-key'), '', name);
      await hand(page, c.how, c.bytes, c.type);
      if (c.error) {
        await page.locator('#conn-err', { hasText: c.error }).waitFor();
      } else {
        await waitFor(async () => (await page.inputValue('#peer-key')) === c.address, `${name}: the address`);
        assert.equal(await page.locator('#conn-err').isVisible(), false, name);
      }
      assert.equal(await page.inputValue('#peer-key'), c.address, name);
      await page.click('.conn-btns .btn-second');
    }
  });

  test('the reader comes from the document\'s own origin, once, and only to a client that reads a picture', () => {
    // only the documents and the (absent) local relay are asked for anything
    const all = [...requests.values()].flat();
    const foreign = all.filter((u) => !/^(data|blob):/.test(u) && new URL(u).hostname !== '127.0.0.1');
    assert.deepEqual(foreign, []);
    const reader = (c: Client) => requests.get(c)!.filter((u) => new URL(u).pathname === '/qr-reader.wasm');
    assert.deepEqual(reader(a), [], 'a client that only draws its code never loads the reader');
    assert.deepEqual(reader(b), [`${env.docs.url}/qr-reader.wasm`], 'loaded at the first picture and kept');
    assert.deepEqual(pageErrors(a.page), []);
    assert.deepEqual(pageErrors(b.page), []);
  });
});
