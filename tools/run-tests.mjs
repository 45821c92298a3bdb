// Runs every *.test.ts below the given folders with Node's test runner.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';

function collect(dir, into) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) collect(path, into);
    else if (name.endsWith('.test.ts')) into.push(path);
  }
  return into;
}

const files = process.argv.slice(2).flatMap((d) => collect(d, []));
if (files.length === 0) {
  console.error(`no tests found under ${process.argv.slice(2).join(' ')}`);
  process.exit(1);
}
const run = spawnSync(process.execPath, ['--import', 'tsx', '--test', '--test-reporter=spec', ...files], {
  stdio: 'inherit',
});
process.exit(run.status ?? 1);
