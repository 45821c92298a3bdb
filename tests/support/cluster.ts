// A relay cluster for a test: a redis-server of its own on a free loopback
// port (or, with VELOCRIN_REDIS_CLUSTER=N in the environment, a sharded
// Redis of N masters), several velocrin-relay nodes on it, and a round-robin
// TCP balancer in front, so that clients of one URL are spread over the nodes.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, connect, type Server, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, waitFor } from './net.ts';
import { startRelayNode, type RunningRelay } from './relay-node.ts';

export interface RunningRedis {
  port: number;
  url: string;
  dir: string;
  start: () => Promise<void>;
  stop: (signal?: NodeJS.Signals) => Promise<void>;
}

function answers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.write('PING\r\n');
      s.once('data', (d) => {
        s.destroy();
        resolve(d.toString().startsWith('+PONG'));
      });
    });
    s.once('error', () => resolve(false));
  });
}

// Append-only persistence on, so a restart keeps what Redis held; pub/sub
// output unbounded, as the relay's deployment notes ask (a file packet is ~28 MB).
// `args` come last, so they override these.
export async function startRedis(args: string[] = []): Promise<RunningRedis> {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'velocrin-redis-'));
  let proc: ChildProcess | null = null;
  let exited: Promise<void> = Promise.resolve();
  const redis: RunningRedis = {
    port,
    url: `redis://127.0.0.1:${port}`,
    dir,
    start: async () => {
      proc = spawn(
        'redis-server',
        ['--port', String(port), '--bind', '127.0.0.1', '--dir', dir, '--save', '', '--appendonly', 'yes',
          '--appendfsync', 'always', '--client-output-buffer-limit', 'pubsub', '0', '0', '0',
          '--loglevel', 'warning', '--logfile', join(dir, 'redis.log'), ...args],
        { stdio: 'ignore' },
      );
      const p = proc;
      exited = new Promise<void>((r) => p.once('close', () => r()));
      await waitFor(() => answers(port), `redis-server on port ${port}`);
    },
    stop: async (signal = 'SIGTERM') => {
      if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      await exited;
      proc = null;
    },
  };
  await redis.start();
  return redis;
}

export interface RunningRedisCluster {
  // The first master: the address the relay nodes are given.
  seed: RunningRedis;
  masters: RunningRedis[];
  stop: () => Promise<void>;
}

export function redisCli(args: string[]): Promise<string> {
  return new Promise((resolve, reject) =>
    execFile('redis-cli', args, (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout))),
  );
}

// `count` masters without replicas, made one cluster by redis-cli; a stopped
// master takes its slots away until it is back. `args` go to every master.
export async function startRedisCluster(count = 3, args: string[] = []): Promise<RunningRedisCluster> {
  const masters = await Promise.all(
    // The bus on a free port of its own: the default, 10000 above the port, may be taken or too high.
    Array.from({ length: count }, async () =>
      startRedis(['--cluster-enabled', 'yes', '--cluster-config-file', 'nodes.conf', '--cluster-node-timeout', '2000',
        '--cluster-port', String(await freePort()), ...args]),
    ),
  );
  await redisCli(['--cluster', 'create', ...masters.map((m) => `127.0.0.1:${m.port}`), '--cluster-replicas', '0', '--cluster-yes']);
  const ok = async () => {
    const infos = await Promise.all(masters.map((m) => redisCli(['-p', String(m.port), 'CLUSTER', 'INFO'])));
    return infos.every((i) => i.includes('cluster_state:ok'));
  };
  await waitFor(ok, 'a sharded Redis of its own', 20_000);
  return {
    seed: masters[0],
    masters,
    stop: async () => {
      await Promise.all(masters.map((m) => m.stop()));
      for (const m of masters) rmSync(m.dir, { recursive: true, force: true });
    },
  };
}

// Each new connection goes to the next node that takes it.
class Balancer {
  private next = 0;
  private readonly sockets = new Set<Socket>();
  constructor(private readonly server: Server, readonly ports: () => number[]) {}

  static async open(ports: () => number[]): Promise<{ balancer: Balancer; port: number }> {
    const port = await freePort();
    const server = createServer();
    const b = new Balancer(server, ports);
    server.on('connection', (client) => b.route(client, 0));
    await new Promise<void>((r) => server.listen(port, '127.0.0.1', () => r()));
    return { balancer: b, port };
  }

  private route(client: Socket, tried: number): void {
    const ports = this.ports();
    if (tried >= ports.length) {
      client.destroy();
      return;
    }
    const port = ports[this.next++ % ports.length];
    const upstream = connect(port, '127.0.0.1');
    client.pause();
    upstream.once('connect', () => {
      this.sockets.add(client).add(upstream);
      client.pipe(upstream).pipe(client);
      client.resume();
      const drop = () => {
        client.destroy();
        upstream.destroy();
        this.sockets.delete(client);
        this.sockets.delete(upstream);
      };
      client.once('close', drop).once('error', drop);
      upstream.once('close', drop).once('error', drop);
    });
    upstream.once('error', () => {
      if (!this.sockets.has(upstream)) this.route(client, tried + 1);
    });
  }

  async close(): Promise<void> {
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((r) => this.server.close(() => r()));
  }
}

export interface RunningCluster extends RunningRelay {
  redis: RunningRedis;
  // Set when the nodes run on a sharded Redis; `redis` is its seed then.
  sharded?: RunningRedisCluster;
  nodes: RunningRelay[];
  // Starts (again) node i with the same id and port.
  restartNode: (i: number) => Promise<void>;
}

export async function startCluster(
  opts: { nodes?: number; args?: string[]; redis?: RunningRedis; shards?: number } = {},
): Promise<RunningCluster> {
  const shards = opts.redis ? 0 : (opts.shards ?? Number(process.env.VELOCRIN_REDIS_CLUSTER ?? 0));
  const sharded = shards > 0 ? await startRedisCluster(shards) : undefined;
  const redis = opts.redis ?? sharded?.seed ?? (await startRedis());
  const count = opts.nodes ?? 3;
  const ports = await Promise.all(Array.from({ length: count }, () => freePort()));
  const nodeArgs = (i: number) => ['--redis', redis.url, '--node-id', `node${i}`, ...(opts.args ?? [])];
  const nodes = await Promise.all(ports.map((port, i) => startRelayNode({ port, args: nodeArgs(i) })));
  const { balancer, port } = await Balancer.open(() =>
    nodes.filter((n) => n.proc.exitCode === null && n.proc.signalCode === null).map((n) => n.port),
  );
  return {
    port,
    wsUrl: `ws://127.0.0.1:${port}`,
    httpUrl: `http://127.0.0.1:${port}`,
    proc: nodes[0].proc,
    stderr: () => nodes.map((n) => n.stderr()).join(''),
    redis,
    sharded,
    nodes,
    restartNode: async (i: number) => {
      nodes[i] = await startRelayNode({ port: ports[i], args: nodeArgs(i) });
    },
    stop: async () => {
      await balancer.close();
      await Promise.all(nodes.map((n) => n.stop()));
      if (sharded) {
        await sharded.stop();
      } else if (!opts.redis) {
        await redis.stop();
        rmSync(redis.dir, { recursive: true, force: true });
      }
    },
  };
}
