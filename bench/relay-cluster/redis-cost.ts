// What one join and one /api/ledger request cost Redis, in microseconds of
// script time (INFO commandstats), on one node and a Redis of its own:
//   - a first join of a room holding 1,000 packets of 1 KB (20 sockets),
//   - a repeated join of that room by the same sockets (5 each),
//   - /api/ledger with 20,000 packets held (20 rooms): once, then 20 times unchanged.
//
//   node --import tsx bench/relay-cluster/redis-cost.ts [RELAY_BIN]   (default: build/relay/velocrin-relay)
import { execFileSync, spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { resolve } from 'node:path';
import { freePort, waitFor } from '../../tests/support/net.ts';
import { startRedis } from '../../tests/support/cluster.ts';
import { TestClient, closeAll } from '../../tests/relay/ws-client.ts';

const bin = resolve(process.argv[2] ?? 'build/relay/velocrin-relay');
const redis = await startRedis(['--appendonly', 'no']);
const port = await freePort();
const relay = spawn(bin, ['--listen', '127.0.0.1', '--port', String(port), '--redis', redis.url, '--node-id', 'bench',
  '--quiet', '--rate', '1000000', '--burst', '1000000', '--max-pending-per-address', '100'], { stdio: ['ignore', 'ignore', 'inherit'] });
const http = `http://127.0.0.1:${port}`;
const ws = `ws://127.0.0.1:${port}`;
await waitFor(async () => (await fetch(`${http}/health`)).ok, 'relay');

// Script time and calls so far.
function scripts(): { usec: number; calls: number } {
  const info = execFileSync('redis-cli', ['-p', String(redis.port), 'INFO', 'commandstats']).toString();
  const m = /cmdstat_evalsha:calls=(\d+),usec=(\d+)/.exec(info);
  return m ? { calls: Number(m[1]), usec: Number(m[2]) } : { calls: 0, usec: 0 };
}
async function measure(label: string, n: number, work: () => Promise<void>): Promise<void> {
  const before = scripts();
  const t0 = performance.now();
  await work();
  const ms = performance.now() - t0;
  const after = scripts();
  console.log(`${label}: ${((after.usec - before.usec) / n).toFixed(0)} µs of Redis script time each, ` +
    `${(ms / n).toFixed(2)} ms wall each (${n})`);
}
async function fill(room: string, n: number): Promise<void> {
  const c = await TestClient.open(ws);
  await c.sync(room);
  for (let s = 1; s <= n; s++) c.packet(room, s, { ct: 'ab'.repeat(500) });
  await c.sync(room);
  await closeAll(c);
}
async function packets(c: TestClient, n: number): Promise<void> {
  for (let i = 0; i < n; i++) await c.nextOf('packet', 30_000);
}

try {
  const room = '0123456789abcdef';
  await fill(room, 1000);
  const joiners = await Promise.all(Array.from({ length: 20 }, () => TestClient.open(ws)));
  await measure('first join, 1,000 held', joiners.length, async () => {
    for (const j of joiners) j.join(room);
    await Promise.all(joiners.map((j) => packets(j, 1000)));
  });
  await measure('repeated join, 1,000 held', joiners.length * 5, async () => {
    for (let i = 0; i < 5; i++) await Promise.all(joiners.map((j) => j.sync(room)));
  });
  await closeAll(...joiners);

  for (let r = 1; r < 20; r++) await fill(`${r.toString(16).padStart(4, '0')}${'0'.repeat(12)}`, 1000);
  const held = (await (await fetch(`${http}/api/stats`)).json()).stored;
  const ledger = async () => void (await (await fetch(`${http}/api/ledger`)).text());
  await measure(`/api/ledger, ${held} held, first`, 1, ledger);
  await measure(`/api/ledger, ${held} held, unchanged`, 20, async () => {
    for (let i = 0; i < 20; i++) await ledger();
  });
} finally {
  relay.kill('SIGTERM');
  await new Promise((r) => relay.once('close', r));
  await redis.stop();
  rmSync(redis.dir, { recursive: true, force: true });
}

