// The relay a test talks to: one velocrin-relay on loopback, or, with
// VELOCRIN_RELAY_CLUSTER=N in the environment, N nodes on a Redis of the
// test's own behind a round-robin balancer, so the same tests run against
// a cluster with their clients spread over the nodes.
import { startCluster } from './cluster.ts';
import { startRelayNode, type RunningRelay } from './relay-node.ts';

export type { RunningRelay };

export async function startRelay(opts: { port?: number; args?: string[] } = {}): Promise<RunningRelay> {
  const nodes = Number(process.env.VELOCRIN_RELAY_CLUSTER ?? 0);
  if (nodes > 0 && opts.port === undefined) return startCluster({ nodes, args: opts.args });
  return startRelayNode(opts);
}
