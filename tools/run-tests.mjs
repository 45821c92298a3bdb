// Runs every *.test.ts below the given folders with Node's test runner.
// --concurrency=N caps how many test files run at once (default: the
// runner's own, one per core less one).
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';

function collect(dir, into) {
  if (!statSync(dir).isDirectory()) return dir.endsWith('.test.ts') ? [...into, dir] : into;
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) collect(path, into);
    else if (name.endsWith('.test.ts')) into.push(path);
  }
  return into;
}

const args = process.argv.slice(2);
const concurrency = args.filter((a) => a.startsWith('--concurrency='));
const dirs = args.filter((a) => !a.startsWith('--'));
const files = dirs.flatMap((d) => collect(d, []));
if (files.length === 0) {
  console.error(`no tests found under ${dirs.join(' ')}`);
  process.exit(1);
}
const run = spawnSync(process.execPath, ['--import', 'tsx', '--test', '--test-reporter=spec', ...concurrency.map((c) => c.replace('--', '--test-')), ...files], {
  stdio: 'inherit',
});
process.exit(run.status ?? 1);
