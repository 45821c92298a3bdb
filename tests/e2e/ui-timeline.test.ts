// The timeline module on its own in chromium: the real timeline, list,
// screens and conversation code bundled into a bare page with a message area
// and a list, so every kind of entry (files too, which need no file transfer
// here) can be drawn and read back through the DevTools protocol.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser.ts';
import { ROOT } from '../support/paths.ts';
import { waitFor } from '../support/net.ts';
import { bubbles, clickInArea } from './ui-client.ts';

const ENTRY = `
import * as timeline from './client/ui/timeline';
import * as conversation from './client/conversation/conversation';
import { renderList } from './client/ui/conversation-list';
import { entryAdded } from './client/ui/screens';
import { setUi } from './client/core-port';
import { now, setPlatform } from './client/platform';
setUi({ entryAdded, renderList });
window.__t = { ...timeline, ...conversation, renderList, setUi, now, setPlatform };
`;

let browser: Browser;
let bundle: string;
before(async () => {
  const out = await build({
    stdin: { contents: ENTRY, resolveDir: ROOT, loader: 'ts' },
    bundle: true,
    write: false,
    format: 'iife',
    target: 'es2022',
    outdir: 'out',
    loader: { '.css': 'css' },
    logLevel: 'silent',
    // The QR reader's worker program, which the document build makes, is
    // not part of what this page draws.
    plugins: [{
      name: 'no-workers',
      setup(b) {
        b.onResolve({ filter: /^velocrin:/ }, (a) => ({ path: a.path, namespace: 'no-workers' }));
        b.onLoad({ filter: /.*/, namespace: 'no-workers' }, () => ({ contents: 'export default ""', loader: 'js' }));
      },
    }],
  });
  bundle = out.outputFiles.find((f) => f.path.endsWith('.js'))!.text;
  browser = await launchBrowser();
});
after(async () => browser?.close());

const BARE = 'http://127.0.0.1/bare.html';

// The message area's root is closed; the test keeps a hand on it to reach a bubble.
const KEEP_AREA_ROOT = `
const attach = Element.prototype.attachShadow;
Element.prototype.attachShadow = function (init) {
  return (window.areaRoot = attach.call(this, init));
};`;

async function freshPage(): Promise<Page> {
  const page = await browser.newPage();
  // A loopback address is a secure context, so the page has its digest.
  await page.route(BARE, (r) => r.fulfill({
    contentType: 'text/html',
    body: '<div id="msgs-host" style="height:600px;overflow:auto"></div><div id="conv-list"><div id="conv-empty"></div></div>',
  }));
  await page.goto(BARE);
  await page.addScriptTag({ content: KEEP_AREA_ROOT });
  await page.addScriptTag({ content: bundle });
  await page.evaluate(() => {
    const w = window as any;
    w.timers = [];
    w.saved = [];
    // Assigned rather than written in the literal, which would give the
    // functions names through a helper the page does not have.
    const timers: Record<string, unknown> = {};
    timers.setTimer = (fn: () => void, ms: number) => w.timers.push([ms, fn]);
    w.__t.setPlatform(timers);
    for (const [id, name] of [[1, 'Een'], [2, 'Twee']] as const) {
      const c = w.__t.newConv(id, name);
      c.sendChainKey = new Uint8Array(32).fill(id);
      c.connected = true;
      w.__t.convs.push(c);
    }
    w.__t.setActiveId(1);
  });
  return page;
}

const sent = (over: Record<string, unknown> = {}) => ({
  pkt: '{"v":"velocrin-v2","type":"text","seq":0,"iv":"00112233445566778899aabb","ct":"' + 'ab'.repeat(48) + '"}',
  type: 'text', payload: 'hoi', seq: 0, t: '09:05', relayed: false, pq: false, ...over,
});

describe('timeline', () => {
  let page: Page;
  before(async () => {
    page = await freshPage();
  });
  after(async () => page?.close());

  test('every kind of entry as its bubble', async () => {
    const cases: [string, 'sent' | 'recv' | 'sys', unknown, { kind: string; text: string; foot: string; line: string }][] = [
      ['sent text that went nowhere', 'sent', sent(), { kind: 'sent', text: 'hoi', foot: '09:05', line: '🔒 pakket tonen ›' }],
      ['sent text held for the relay', 'sent', sent({ relayed: 'pending', t: '09:06' }), { kind: 'sent', text: 'hoi', foot: '09:06⏳', line: '⏳ · 🔒 pakket tonen ›' }],
      ['relayed, re-keyed', 'sent', sent({ relayed: true, pq: true, t: '23:41' }), { kind: 'sent', text: 'hoi', foot: '23:41✓⚛', line: '✓ · 🔒 pakket tonen ›' }],
      ['received re-keyed text', 'recv', { text: 'hallo', seq: 0, t: '09:07', pq: true }, { kind: 'recv', text: 'hallo', foot: '09:07⚛', line: '' }],
      ['received without text', 'recv', { seq: 1, t: '09:08', pq: false }, { kind: 'recv', text: '', foot: '09:08', line: '' }],
      ['received bare file', 'recv', { type: 'file', meta: {}, seq: 2, t: '09:09' }, { kind: 'recv', text: '📄bestand0B · Tik om te openen', foot: '09:09', line: '' }],
      [
        'received image with markup in its name', 'recv',
        { type: 'file', meta: { name: '<b>foto</b>.png', mime: 'image/png', size: 2048, data: 'aGk=' }, seq: 3, t: '09:10' },
        { kind: 'recv', text: '🖼️<b>foto</b>.png2.0KB · Tik om te openen', foot: '09:10', line: '' },
      ],
      [
        'sent file', 'sent',
        sent({ type: 'file', payload: { name: 'x.pdf', mime: 'application/pdf', size: 5 * 1048576, data: '' }, t: '09:11' }),
        { kind: 'sent', text: '📄x.pdf5.0MB', foot: '09:11', line: '🔒 pakket tonen ›' },
      ],
      ['markup in a text', 'sent', sent({ payload: '<script>alert(1)</script> & <i>', t: '09:12' }), { kind: 'sent', text: '<script>alert(1)</script> & <i>', foot: '09:12', line: '🔒 pakket tonen ›' }],
    ];
    for (const [, dir, data] of cases) {
      await page.evaluate(([d, x]) => (window as any).__t.addMsg((window as any).__t.activeConv(), d, x), [dir, data] as const);
    }
    await page.evaluate(() => (window as any).__t.sysMsg((window as any).__t.activeConv(), '🔥 Berichten verdwijnen na 5 minuten.'));
    const got = await bubbles(page);
    assert.equal(got.length, cases.length + 1);
    cases.forEach(([what, , , want], i) => {
      const { kind, text, foot, line } = got[i];
      assert.deepEqual({ kind, text, foot, line }, want, what);
    });
    assert.deepEqual(got.at(-1), { kind: 'sys', text: '🔥 Berichten verdwijnen na 5 minuten.', foot: '', line: '', boxShown: false });
    assert.equal(await page.locator('#ci-1 .cr-pv').textContent(), '📤 Verstuurd', 'the list follows addMsg, not sysMsg');
  });

  test('the packet box opens and closes; its copy button confirms for a while, also when the clipboard refuses', async () => {
    await clickInArea(page, 'pline', '🔒 pakket tonen ›', 0);
    let first = (await bubbles(page))[0];
    assert.equal(first.line, '🔒 pakket verbergen ‹');
    assert.ok(first.boxShown);
    // the clipboard refuses; the button confirms all the same
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
    });
    await clickInArea(page, 'pcopy', '📋 Kopieer en stuur', 0);
    await waitFor(async () => (await textOf(page, 'pcopy', 0)) === '✓ Gekopieerd!', 'confirmation');
    await waitFor(async () => (await textOf(page, 'pcopy', 0)) === '📋 Kopieer en stuur', 'label back', 5000);
    await clickInArea(page, 'pline', '🔒 pakket verbergen ‹', 0);
    first = (await bubbles(page))[0];
    assert.equal(first.line, '🔒 pakket tonen ›');
    assert.equal(first.boxShown, false);
  });

  test('a received file bubble saves its file when clicked', async () => {
    // What the save hands the browser: the link's file name, the data's type and size.
    await page.evaluate(() => {
      const w = window as any;
      const url = URL.createObjectURL;
      URL.createObjectURL = (b: Blob) => {
        w.blob = [b.type, b.size];
        return url(b);
      };
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
        if (this.download) w.saved.push([this.download, ...w.blob]);
        click.call(this);
      };
    });
    await Promise.all([page.waitForEvent('download'), clickInArea(page, 'file', '🖼️')]);
    const saved = await page.evaluate(() => (window as any).saved);
    // saved under the name's last part after a slash, never a path
    assert.deepEqual(saved, [['b>.png', 'image/png', 2]]);
  });
});

describe('timeline of a conversation not on screen', () => {
  test('is stored with its own time, changes the preview and shows when opened; only new bubbles expire', async () => {
    const page = await freshPage();
    try {
      await page.evaluate(() => {
        const t = (window as any).__t;
        t.getConv(2).destructTimer = 5;
        t.getConv(1).destructTimer = 10;
        t.addMsg(t.getConv(2), 'recv', { text: 'later lezen', seq: 0, t: '07:30', pq: false });
        t.addMsg(t.getConv(1), 'recv', { text: 'nu', seq: 0, t: '07:31', pq: false });
        t.sysMsg(t.getConv(1), 'systeem');
      });
      assert.deepEqual((await bubbles(page)).map((b) => b.text), ['nu', 'systeem']);
      assert.equal(await page.locator('#ci-2 .cr-pv').textContent(), '📥 Ontvangen');
      const expiries = () => page.evaluate(() => (window as any).timers.map(([ms]: [number]) => ms / 60000));
      assert.deepEqual(await expiries(), [10], 'sys lines and other chats get no timer');

      const stored = await page.evaluate(() => (window as any).__t.getConv(2).msgs);
      assert.deepEqual(stored, [{ dir: 'recv', data: { text: 'later lezen', seq: 0, t: '07:30', pq: false }, t: '07:30' }]);

      await page.evaluate(() => {
        const t = (window as any).__t;
        t.setActiveId(2);
        t.renderMsgs(t.getConv(2));
      });
      const shown = await bubbles(page);
      assert.deepEqual(shown.map((b) => [b.text, b.foot]), [['later lezen', '07:30']]);
      assert.deepEqual(await expiries(), [10], 'a redraw sets no timer');

      // without a time of its own an entry takes the clock's hour and minute
      const t = await page.evaluate(() => {
        const tl = (window as any).__t;
        tl.addMsg(tl.getConv(2), 'recv', { text: 'zonder tijd', seq: 1, pq: false });
        return [tl.getConv(2).msgs.at(-1).t, tl.now()];
      });
      assert.match(t[0], /^([01]\d|2[0-3]):[0-5]\d$/);
      assert.equal(t[0], t[1]);
    } finally {
      await page.close();
    }
  });
});

describe('an expiring bubble', () => {
  test('fades to nothing once its time is up, after its entry animation has played', async () => {
    const page = await freshPage();
    try {
      await page.evaluate(() => {
        const w = window as any;
        w.__t.getConv(1).destructTimer = 5;
        w.__t.addMsg(w.__t.getConv(1), 'recv', { text: 'weg straks', seq: 0, t: '10:00', pq: false });
        w.bubble = w.areaRoot.querySelector('.area').lastElementChild;
      });
      await waitFor(() => page.evaluate(() => (window as any).bubble.getAnimations().every((a: Animation) => a.playState === 'finished')), 'entry animation over');
      assert.deepEqual(await page.evaluate(() => (window as any).timers.map(([ms]: [number]) => ms)), [5 * 60000]);
      await page.evaluate(() => (window as any).timers.shift()[1]());
      await waitFor(
        () => page.evaluate(() => getComputedStyle((window as any).bubble).opacity === '0'),
        'bubble faded',
        5000,
      );
      // Gone from the area and from the timeline once the fade is over.
      await page.evaluate(() => (window as any).timers.shift()[1]());
      assert.deepEqual(
        await page.evaluate(() => [(window as any).bubble.isConnected, (window as any).__t.getConv(1).msgs.length]),
        [false, 0],
      );
    } finally {
      await page.close();
    }
  });
});

describe('an expiring entry after a redraw', () => {
  const redraws: [string, string][] = [
    ['a redraw of its own conversation (an outbox flush)', 't.renderMsgs(t.getConv(1))'],
    ['switching away and back', 't.setActiveId(2); t.renderMsgs(t.getConv(2)); t.setActiveId(1); t.renderMsgs(t.getConv(1))'],
    ['two redraws', 't.renderMsgs(t.getConv(1)); t.renderMsgs(t.getConv(1))'],
  ];
  for (const dir of ['sent', 'recv'] as const) {
    for (const [what, redraw] of redraws) {
      test(`a ${dir} bubble leaves the screen at its time after ${what}`, async () => {
        const page = await freshPage();
        try {
          await page.evaluate(([d, pkt]) => {
            const t = (window as any).__t;
            t.getConv(1).destructTimer = 5;
            t.addMsg(t.getConv(1), 'sent', JSON.parse(pkt));
            t.getConv(1).destructTimer = 0;
            t.addMsg(t.getConv(1), d, d === 'sent' ? { ...JSON.parse(pkt), payload: 'blijft' } : { text: 'blijft', seq: 0, t: '10:01', pq: false });
            t.getConv(1).destructTimer = 5;
            t.addMsg(t.getConv(1), d, d === 'sent' ? { ...JSON.parse(pkt), payload: 'weg' } : { text: 'weg', seq: 1, t: '10:02', pq: false });
            // only the last one's expiry is under test
            (window as any).timers.shift();
          }, [dir, JSON.stringify(sent())] as const);
          await page.evaluate(`{ const t = window.__t; ${redraw}; }`);
          assert.deepEqual((await bubbles(page)).map((b) => b.text), ['hoi', 'blijft', 'weg'], 'redrawn');
          await page.evaluate(() => (window as any).timers.shift()[1]());
          const faded = await page.evaluate(() => {
            const rows = Array.from((window as any).areaRoot.querySelector('.area').children) as HTMLElement[];
            return rows.map((r) => r.style.opacity);
          });
          assert.deepEqual(faded, ['', '', '0'], 'the bubble on screen fades');
          await page.evaluate(() => (window as any).timers.shift()[1]());
          assert.deepEqual((await bubbles(page)).map((b) => b.text), ['hoi', 'blijft'], 'gone from the screen');
          await page.evaluate(() => (window as any).__t.renderMsgs((window as any).__t.getConv(1)));
          assert.deepEqual((await bubbles(page)).map((b) => b.text), ['hoi', 'blijft'], 'and from the timeline');
        } finally {
          await page.close();
        }
      });
    }
  }
});

describe('conversation avatar', () => {
  test('without a send chain the first character of the name, whole and in upper case', async () => {
    const page = await freshPage();
    try {
      const cases: [string, string][] = [['émile', 'É'], ['😀 Ema', '😀'], ['𝒶lex', '𝒶'], ['z', 'Z']];
      const got = await page.evaluate((names) => {
        const t = (window as any).__t;
        t.convs.splice(0);
        names.forEach((n: string, i: number) => t.convs.push(t.newConv(10 + i, n)));
        t.renderList();
        return names.map((_: string, i: number) => document.querySelector(`#ci-${10 + i} .cv-av`)!.textContent);
      }, cases.map(([n]) => n));
      assert.deepEqual(got, cases.map(([, l]) => l));
    } finally {
      await page.close();
    }
  });

  test('the copy of the send chain key taken for the picture is zeroed, the key itself kept', async () => {
    const page = await freshPage();
    try {
      const seen = await page.evaluate(async () => {
        const t = (window as any).__t;
        const handed: Uint8Array[] = [];
        const digest = SubtleCrypto.prototype.digest;
        SubtleCrypto.prototype.digest = function (this: SubtleCrypto, alg: AlgorithmIdentifier, data: BufferSource) {
          if (data instanceof Uint8Array) handed.push(data);
          return digest.call(this, alg, data);
        };
        t.renderList();
        await new Promise((r) => setTimeout(r, 200));
        SubtleCrypto.prototype.digest = digest;
        return {
          handed: handed.map((h) => Array.from(new Set(h))),
          keys: t.convs.map((c: any) => Array.from(new Set(c.sendChainKey))),
        };
      });
      assert.ok(seen.handed.length > 0, 'a digest was taken');
      assert.deepEqual(seen.handed, seen.handed.map(() => [0]));
      assert.deepEqual(seen.keys, [[1], [2]]);
    } finally {
      await page.close();
    }
  });
});

// Text of the n-th element with this class in the closed area.
async function textOf(page: Page, cls: string, n: number): Promise<string> {
  const s = await page.context().newCDPSession(page);
  try {
    const { root } = (await s.send('DOM.getDocument', { depth: -1, pierce: true })) as { root: any };
    const hits: any[] = [];
    const walk = (x: any) => {
      if (((x.attributes ?? []) as string[]).some((v, i, a) => a[i - 1] === 'class' && v.split(' ').includes(cls))) hits.push(x);
      for (const c of [...(x.shadowRoots ?? []), ...(x.children ?? [])]) walk(c);
    };
    walk(root);
    const text = (x: any): string => (x.nodeType === 3 ? x.nodeValue : (x.children ?? []).map(text).join(''));
    return hits[n] ? text(hits[n]) : '';
  } finally {
    await s.detach();
  }
}
