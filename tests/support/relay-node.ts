// Starts one real velocrin-relay on loopback for a test.
import { spawn, type ChildProcess } from 'node:child_process';
import { RELAY_BIN } from './paths.ts';
import { freePort, waitFor } from './net.ts';

export interface RunningRelay {
  port: number;
  wsUrl: string; // ws://127.0.0.1:PORT
  httpUrl: string; // http://127.0.0.1:PORT
  proc: ChildProcess;
  stderr: () => string;
  stop: () => Promise<void>;
}

export async function startRelayNode(opts: { port?: number; args?: string[] } = {}): Promise<RunningRelay> {
  const port = opts.port ?? (await freePort());
  const proc = spawn(RELAY_BIN, ['--listen', '127.0.0.1', '--port', String(port), ...(opts.args ?? [])], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr!.on('data', (d) => (err += d));
  // 'close' comes after the last stderr bytes, 'exit' may come before them.
  const exited = new Promise<void>((r) => proc.once('close', () => r()));
  const httpUrl = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${httpUrl}/health`)).ok, `relay on port ${port}`);
  return {
    port,
    wsUrl: `ws://127.0.0.1:${port}`,
    httpUrl,
    proc,
    stderr: () => err,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}
