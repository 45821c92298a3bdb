// A private X server for tests of the real shell.
import { spawn } from 'node:child_process';

export interface Xvfb {
  display: string; // ":N"
  stop: () => Promise<void>;
}

export function startXvfb(screen = '1920x1080x24'): Promise<Xvfb> {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', screen, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const exited = new Promise<void>((r) => proc.once('exit', () => r()));
    let out = '';
    proc.stdout!.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m)
        resolve({
          display: `:${m[1]}`,
          stop: async () => {
            if (proc.exitCode === null) proc.kill('SIGTERM');
            await exited;
          },
        });
    });
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}
