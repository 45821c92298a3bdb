// Bundles the two documents into single self-contained HTML files, and puts
// the one resource the application document fetches itself beside them:
//   client/index.html + client/main.ts -> OUT/index.html
//   feed/index.html   + feed/main.ts   -> OUT/relay-feed.html
//   zxing-wasm's reader binary         -> OUT/qr-reader.wasm (the QR reader,
//                                         loaded at the first picture read)
// A template may pull in markup kept beside it with <!--velocrin:include FILE-->
// (FILE relative to the template's folder).
// Settings default to build-settings.json; CMake passes its cache values as
// --name=value (camel-case keys of that file).
import { build } from 'esbuild';
import { copyFile, readFile, writeFile, mkdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const settings = JSON.parse(await readFile(join(root, 'build-settings.json'), 'utf8'));
let out = join(root, 'dist');
for (const arg of process.argv.slice(2)) {
  const m = /^--([A-Za-z]+)=(.*)$/s.exec(arg);
  if (!m) throw new Error(`unknown argument: ${arg}`);
  if (m[1] === 'out') out = m[2];
  else if (m[1] in settings) settings[m[1]] = m[2];
  else throw new Error(`unknown setting: ${m[1]}`);
}

const SCRIPT_MARK = '<!--velocrin:script-->';
const STYLE_MARK = '<!--velocrin:style-->';

// How every script is bundled: the documents' and the worker's alike.
const SCRIPT = {
  bundle: true,
  write: false,
  format: 'iife',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  define: { VELOCRIN_BUILD: JSON.stringify(settings) },
  logLevel: 'warning',
};

// The QR reader's worker, bundled on its own; the document takes its
// program as text ('velocrin:qr-worker') and starts it from a blob.
const READER_WASM = createRequire(import.meta.url).resolve('zxing-wasm/reader/zxing_reader.wasm');

async function workerSource(entry) {
  const result = await build({ ...SCRIPT, entryPoints: [join(root, entry)] });
  return result.outputFiles[0].text;
}

const workers = {
  name: 'velocrin-workers',
  setup(b) {
    b.onResolve({ filter: /^velocrin:qr-worker$/ }, (a) => ({ path: a.path, namespace: 'velocrin-worker' }));
    b.onLoad({ filter: /.*/, namespace: 'velocrin-worker' }, async () => ({
      contents: `export default ${JSON.stringify(await workerSource('client/ui/qr-worker.ts'))};`,
      loader: 'js',
    }));
  },
};

async function bundle(entry) {
  const result = await build({
    ...SCRIPT,
    plugins: [workers],
    entryPoints: [join(root, entry)],
    outdir: 'out',
    loader: { '.css': 'css', '.wasm': 'base64' },
  });
  const pick = (ext) => result.outputFiles.filter((f) => f.path.endsWith(ext)).map((f) => f.text).join('\n');
  return { js: pick('.js'), css: pick('.css') };
}

// Inline text may not close its own element early.
const inline = (text, tag) => text.replace(new RegExp(`</(${tag})`, 'gi'), '<\\/$1');

const INCLUDE = /<!--velocrin:include ([\w./-]+)-->/g;

async function expand(path) {
  const text = await readFile(path, 'utf8');
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(INCLUDE)) {
    parts.push(text.slice(last, m.index), await expand(join(dirname(path), m[1])));
    last = m.index + m[0].length;
  }
  parts.push(text.slice(last));
  return parts.join('');
}

async function page(html, entry, target) {
  const template = await expand(join(root, html));
  if (!template.includes(SCRIPT_MARK)) throw new Error(`${html} lacks ${SCRIPT_MARK}`);
  const { js, css } = await bundle(entry);
  const doc = template
    .replace(STYLE_MARK, () => (css ? `<style>${inline(css, 'style')}</style>` : ''))
    .replace(SCRIPT_MARK, () => `<script>${inline(js, 'script')}</script>`);
  await writeFile(join(out, target), doc);
}

await mkdir(out, { recursive: true });
await Promise.all([
  copyFile(READER_WASM, join(out, 'qr-reader.wasm')),
  page('client/index.html', 'client/main.ts', 'index.html'),
  page('feed/index.html', 'feed/main.ts', 'relay-feed.html'),
]);
