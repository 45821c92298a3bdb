import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as { port: number };
      srv.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value or the time runs out.
export async function waitFor<T>(fn: () => T | Promise<T>, what: string, timeoutMs = 10_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not ready yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What the kernel holds unsent (or unacknowledged) for the IPv4 connections
// from local port `port` to the local ports `peers`, open or closed by
// their owner and still sending: the tx_queue of /proc/net/tcp, which is
// SIOCOUTQ, summed. Each connection counts once (a read while others come
// and go may list one twice), and the peers keep out whatever else had
// that port before.
export function kernelUnsent(port: number, peers: Iterable<number>): number {
  const hex = (p: number) => `:${p.toString(16).toUpperCase().padStart(4, '0')}`;
  const local = hex(port);
  const remote = new Set([...peers].map(hex));
  const unsent = new Map<string, number>();
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, from, to, state, queues] = line.trim().split(/\s+/);
    if (from?.endsWith(local) && state !== '0A' && remote.has(to!.slice(-5))) unsent.set(to!, parseInt(queues!.split(':')[0]!, 16));
  }
  return [...unsent.values()].reduce((a, b) => a + b, 0);
}
