// Start-up cost of the real shell: process start to the application
// document's load event, and resident memory once loaded.
//
//   node --import tsx bench/startup/startup.bench.ts [runs]
//
// The automation build is launched by WebKitWebDriver exactly as the shipped
// one starts (same sources); the load time comes from the document's own
// Navigation Timing and the process start from /proc, both as wall-clock
// times. Memory is read from /proc for the shell and its web and network
// processes. Runs under a private Xvfb and a throw-away home.
import { readFileSync, readdirSync } from 'node:fs';
import { startXvfb } from '../../tests/support/xvfb.ts';
import { driveShell } from '../../tests/support/webdriver.ts';
import { waitFor } from '../../tests/support/net.ts';
import { makeHome } from '../../tests/shell/harness.ts';

const runs = Number(process.argv[2] ?? 7);
const ticks = 100; // USER_HZ on Linux
const bootMs = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))![1]) * 1000;

function startedAtMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return bootMs + (Number(fields[19]) * 1000) / ticks; // field 22: starttime
}

function descendants(pid: number): number[] {
  const out: number[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name), ...descendants(Number(name)));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function memKiB(pid: number, field: 'VmRSS' | 'VmHWM'): number {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function comm(pid: number): string {
  return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const xvfb = await startXvfb();
const home = await makeHome();
const loads: number[] = [];
const memory: { shell: number; total: number; peak: number; parts: string }[] = [];
try {
  for (let i = 0; i < runs; i++) {
    const s = await driveShell(home.env(xvfb.display));
    try {
      const [pid] = s.shellPids();
      const loadEnd = (await waitFor(
        async () => (await s.driver.executeScript('return performance.timing.loadEventStart')) as number,
        'the load event',
      )) as number;
      loads.push(loadEnd - startedAtMs(pid));
      await new Promise((r) => setTimeout(r, 1000)); // let the document settle
      const procs = [pid, ...descendants(pid)];
      memory.push({
        shell: memKiB(pid, 'VmRSS'),
        total: procs.reduce((t, p) => t + memKiB(p, 'VmRSS'), 0),
        peak: procs.reduce((t, p) => t + memKiB(p, 'VmHWM'), 0),
        parts: procs.map((p) => `${comm(p)} ${Math.round(memKiB(p, 'VmRSS') / 1024)} MB`).join(', '),
      });
    } finally {
      await s.stop();
    }
  }
} finally {
  await xvfb.stop();
  await home.remove();
}

const mb = (kib: number) => `${(kib / 1024).toFixed(0)} MB`;
console.log(`runs: ${runs} (the first on a fresh profile)`);
console.log(`process start -> load event: median ${median(loads).toFixed(0)} ms; first ${loads[0].toFixed(0)} ms; all ${loads.map((l) => l.toFixed(0)).join(' ')}`);
console.log(`resident memory, median: shell ${mb(median(memory.map((m) => m.shell)))}, with its web and network processes ${mb(median(memory.map((m) => m.total)))} (peak ${mb(median(memory.map((m) => m.peak)))})`);
console.log(`last run: ${memory[memory.length - 1].parts}`);
