// Writes the shell's C++ header of the messages between document and shell,
// both ways, from SHELL_MESSAGES in client/shell.ts, the one table of them:
// the shell's bridge is checked against it when it is compiled.
//   node tools/shell-messages.mjs OUT.h
import { build } from 'esbuild';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2];
if (!out) throw new Error('usage: node tools/shell-messages.mjs OUT.h');

const bundled = await build({
  entryPoints: [join(root, 'client/shell.ts')], bundle: true, write: false, format: 'esm', platform: 'neutral',
  logLevel: 'warning',
});
const { SHELL_MESSAGES } = await import('data:text/javascript;base64,' + Buffer.from(bundled.outputFiles[0].text).toString('base64'));

const ways = { 'to shell': [], 'to document': [] };
for (const [kind, way] of Object.entries(SHELL_MESSAGES)) {
  if (!/^[a-z][a-z-]*$/.test(kind)) throw new Error(`client/shell.ts: kind "${kind}" is not lower-case letters and dashes`);
  if (!(way in ways)) throw new Error(`client/shell.ts: kind "${kind}" goes "${way}", neither "to shell" nor "to document"`);
  ways[way].push(kind);
}
const list = (kinds) => kinds.map((k) => `"${k}"`).join(', ');

await mkdir(dirname(out), { recursive: true });
await writeFile(out, `// Made by tools/shell-messages.mjs from SHELL_MESSAGES in client/shell.ts.
#pragma once

#include <string_view>

namespace velocrin {

inline constexpr std::string_view kToShellKinds[] = {${list(ways['to shell'])}};
inline constexpr std::string_view kToDocumentKinds[] = {${list(ways['to document'])}};

}  // namespace velocrin
`);
