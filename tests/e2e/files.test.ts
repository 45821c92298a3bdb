// Files between two clients in chromium, carried by copy and paste: the
// attach button and drops, the 10 MiB boundary, progress cards, bubbles,
// saving byte for byte, the missing-data notice, names with markup; then the
// auto-wipe cycle and expiry on a frozen clock, and the export file's bytes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import type { Download, Page } from 'playwright-core';
import { waitFor } from '../support/net.ts';
import { clickInArea, connectTo, copyAddress, openClient, pageErrors, send, type Client } from './ui-client.ts';
import { deliver, ofKind, packetOf, rowLook, rows, saveReceived, sysTexts, type Row } from './files-client.ts';
import { docsInBrowser } from './support/suite.ts';

const env = docsInBrowser();

const MAX = 10485760;
const sha = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');

interface Pick {
  name: string;
  mimeType: string;
  buffer: Buffer;
}

async function pair(): Promise<[Client, Client]> {
  const [a, b] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
  const [addrA, addrB] = [await copyAddress(a.page), await copyAddress(b.page)];
  await connectTo(a.page, addrB);
  await connectTo(b.page, addrA);
  return [a, b];
}

const auditSeq = (p: Page) => p.textContent('#au-seq');

async function sentFiles(page: Page): Promise<number> {
  return ofKind(await rows(page), 'sent').filter((r) => r.parts.file).length;
}

// Waits until the page shows `count` sent file bubbles and gives the packets
// of the last `count` sent bubbles.
async function sentPackets(page: Page, total: number, count: number): Promise<string[]> {
  await waitFor(async () => (await sentFiles(page)) >= total, `${total} sent file bubbles`, 60_000);
  const out: string[] = [];
  for (let i = count; i >= 1; i--) out.push(await packetOf(page, -i));
  return out;
}

async function saved(dl: Download): Promise<{ name: string; hash: string; bytes: Buffer }> {
  const bytes = await readFile((await dl.path())!);
  return { name: dl.suggestedFilename(), hash: sha(bytes), bytes };
}

describe('files by copy and paste', { concurrency: false }, () => {
  let a: Client;
  let b: Client;
  let recvSaved = 0;

  before(async () => {
    [a, b] = await pair();
  });
  after(async () => {
    assert.deepEqual(pageErrors(a.page), []);
    assert.deepEqual(pageErrors(b.page), []);
    await a?.close();
    await b?.close();
  });

  test('a 10485760-byte file and a small image arrive and save byte-identical', { timeout: 240_000 }, async () => {
    const big: Pick = { name: 'groot.bin', mimeType: 'application/x-test', buffer: randomBytes(MAX) };
    const img: Pick = { name: 'plaatje.png', mimeType: 'image/png', buffer: randomBytes(1536) };
    let aDownloads = 0;
    a.page.on('download', () => aDownloads++);
    await a.page.setInputFiles('#file-inp', [big, img]);

    // each file has its card; the big one shows its size text
    const cards = await waitFor<Row[] | undefined>(async () => {
      const r = ofKind(await rows(a.page), 'prog-row');
      return r.length === 2 ? r : undefined;
    }, 'two cards');
    assert.deepEqual(cards!.map((r) => r.parts['prog-name']?.text).sort(), ['📎 groot.bin (10.0MB)', '📎 plaatje.png (1.5KB)']);
    const pkts = await sentPackets(a.page, 2, 2);
    await waitFor(async () => {
      const done = ofKind(await rows(a.page), 'prog-row');
      return done.length === 0 || done.every((r) => r.parts['prog-st']?.text === '✓ Verstuurd!' && r.parts['prog-bar']?.style.includes('100%'));
    }, 'cards at 100 % and "✓ Verstuurd!"');
    await waitFor(async () => ofKind(await rows(a.page), 'prog-row').length === 0, 'cards gone 2500 ms later', 10_000);
    assert.deepEqual(pkts.map((p) => JSON.parse(p).seq).sort(), [0, 1]);
    assert.equal(await auditSeq(a.page), '#2/0');

    // sent bubbles: own look, no "Tik om te openen", and no action
    const sent = ofKind(await rows(a.page), 'sent').map((r) => r.parts.file?.text);
    assert.deepEqual(sent.sort(), ['📄groot.bin10.0MB', '🖼️plaatje.png1.5KB']);
    await clickInArea(a.page, 'file', '', -1);

    await deliver(b.page, pkts);
    assert.equal(await auditSeq(b.page), '#0/2');
    const recv = ofKind(await rows(b.page), 'recv').map((r) => r.parts.file?.text);
    const byName = new Map([big, img].map((f) => [f.name, f]));
    for (let i = 0; i < 2; i++) {
      const got = await saved(await saveReceived(b.page, i));
      recvSaved++;
      const want = byName.get(got.name);
      assert.ok(want, `saved under its own name, got ${got.name}`);
      assert.equal(got.hash, sha(want.buffer), got.name);
    }
    assert.deepEqual(recv.sort(), ['📄groot.bin10.0MB · Tik om te openen', '🖼️plaatje.png1.5KB · Tik om te openen']);
    assert.equal(aDownloads, 0, 'a sent bubble saves nothing');
  });

  test('two files dropped together arrive as consecutive numbers; every drag is accepted', { timeout: 60_000 }, async () => {
    const before = await sentFiles(a.page);
    const accepted = await a.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['eerste'], 'een.txt', { type: 'text/plain' }));
      dt.items.add(new File(['tweede!'], 'twee.txt', { type: 'text/plain' }));
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      document.body.dispatchEvent(over);
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      return over.defaultPrevented;
    });
    assert.equal(accepted, true, 'the window takes the drag instead of opening the file');
    const pkts = await sentPackets(a.page, before + 2, 2);
    const seqs = pkts.map((p) => JSON.parse(p).seq).sort();
    assert.deepEqual(seqs, [2, 3]);
    await deliver(b.page, pkts);
    assert.equal(await auditSeq(b.page), '#0/4');
    const names = [];
    for (const i of [2, 3]) names.push((await saved(await saveReceived(b.page, i))).bytes.toString());
    recvSaved += 2;
    assert.deepEqual(names.sort(), ['eerste', 'tweede!']);
    // each save says where it went
    for (const n of ['een.txt', 'twee.txt']) await b.page.locator('.toast', { hasText: `⬇ ${n} opgeslagen in je downloadmap` }).waitFor();
  });

  test('the same file chosen twice is sent twice', { timeout: 60_000 }, async () => {
    const f: Pick = { name: 'zelfde.txt', mimeType: 'text/plain', buffer: Buffer.from('nog eens') };
    const before = await sentFiles(a.page);
    await a.page.setInputFiles('#file-inp', [f]);
    await waitFor(async () => (await sentFiles(a.page)) === before + 1, 'first send');
    assert.equal(await a.page.inputValue('#file-inp'), '', 'the chooser was cleared');
    await a.page.setInputFiles('#file-inp', [f]);
    const pkts = await sentPackets(a.page, before + 2, 2);
    assert.deepEqual(pkts.map((p) => JSON.parse(p).seq), [4, 5]);
    await deliver(b.page, pkts);
    assert.equal(await auditSeq(b.page), '#0/6');
  });

  test('an empty file with a markup name: sent with size 0, shown literally, its save gives the notice', { timeout: 60_000 }, async () => {
    const name = '<img src=x onerror="window.hit=1">.txt';
    await a.page.setInputFiles('#file-inp', [{ name, mimeType: '', buffer: Buffer.alloc(0) }]);
    const [pkt] = await sentPackets(a.page, 7, 1);
    await deliver(b.page, [pkt!]);
    const last = ofKind(await rows(b.page), 'recv').at(-1)!;
    assert.equal(last.parts.file?.text, `📄${name}0B · Tik om te openen`);
    await clickInArea(b.page, 'file', '', -1);
    await b.page.locator('.toast', { hasText: 'Bestandsdata ontbreekt' }).waitFor();
    assert.equal(
      await b.page.locator('.toast').last().textContent(),
      '⚠️ Bestandsdata ontbreekt — ontvang het bestand opnieuw.',
    );
    assert.equal(await b.page.evaluate(() => (window as { hit?: number }).hit), undefined);
    assert.equal(recvSaved, 4);
  });

  test('a save the document cannot start says why and begins no download', { timeout: 60_000 }, async () => {
    let downloads = 0;
    b.page.on('download', () => void downloads++);
    await b.page.evaluate(() => {
      const keep = URL.createObjectURL;
      URL.createObjectURL = () => {
        URL.createObjectURL = keep;
        throw new Error('geen ruimte');
      };
    });
    await clickInArea(b.page, 'file', '📄een.txt');
    await b.page.locator('.toast', { hasText: 'Download mislukt' }).waitFor();
    assert.equal(await b.page.locator('.toast').last().textContent(), '⚠️ Download mislukt: geen ruimte');
    // the same bubble saves again once the document can
    const [dl] = await Promise.all([b.page.waitForEvent('download'), clickInArea(b.page, 'file', '📄een.txt')]);
    assert.equal((await saved(dl)).bytes.toString(), 'eerste');
    assert.equal(downloads, 1);
  });

  test('one byte over the limit: only the system line, no card, no number', { timeout: 60_000 }, async () => {
    const seqBefore = await auditSeq(a.page);
    await waitFor(async () => ofKind(await rows(a.page), 'prog-row').length === 0, 'earlier cards gone', 10_000);
    const before = (await rows(a.page)).length;
    await a.page.setInputFiles('#file-inp', [{ name: 'te<groot>.bin', mimeType: '', buffer: Buffer.alloc(MAX + 1) }]);
    await waitFor(async () => (await rows(a.page)).length > before, 'a new row');
    const added = (await rows(a.page)).slice(before);
    assert.deepEqual(added.map((r) => [r.cls[0], r.text]), [['sys', '⛔ te<groot>.bin is te groot (max 10 MB)']]);
    assert.equal(await auditSeq(a.page), seqBefore);
  });
});

describe('auto-wipe and export on a frozen clock', { concurrency: false }, () => {
  let a: Client;
  let b: Client;
  const T0 = Date.UTC(2026, 2, 1, 14, 5, 9, 123);

  before(async () => {
    const [x, y] = await Promise.all([openClient(env.browser, env.docs.url), openClient(env.browser, env.docs.url)]);
    for (const c of [x, y]) {
      await c.page.clock.install({ time: T0 - 60_000 });
      await c.page.clock.pauseAt(T0);
    }
    const [addrA, addrB] = [await copyAddress(x.page), await copyAddress(y.page)];
    await connectTo(x.page, addrB);
    // the bare key carries no nick, so the typed name names the conversation
    await connectTo(y.page, JSON.parse(addrA).ecdh, 'Zoë 🙂');
    [a, b] = [x, y];
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  const label = (p: Page) => p.textContent('#destruct-btn');
  const colour = (p: Page) => p.locator('#destruct-btn').evaluate((e) => getComputedStyle(e).color);

  test('four presses go 5, 10, 30 and off, with their labels, colour and entries', async () => {
    const normal = await colour(b.page);
    const seen: [string | null, boolean][] = [];
    for (let i = 0; i < 4; i++) {
      await b.page.click('#destruct-btn');
      seen.push([await label(b.page), (await colour(b.page)) === 'rgb(245, 158, 11)']);
    }
    assert.deepEqual(seen, [['⏱ Wis na 5min', true], ['⏱ Wis na 10min', true], ['⏱ Wis na 30min', true], ['⏱ Auto-wis', false]]);
    assert.equal(await colour(b.page), normal);
    assert.deepEqual((await sysTexts(b.page)).slice(-4), [
      '🔥 Berichten verdwijnen na 5 minuten.', '🔥 Berichten verdwijnen na 10 minuten.',
      '🔥 Berichten verdwijnen na 30 minuten.', 'Auto-wis uitgeschakeld.',
    ]);
  });

  // fastForward fires each due timer once, so the page's animation frames
  // do not all run over the five minutes.
  test('at 5 minutes a received message fades, goes 700 ms later and leaves the export', async () => {
    await b.page.click('#destruct-btn');
    await send(a.page, 'blijft niet');
    await deliver(b.page, [await packetOf(a.page, -1)]);
    const isMsg = (r: { cls: string[]; text: string }) => r.cls.includes('recv') && r.text.startsWith('blijft niet');
    assert.equal((await rows(b.page)).filter(isMsg).length, 1);

    await b.page.clock.fastForward(5 * 60_000 - 1);
    await waitFor(async () => (await rowLook(b.page, 'blijft niet'))?.opacity === '1', 'entered in full, not fading yet');
    await b.page.clock.fastForward(1);
    // the transition itself runs on the real clock; its end is what shows
    const look = await waitFor(async () => {
      const l = await rowLook(b.page, 'blijft niet');
      return l?.opacity === '0' ? l : undefined;
    }, 'the bubble faded out');
    assert.equal(look!.transform, 'matrix(0.9, 0, 0, 0.9, 0, 0)');
    await b.page.clock.fastForward(699);
    assert.ok((await rows(b.page)).some(isMsg), 'still there at 699 ms');
    await b.page.clock.fastForward(1);
    const after = await rows(b.page);
    assert.equal(after.filter(isMsg).length, 0);
    assert.ok(after.some((r) => r.text === '🔥 Berichten verdwijnen na 5 minuten.'), 'system entries do not fade');
    for (const r of after) assert.equal(r.style, '', r.text);

    // switching back redraws the timeline without it
    await b.page.click('#destruct-btn'); // 10
    await b.page.click('#destruct-btn'); // 30
    await b.page.click('#destruct-btn'); // off
    const [dl] = await Promise.all([b.page.waitForEvent('download'), b.page.click('#export-btn')]);
    const T = T0 + 5 * 60_000 + 700;
    assert.equal(dl.suggestedFilename(), `velocrin-Zo-----${T}.json`);
    await b.page.locator('.toast', { hasText: `⬇ velocrin-Zo-----${T}.json opgeslagen in je downloadmap` }).waitFor();
    const t = await b.page.evaluate(() => {
      const d = new Date();
      return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    });
    const t0 = await b.page.evaluate((ms) => {
      const d = new Date(ms);
      return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    }, T0);
    const bytes = await readFile((await dl.path())!);
    const item = (dir: string, at: string, text?: string) =>
      ['    {', `      "dir": "${dir}",`, `      "t": "${at}"${text === undefined ? '' : ','}`,
        ...(text === undefined ? [] : [`      "text": ${JSON.stringify(text)}`]), '    }'].join('\n');
    const sys = await sysTexts(b.page);
    const times = sys.map((_, i) => (i < sys.length - 3 ? t0 : t));
    const want = [
      '{',
      `  "exported": "${new Date(T).toISOString()}",`,
      '  "name": "Zoë 🙂",',
      '  "msgs": [',
      sys.map((s, i) => item('sys', times[i]!, s)).join(',\n'),
      '  ]',
      '}',
    ].join('\n');
    assert.equal(bytes.toString('utf8'), want);
    assert.equal(bytes.at(-1), 0x7d, 'no final line feed');
  });
});
