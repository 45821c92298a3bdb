// The relay cluster under load: the in-process relay (and, given one, an
// earlier build of it) beside 1, 2, ... nodes on one Redis, in one run.
// Every run starts its servers afresh; rounds alternate the order; the
// summary gives medians. While the load runs, /proc is sampled for the CPU of
// redis-server and of every node, in all and of each one's busiest thread.
//
//   node --import tsx bench/relay-cluster/run.ts [BUILD_DIR]   (bench/relay-cluster/run.sh does this)
//   env: SOCKETS=1000 WINDOW=2 SECONDS_PER_RUN=5 ROUNDS=3 NODES="1 2 3"
//        RELAY_THREADS=8 (the in-process relay's loops) NODE_THREADS=4 (each node's)
//        THREADS=8 (load tool) BEFORE_RELAY=path (an earlier velocrin-relay, run in-process too,
//        or, with BEFORE_NODES="1 3", as that many nodes on Redis)
//        ALT_REDIS_ARGS="--stream-node-max-entries 10" (every node count again, Redis so configured)
//        ANCHOR_NODES="1 3" (the Node anchor, socket.io with @socket.io/redis-adapter, on that many
//        nodes; "" for none)
//        REDIS_CPU=0 (pin redis-server to that core, or the servers of a sharded Redis to "0,1,2" in
//        turn; run the rest under taskset -c elsewhere)
//        CEILING=1 (redis-benchmark's figures for the commands a packet costs, after the rounds; 0: none)
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { appendFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { freePort, waitFor } from '../../tests/support/net.ts';
import { startRedis, startRedisCluster, type RunningRedis, type RunningRedisCluster } from '../../tests/support/cluster.ts';
import { comm, descendants } from '../support/proc.ts';

const build = resolve(process.argv[2] ?? 'build');
const env = (name: string, fallback: string) => process.env[name] || fallback;
const sockets = Number(env('SOCKETS', '1000'));
const window = Number(env('WINDOW', '2'));
const seconds = Number(env('SECONDS_PER_RUN', '5'));
const rounds = Number(env('ROUNDS', '3'));
const nodeCounts = env('NODES', '1 2 3').split(/\s+/).map(Number);
const relayThreads = Number(env('RELAY_THREADS', String(Math.min(8, cpus().length))));
const nodeThreads = Number(env('NODE_THREADS', '4'));
const loadThreads = Number(env('THREADS', '8'));
const redisCores = env('REDIS_CPU', '').split(',').filter(Boolean);
const out = env('OUT', join(build, 'bench/relay-cluster/results.jsonl'));
const relayBin = join(build, 'relay/velocrin-relay');
const loadBin = join(build, 'bench/relay-load/relay-load');
const ticksPerS = Number(execFileSync('getconf', ['CLK_TCK']).toString());

interface Setup {
  label: string;
  bin: string;
  nodes: number; // 0: in-process, no Redis
  threads: number;
  redisArgs?: string[];
  shards?: number; // masters of a sharded Redis; unset: one server
  socketio?: boolean; // the Node anchor: socket.io with its Redis adapter
}
const before = process.env.BEFORE_RELAY ? resolve(process.env.BEFORE_RELAY) : '';
const beforeNodes = before ? env('BEFORE_NODES', '').split(/\s+/).filter(Boolean).map(Number) : [];
// The Node anchor on that many nodes ("" for none).
const anchorNodes = env('ANCHOR_NODES', '1 3').split(/\s+/).filter(Boolean).map(Number);
const here = dirname(new URL(import.meta.url).pathname);
// Redis settings to compare, each node count run with them too.
const altRedis = env('ALT_REDIS_ARGS', '').split(/\s+/).filter(Boolean);
// Node counts run on a sharded Redis of three masters too.
const shardedNodes = env('SHARDED_NODES', '3').split(/\s+/).filter(Boolean).map(Number);
const shardedLabel = (n: number) => `redis ${n} on 3 masters`;
const setups: Setup[] = [
  { label: 'in-process', bin: relayBin, nodes: 0, threads: relayThreads },
  ...(before && !beforeNodes.length ? [{ label: 'in-process before', bin: before, nodes: 0, threads: relayThreads }] : []),
  ...nodeCounts.map((n) => ({ label: `redis ${n}`, bin: relayBin, nodes: n, threads: nodeThreads })),
  ...shardedNodes.map((n) => ({ label: shardedLabel(n), bin: relayBin, nodes: n, threads: nodeThreads, shards: 3 })),
  ...beforeNodes.map((n) => ({ label: `redis ${n} before`, bin: before, nodes: n, threads: nodeThreads })),
  ...(altRedis.length
    ? nodeCounts.map((n) => ({ label: `redis ${n} ${altRedis.join(' ')}`, bin: relayBin, nodes: n, threads: nodeThreads,
      redisArgs: altRedis }))
    : []),
  ...anchorNodes.map((n) => ({ label: `socket.io ${n}`, bin: 'node', nodes: n, threads: 1, socketio: true })),
];

// The bench's own limits: one address opens every socket, and each socket
// sends far faster than any person would.
const benchLimits = ['--quiet', '--max-connections', '30000', '--max-per-address', '30000', '--max-pending', '30000',
  '--max-pending-per-address', '30000', '--rate', '1000000', '--burst', '1000000'];

const prefixLimitsOf = new Map<string, boolean>();
function knowsPrefixLimits(bin: string): boolean {
  if (!prefixLimitsOf.has(bin)) {
    let help = '';
    try {
      help = execFileSync(bin, ['--help'], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    } catch (e) {
      help = String((e as { stdout?: Buffer }).stdout ?? '');
    }
    prefixLimitsOf.set(bin, help.includes('--max-per-prefix'));
  }
  return prefixLimitsOf.get(bin)!;
}

async function startNode(bin: string, args: string[]): Promise<{ port: number; proc: ChildProcess }> {
  const port = await freePort();
  // The per-prefix limits are newer than some relays compared as "before".
  const prefixLimits = knowsPrefixLimits(bin) ? ['--max-per-prefix', '30000', '--max-pending-per-prefix', '30000'] : [];
  const proc = spawn(bin, ['--listen', '127.0.0.1', '--port', String(port), ...benchLimits, ...prefixLimits, ...args],
    { stdio: 'ignore' });
  await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/health`)).ok, `${bin} on port ${port}`);
  return { port, proc };
}

async function startAnchor(redisUrl: string): Promise<{ port: number; proc: ChildProcess }> {
  const port = await freePort();
  const proc = spawn('node', [join(here, 'socketio-relay.mjs'), String(port), redisUrl], { stdio: 'ignore' });
  await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/health`)).ok, `socket.io relay on port ${port}`);
  return { port, proc };
}

async function stopProc(proc: ChildProcess): Promise<void> {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const closed = new Promise<void>((r) => proc.once('close', () => r()));
  proc.kill('SIGTERM');
  await closed;
}

// utime + stime of each thread of pid, in clock ticks.
function threadTicks(pid: number): Map<string, number> {
  const ticks = new Map<string, number>();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(tid, Number(f[11]) + Number(f[12]));
    } catch {
      // the thread ended meanwhile
    }
  }
  return ticks;
}

interface Sample {
  at: number; // ms, performance.now()
  ticks: Map<number, Map<string, number>>;
}

// Samples every 100 ms until stopped.
function sampler(pids: number[]): { stop: () => Sample[] } {
  const samples: Sample[] = [];
  const take = () => samples.push({ at: performance.now(), ticks: new Map(pids.map((p) => [p, threadTicks(p)])) });
  take();
  const timer = setInterval(take, 100);
  return {
    stop: () => {
      clearInterval(timer);
      take();
      return samples;
    },
  };
}

interface Cpu {
  percent: number;
  busiest_thread_percent: number;
}

// CPU of pid between the samples nearest to `from` and `to`.
function cpuBetween(samples: Sample[], pid: number, from: number, to: number): Cpu {
  const nearest = (t: number) => samples.reduce((a, b) => (Math.abs(b.at - t) < Math.abs(a.at - t) ? b : a));
  const a = nearest(from);
  const b = nearest(to);
  const wall = (b.at - a.at) / 1000;
  const t0 = a.ticks.get(pid)!;
  const t1 = b.ticks.get(pid)!;
  let total = 0;
  let busiest = 0;
  for (const [tid, end] of t1) {
    const used = end - (t0.get(tid) ?? 0);
    total += used;
    busiest = Math.max(busiest, used);
  }
  const percent = (ticks: number) => Math.round((1000 * ticks) / ticksPerS / wall) / 10;
  return { percent: percent(total), busiest_thread_percent: percent(busiest) };
}

function runLoad(ports: number[], pid: number, label: string, socketio = false):
  Promise<{ result: Record<string, number>; end: number }> {
  return new Promise((done, fail) => {
    const common = ['--ports', ports.join(','), '--sockets', String(sockets), '--window', String(window),
      '--threads', String(loadThreads), '--seconds', String(seconds), '--label', label];
    const proc = socketio
      ? spawn('node', [join(here, 'socketio-load.mjs'), ...common], { stdio: ['ignore', 'pipe', 'inherit'] })
      : spawn(loadBin, [...common, '--pid', String(pid)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    proc.stdout!.on('data', (d) => (text += d));
    proc.once('close', (code) => {
      const end = performance.now();
      if (code !== 0) fail(new Error(`relay-load exited with ${code} for ${label}`));
      else done({ result: JSON.parse(text), end });
    });
  });
}

async function measure(s: Setup, round: number): Promise<Record<string, unknown>> {
  let redis: RunningRedis | null = null;
  let sharded: RunningRedisCluster | null = null;
  let redisPids: number[] = [];
  const procs: ChildProcess[] = [];
  try {
    const ports: number[] = [];
    const args = ['--threads', String(s.threads)];
    if (s.nodes > 0) {
      // No persistence: the bench measures the relay, not the disk.
      const redisArgs = ['--appendonly', 'no', '--client-output-buffer-limit', 'pubsub', '512mb', '256mb', '60',
        ...(s.redisArgs ?? [])];
      if (s.shards) sharded = await startRedisCluster(s.shards, redisArgs);
      redis = sharded ? sharded.seed : await startRedis(redisArgs);
      redisPids = descendants(process.pid).filter((p) => comm(p) === 'redis-server');
      // Each Redis server on a core of its own, away from the nodes and the load tool.
      redisPids.forEach((pid, i) => {
        if (redisCores.length) execFileSync('taskset', ['-a', '-pc', redisCores[i % redisCores.length], String(pid)], { stdio: 'ignore' });
      });
    }
    for (let i = 0; i < Math.max(1, s.nodes); i++) {
      const node = s.socketio
        ? await startAnchor(redis!.url)
        : await startNode(s.bin, redis ? [...args, '--redis', redis.url, '--node-id', `node${i}`] : args);
      procs.push(node.proc);
      ports.push(node.port);
    }
    const pids = [...redisPids, ...procs.map((p) => p.pid!)];
    const watch = sampler(pids);
    const { result, end } = await runLoad(ports, procs[0].pid!, s.label, s.socketio);
    const samples = watch.stop();
    // The load tool stops sending about 0.1 s before it exits and warms up
    // for a second before it counts: a window of its length ending 0.25 s
    // before its exit lies wholly in the load.
    const to = end - 250;
    const from = to - seconds * 1000;
    const nodes = procs.map((p) => cpuBetween(samples, p.pid!, from, to));
    // Of every Redis server together; the busiest thread of any.
    const redisCpu = redis
      ? redisPids.map((p) => cpuBetween(samples, p, from, to)).reduce((a, b) => ({
        percent: a.percent + b.percent,
        busiest_thread_percent: Math.max(a.busiest_thread_percent, b.busiest_thread_percent),
      }))
      : null;
    const delivered = result.delivered_per_s;
    return {
      round,
      label: s.label,
      nodes: s.nodes,
      threads: s.threads,
      sockets,
      delivered_per_s: delivered,
      p50_ms: result.p50_ms,
      p99_ms: result.p99_ms,
      redis_cpu: redisCpu,
      node_cpu: nodes,
      // CPU per delivered packet, in µs: of Redis, and of all nodes together.
      redis_us_per_delivery: redisCpu ? (redisCpu.percent * 1e4) / delivered : null,
      nodes_us_per_delivery: (nodes.reduce((t, n) => t + n.percent, 0) * 1e4) / delivered,
    };
  } finally {
    await Promise.all(procs.map(stopProc));
    if (sharded) {
      await sharded.stop();
    } else if (redis) {
      await redis.stop();
      rmSync(redis.dir, { recursive: true, force: true });
    }
  }
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

type Row = Awaited<ReturnType<typeof measure>> & { delivered_per_s: number; p50_ms: number; p99_ms: number };

function summary(rows: Row[]): string {
  const lines = [
    `${sockets} sockets in rooms of two, window ${window}, ${seconds} s per run, medians of ${rounds} rounds`,
    '| setup | loops per node | packets/s | p50 / p99 ms | Redis CPU (main thread) | each node\'s CPU (busiest thread) | µs per packet: Redis / nodes |',
    '|---|---|---|---|---|---|---|',
  ];
  const f = (x: number, d = 1) => x.toFixed(d);
  const byLabel = (label: string) => rows.filter((r) => r.label === label);
  for (const s of setups) {
    const rs = byLabel(s.label);
    if (!rs.length) continue;
    const m = (get: (r: Row) => number) => median(rs.map(get));
    const redis = s.nodes
      ? `${f(m((r) => (r.redis_cpu as Cpu).percent), 0)} % (${f(m((r) => (r.redis_cpu as Cpu).busiest_thread_percent), 0)} %)`
      : '–';
    const nodes = Array.from({ length: Math.max(1, s.nodes) }, (_, i) =>
      `${f(m((r) => (r.node_cpu as Cpu[])[i].percent), 0)} % (${f(m((r) => (r.node_cpu as Cpu[])[i].busiest_thread_percent), 0)} %)`,
    ).join(', ');
    const us = `${s.nodes ? f(m((r) => r.redis_us_per_delivery as number)) : '–'} / ${f(m((r) => r.nodes_us_per_delivery as number))}`;
    lines.push(`| ${s.label} | ${s.threads} | ${f(m((r) => r.delivered_per_s), 0)} | ${f(m((r) => r.p50_ms))} / ` +
      `${f(m((r) => r.p99_ms))} | ${redis} | ${nodes} | ${us} |`);
  }
  // Ratios within each round, where the machine's load is the same.
  const ratio = (a: string, b: string, what: string) => {
    const per = [...new Set(rows.map((r) => r.round))].flatMap((round) => {
      const x = rows.find((r) => r.round === round && r.label === a);
      const y = rows.find((r) => r.round === round && r.label === b);
      return x && y ? [x.delivered_per_s / y.delivered_per_s] : [];
    });
    if (per.length) lines.push(`${what}: ${f(median(per), 2)}x (rounds: ${per.map((x) => f(x, 2)).join(', ')})`);
  };
  for (const n of nodeCounts.filter((n) => n !== 1)) ratio(`redis ${n}`, 'redis 1', `redis ${n} / redis 1 packets/s`);
  for (const n of shardedNodes) ratio(shardedLabel(n), 'redis 1', `${shardedLabel(n)} / redis 1 packets/s`);
  ratio('in-process', 'in-process before', 'in-process now / before packets/s');
  for (const n of beforeNodes) ratio(`redis ${n}`, `redis ${n} before`, `redis ${n} now / before packets/s`);
  for (const n of anchorNodes) ratio(`redis ${n}`, `socket.io ${n}`, `redis ${n} / socket.io ${n} packets/s`);
  for (const n of altRedis.length ? nodeCounts : []) {
    const alt = `redis ${n} ${altRedis.join(' ')}`;
    ratio(alt, `redis ${n}`, `${alt} / redis ${n} packets/s`);
    if (n !== 1) ratio(alt, `redis 1 ${altRedis.join(' ')}`, `${alt} / redis 1 ${altRedis.join(' ')} packets/s`);
  }
  return lines.join('\n');
}

// The engine's own ceiling on this machine: redis-benchmark against a fresh
// Redis, with and without pipelining, for the commands a packet costs. The
// Redis CPU per operation is what one operation costs when nothing else
// does; with pipelining the one Redis thread is full.
const payload = 'x'.repeat(300);
const ceilingCommands: [string, string[]][] = [
  ['PUBLISH', ['PUBLISH', 'vr:ch:bench', payload]],
  ['XADD', ['XADD', 'bench:s', 'MAXLEN', '~', '1000', '*', 'p', payload]],
  ['EVAL, a cached script of one XADD', ['EVAL', "return redis.call('XADD', KEYS[1], 'MAXLEN', '~', '1000', '*', 'p', ARGV[1])", '1',
    'bench:e', payload]],
];
async function ceiling(): Promise<string[]> {
  const lines = ['| redis-benchmark | pipeline | operations/s | Redis CPU µs per operation |', '|---|---|---|---|'];
  for (const [name, command] of ceilingCommands) {
    for (const pipeline of [1, 32]) {
      const redis = await startRedis(['--appendonly', 'no']);
      const pid = descendants(process.pid).find((p) => comm(p) === 'redis-server')!;
      try {
        const n = pipeline === 1 ? 200_000 : 2_000_000;
        const before = [...threadTicks(pid).values()].reduce((a, b) => a + b, 0);
        const text = execFileSync('redis-benchmark', ['-p', String(redis.port), '-n', String(n), '-c', '50',
          '-P', String(pipeline), '--csv', ...command]).toString();
        const after = [...threadTicks(pid).values()].reduce((a, b) => a + b, 0);
        const rps = Number(/^"(?:[^"]|"")*","([\d.]+)"/.exec(text.trim().split('\n').at(-1)!)?.[1]);
        const us = ((after - before) / ticksPerS) * 1e6 / n;
        lines.push(`| ${name} | ${pipeline} | ${Math.round(rps)} | ${us.toFixed(2)} |`);
      } finally {
        await redis.stop();
        rmSync(redis.dir, { recursive: true, force: true });
      }
    }
  }
  return lines;
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, '');
const rows: Row[] = [];
for (let round = 1; round <= rounds; round++) {
  const order = round % 2 ? setups : [...setups].reverse();
  for (const s of order) {
    const row = (await measure(s, round)) as Row;
    rows.push(row);
    appendFileSync(out, JSON.stringify(row) + '\n');
    console.log(JSON.stringify(row));
  }
}
console.log(summary(rows));
if (env('CEILING', '1') === '1') console.log((await ceiling()).join('\n'));
