// One event loop under load from every socket at once: each of 10,000
// sockets in rooms of two keeps two packets in flight (the load tool of the
// relay's benchmark). Every socket must get its turns: none may go the
// whole run without a delivery while the others go round.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { startRelay } from '../support/relay.ts';
import { BUILD_DIR } from '../support/paths.ts';

const LOAD_BIN = join(BUILD_DIR, 'bench', 'relay-load', 'relay-load');

test('on one loop, every one of 10,000 busy sockets is served, not only some', async () => {
  const relay = await startRelay({
    args: ['--threads', '1', '--quiet', '--max-connections', '30000', '--max-per-address', '30000', '--max-pending', '30000',
      '--max-pending-per-address', '30000', '--max-per-prefix', '30000',
      '--max-pending-per-prefix', '30000', '--rate', '1000000', '--burst', '1000000'],
  });
  try {
    // 10,000 sockets on each end of the loopback.
    const run = spawnSync('bash', ['-c', 'ulimit -n "$(ulimit -Hn)" && exec "$@"', 'load', LOAD_BIN, '--port', String(relay.port),
      '--sockets', '10000', '--window', '2', '--threads', '4', '--seconds', '4', '--pid', String(relay.proc.pid)], { encoding: 'utf8', timeout: 120_000 });
    assert.equal(run.status, 0, `the load tool failed: ${run.stderr}`);
    const result = JSON.parse(run.stdout.trim().split('\n').pop()!);
    assert.ok(result.delivered_per_s > 0, 'nothing was delivered');
    assert.equal(result.silent_sockets, 0, `${result.silent_sockets} sockets got nothing in 4 s (p99 ${result.p99_ms} ms, slowest ${result.max_ms} ms)`);
  } finally {
    await relay.stop();
  }
});
