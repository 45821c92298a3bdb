// What the benches read from /proc about the processes they start.
import { readFileSync, readdirSync } from 'node:fs';

// descendants: every process below pid, at any depth.
export function descendants(pid: number): number[] {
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

export const memKiB = (pid: number, field: 'VmRSS' | 'VmHWM' | 'RssAnon') =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
export const comm = (pid: number) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
