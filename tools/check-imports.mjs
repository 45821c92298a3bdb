// The one structural check of the documents' code: every import goes to the
// same layer or one below it, and no module reaches itself again through its
// imports. Reads the imports from esbuild's metafile of each entry; prints
// the module graph (each module and what it imports) and fails on any
// circle or upward import.
//
//   node tools/check-imports.mjs [--graph]
import { build } from 'esbuild';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

// Lowest first. A module belongs to the first layer whose prefix its path
// starts with; within the relay client and the interface each file is a
// layer of its own where the order matters.
const LAYERS = [
  ['base', ['client/base/', 'client/build-config.ts', 'client/platform.ts', 'build-settings.json']],
  ['crypto', ['client/crypto/']],
  ['store', ['client/store/']],
  ['core seam', ['client/port.ts', 'client/events.ts']],
  ['identity', ['client/identity/']],
  ['conversation', ['client/conversation/']],
  ['ratchet', ['client/ratchet/']],
  ['files', ['client/files/']],
  ['relay seam', ['client/relay/port.ts']],
  ['relay endpoints', ['client/relay/endpoints.ts']],
  ['relay socket', ['client/relay/lifecycle.ts']],
  ['relay records', ['client/relay/protocol.ts']],
  ['relay ledger', ['client/relay/ledger.ts']],
  ['relay routing', ['client/relay/routing.ts']],
  ['relay presence', ['client/relay/presence.ts']],
  ['relay dispatcher', ['client/relay/dispatch.ts']],
  ['relay start', ['client/relay/init.ts']],
  ['interface', ['client/ui/']],
  ['entry', ['client/main.ts']],
  ['feed', ['feed/format.ts']],
  ['feed page', ['feed/feed']],
  ['feed entry', ['feed/main.ts']],
];

const layerOf = (path) => LAYERS.findIndex(([, prefixes]) => prefixes.some((p) => path.startsWith(p)));

async function graphOf(entry) {
  const result = await build({
    entryPoints: [join(root, entry)], bundle: true, write: false, metafile: true, format: 'esm', platform: 'browser',
    logLevel: 'silent', loader: { '.css': 'empty', '.html': 'text', '.wasm': 'empty' }, external: ['node:*'],
  });
  const graph = new Map();
  for (const [path, input] of Object.entries(result.metafile.inputs)) {
    if (path.includes('node_modules/')) continue;
    const from = relative(root, join(process.cwd(), path));
    graph.set(from, input.imports
      .filter((i) => !i.external && !i.path.includes('node_modules/'))
      .map((i) => relative(root, join(process.cwd(), i.path))));
  }
  return graph;
}

const graph = new Map();
for (const entry of ['client/main.ts', 'feed/main.ts']) for (const [k, v] of await graphOf(entry)) graph.set(k, v);

const problems = [];
for (const [from, tos] of graph) {
  const lf = layerOf(from);
  if (lf < 0) problems.push(`${from}: in no layer`);
  for (const to of tos) {
    const lt = layerOf(to);
    if (lf >= 0 && lt > lf) problems.push(`${from} (${LAYERS[lf][0]}) imports ${to} (${LAYERS[lt][0]}), a higher layer`);
  }
}

// Circles: a depth-first walk that meets a module still on its path.
const state = new Map();
const path = [];
function walk(m) {
  state.set(m, 'open');
  path.push(m);
  for (const to of graph.get(m) ?? []) {
    if (state.get(to) === 'open') problems.push('circle: ' + [...path.slice(path.indexOf(to)), to].join(' -> '));
    else if (!state.has(to)) walk(to);
  }
  path.pop();
  state.set(m, 'done');
}
for (const m of [...graph.keys()].sort()) if (!state.has(m)) walk(m);

if (process.argv.includes('--graph')) {
  for (const [from, tos] of [...graph].sort(([a], [b]) => layerOf(a) - layerOf(b) || a.localeCompare(b))) {
    const lf = layerOf(from);
    console.log(`${lf < 0 ? '?' : LAYERS[lf][0]}: ${from}${tos.length ? ' -> ' + tos.join(', ') : ''}`);
  }
}
for (const p of problems) console.error(p);
console.log(`${graph.size} modules, ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
