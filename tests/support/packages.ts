// The Debian packages as tools/package.sh makes them, unpacked into a
// private root, and the app started from that root the way a desktop starts
// it: by its desktop entry, found through XDG_DATA_DIRS.
import { execFile, spawn } from 'node:child_process';
import { closeSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD_DIR, ROOT } from './paths.ts';

export interface Run {
  code: number;
  stdout: string;
  stderr: string;
}

// Runs a command to its end; a failure to start is an error, a non-zero
// exit is a result.
export function run(cmd: string, args: string[], opts: { env?: NodeJS.ProcessEnv; cwd?: string } = {}): Promise<Run> {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { ...opts, maxBuffer: 256 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err && typeof err.code !== 'number') reject(err);
      else resolve({ code: err ? (err.code as number) : 0, stdout, stderr });
    });
  });
}

export interface Packages {
  app: string; // path of velocrin_*.deb
  relay: string; // path of velocrin-relay_*.deb
}

// Builds both packages into dist with tools/package.sh, from the build
// directory the tests use.
export async function buildPackages(dist: string): Promise<Packages> {
  const proc = spawn('tools/package.sh', [], {
    cwd: ROOT,
    env: { ...process.env, VELOCRIN_BUILD_DIR: BUILD_DIR, VELOCRIN_DIST_DIR: dist },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stdout!.on('data', (d) => (log += d));
  proc.stderr!.on('data', (d) => (log += d));
  const code = await new Promise<number | null>((r) => proc.once('close', r));
  if (code !== 0) throw new Error(`tools/package.sh exited with ${code}:\n${log.slice(-4000)}`);
  const debs = readdirSync(dist).filter((n) => n.endsWith('.deb'));
  const find = (re: RegExp) => {
    const name = debs.find((n) => re.test(n));
    if (!name) throw new Error(`no ${re} in ${dist}: ${debs.join(' ')}`);
    return join(dist, name);
  };
  return { app: find(/^velocrin_[^_]+_[^_]+\.deb$/), relay: find(/^velocrin-relay_[^_]+_[^_]+\.deb$/) };
}

export async function unpack(debs: string[], root: string): Promise<void> {
  for (const deb of debs) {
    const r = await run('dpkg-deb', ['-x', deb, root]);
    if (r.code !== 0) throw new Error(`dpkg-deb -x ${deb}: ${r.stderr}`);
  }
}

// The [Desktop Entry] group's keys of an unpacked desktop file.
export function desktopEntry(root: string, appId: string): Record<string, string> {
  const text = readFileSync(join(root, 'usr/share/applications', `${appId}.desktop`), 'utf8');
  const out: Record<string, string> = {};
  let inGroup = false;
  for (const line of text.split('\n')) {
    if (/^\[.*\]$/.test(line)) inGroup = line === '[Desktop Entry]';
    const m = /^([A-Za-z0-9-]+(?:\[[^\]]+\])?)=(.*)$/.exec(line);
    if (inGroup && m) out[m[1]] = m[2];
  }
  return out;
}

// What a desktop session of a user who installed the packages into root
// would have: root's programs on PATH, its share directory first on
// XDG_DATA_DIRS.
export function installedEnv(root: string, env: NodeJS.ProcessEnv): NodeJS.ProcessEnv {
  return {
    ...env,
    PATH: `${join(root, 'usr/bin')}:${env.PATH ?? '/usr/bin:/bin'}`,
    XDG_DATA_DIRS: `${join(root, 'usr/share')}:/usr/local/share:/usr/share`,
  };
}

// Starts the app by its desktop id through gtk-launch, which looks the entry
// up on XDG_DATA_DIRS and runs its Exec line. The app inherits gtk-launch's
// output, so both write to log (a file), not to a pipe that would stay open
// as long as the app runs.
export async function launchDesktopEntry(appId: string, env: NodeJS.ProcessEnv, log: string): Promise<void> {
  const fd = openSync(log, 'a');
  try {
    const proc = spawn('gtk-launch', [appId], { env, stdio: ['ignore', fd, fd] });
    const code = await new Promise<number | null>((resolve, reject) => {
      proc.once('error', reject);
      proc.once('exit', resolve);
    });
    if (code !== 0) throw new Error(`gtk-launch ${appId} exited with ${code}: ${readFileSync(log, 'utf8')}`);
  } finally {
    closeSync(fd);
  }
}

export const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
