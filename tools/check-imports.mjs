// The one structural check of the documents' code: every import goes to the
// same layer or one below it, no module of a layer of leaves imports another
// module of its layer, and no module reaches itself again through its
// imports. The interface reaches the relay client only through its face
// (type imports included), no view reaches another view through the
// core's port, and no module of the relay client keeps state of its own.
// Reads the imports from esbuild's metafile of each entry; prints the module
// graph (each module and what it imports) and fails on any circle, upward
// import or import between leaves.
//
//   node tools/check-imports.mjs [--graph]
import { build } from 'esbuild';
import { readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

// Lowest first. A module belongs to the layer with the longest prefix its
// path starts with; within the relay client and the interface each file is a
// layer of its own where the order matters. The interface's views are
// leaves: each draws its own part of the screen and may import its own style
// sheet and the layers below, never another view; the screens module above
// them is what puts them together. Saving sits below the views, so the
// timeline offers a received file without reaching another view.
const LAYERS = [
  ['base', ['client/base/', 'client/build-config.ts', 'client/platform.ts', 'client/shell.ts', 'build-settings.json']],
  ['crypto', ['client/crypto/']],
  ['store', ['client/store/']],
  ['core seam', ['client/core-port.ts', 'client/events.ts']],
  ['identity', ['client/identity/']],
  ['conversation', ['client/conversation/']],
  ['file records', ['client/files/record.ts']],
  ['ratchet', ['client/ratchet/']],
  ['files', ['client/files/']],
  ['relay seam', ['client/relay/outside.ts']],
  ['relay endpoints', ['client/relay/endpoints.ts']],
  ['relay socket', ['client/relay/socket.ts']],
  ['relay records', ['client/relay/protocol.ts']],
  ['relay early buffer', ['client/relay/early.ts']],
  ['relay ledger', ['client/relay/ledger.ts']],
  ['relay receipts', ['client/relay/receipts.ts']],
  ['relay routing', ['client/relay/routing.ts']],
  ['relay presence', ['client/relay/presence.ts']],
  ['relay dispatcher', ['client/relay/dispatch.ts']],
  ['relay start', ['client/relay/init.ts']],
  ['relay face', ['client/relay/client.ts']],
  ['interface ground', [
    'client/ui/dom.ts', 'client/ui/ui-rules.ts', 'client/ui/destruct-rules.ts', 'client/ui/avatar.ts',
    'client/ui/motion.ts', 'client/ui/qr.ts', 'client/ui/qr-reader.ts', 'client/ui/unread.ts', 'client/ui/toast.ts',
  ]],
  ['saving', ['client/ui/downloads.ts']],
  ['views', ['client/ui/'], { leaves: true }],
  ['screens', ['client/ui/screens.ts']],
  ['actions', ['client/ui/actions.ts']],
  ['listeners', ['client/ui/listeners.ts']],
  ['entry', ['client/main.ts']],
  ['feed', ['feed/format.ts']],
  ['feed page', ['feed/feed']],
  ['feed entry', ['feed/main.ts']],
];

function layerOf(path) {
  let best = -1;
  let length = 0;
  LAYERS.forEach(([, prefixes], i) => {
    for (const p of prefixes) {
      if (path.startsWith(p) && p.length > length) [best, length] = [i, p.length];
    }
  });
  return best;
}

const isScript = (path) => /\.[cm]?[jt]s$/.test(path);

async function graphOf(entry) {
  const result = await build({
    entryPoints: [join(root, entry)], bundle: true, write: false, metafile: true, format: 'esm', platform: 'browser',
    logLevel: 'silent', loader: { '.css': 'empty', '.html': 'text', '.wasm': 'empty' }, external: ['node:*', 'velocrin:*'],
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
    else if (lf >= 0 && lt === lf && LAYERS[lf][2]?.leaves && isScript(to)) {
      problems.push(`${from} imports ${to}: both ${LAYERS[lf][0]}, which never import each other`);
    }
  }
}

// The interface and the relay client meet in one module.
const RELAY_FACE = 'client/relay/client.ts';
const inInterface = (path) => path.startsWith('client/ui/');
const relayFloor = (path) => path.startsWith('client/relay/') && path !== RELAY_FACE;
// What the views must not call: the core's port hands these to the core;
// a view takes them from the module that draws them, handed in at start-up.
const VIEW_TO_VIEW = /\bui\.(showToast|saveFile)\b/g;
const importedFrom = (text) => [...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+['"]([^'"]+)['"]/gms)].map((m) => m[1]);

for (const [from, tos] of graph) {
  if (!inInterface(from) || !isScript(from)) continue;
  const text = readFileSync(join(root, from), 'utf8');
  const named = importedFrom(text).filter((s) => s.startsWith('.'))
    .map((s) => relative(root, join(root, dirname(from), /\.[a-z]+$/.test(s) ? s : s + '.ts')));
  for (const to of new Set([...tos, ...named])) {
    if (relayFloor(to)) problems.push(`${from} imports ${to}: the interface reaches the relay client only through ${RELAY_FACE}`);
  }
  if (LAYERS[layerOf(from)]?.[2]?.leaves) {
    for (const m of text.matchAll(VIEW_TO_VIEW)) problems.push(`${from} calls ${m[0]}: a view reaches another view through the core's port`);
  }
}

// Every relay client holds its own state (each part is made by a factory,
// for one client): a module of the relay client keeps no binding it can
// change, nor a collection, at its top level (constants, in capitals, aside).
const MODULE_STATE = /^(?:export\s+)?(?:let|var)\s+(\w+)|^(?:export\s+)?const\s+(\w+)(?:\s*:[^=]+)?\s*=\s*(?:new\s|\[|\{)/gm;
for (const from of graph.keys()) {
  if (!from.startsWith('client/relay/') || !isScript(from)) continue;
  for (const m of readFileSync(join(root, from), 'utf8').matchAll(MODULE_STATE)) {
    if (/^[A-Z][A-Z0-9_]*$/.test(m[2] ?? '')) continue;
    problems.push(`${from} keeps ${m[1] ?? m[2]} at module level: a relay client's state lives in the client`);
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
