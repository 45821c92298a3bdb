// A private X server for tests of the real shell.
import { execFile, spawn } from 'node:child_process';
import { connect } from 'node:net';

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

// --- Looking at and handling windows on such a server -----------------------


function x(cmd: string, args: string[], display: string): Promise<string> {
  return new Promise((resolve, reject) =>
    execFile(cmd, args, { env: { ...process.env, DISPLAY: display }, timeout: 10_000 }, (err, stdout, stderr) =>
      err ? reject(new Error(`${cmd} ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout),
    ),
  );
}

// Visible top-level windows whose WM_CLASS matches (xdotool's regex).
export async function visibleWindows(display: string, wmClass: string): Promise<number[]> {
  try {
    const out = await x('xdotool', ['search', '--onlyvisible', '--class', wmClass], display);
    return out.split('\n').filter(Boolean).map(Number);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

export interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

export async function windowGeometry(display: string, id: number): Promise<Geometry> {
  const out = await x('xwininfo', ['-id', String(id)], display);
  const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)?.[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

// A window property as xprop writes its value: after " = " on one line, or
// the indented lines below the name (WM_NORMAL_HINTS and the like).
export async function windowProperty(display: string, id: number, name: string): Promise<string> {
  const out = await x('xprop', ['-id', String(id), name], display);
  const [first, ...rest] = out.split('\n');
  const eq = first.indexOf(' = ');
  return eq >= 0 ? first.slice(eq + 3).trim() : rest.map((l) => l.trim()).filter(Boolean).join('\n');
}

export async function resizeWindow(display: string, id: number, width: number, height: number): Promise<void> {
  await x('xdotool', ['windowsize', String(id), String(width), String(height)], display);
}

// Asks a window to close the way a window manager's close button does: a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW (xdotool's
// windowclose destroys the window instead, which is not a close). Spoken
// directly in the X11 protocol, so no window manager is needed.
export function sendDeleteWindow(display: string, id: number): Promise<void> {
  const num = /^:(\d+)/.exec(display)?.[1];
  if (num === undefined) return Promise.reject(new Error(`not a local display: ${display}`));
  return new Promise((resolve, reject) => {
    const sock = connect(`/tmp/.X11-unix/X${num}`);
    let buf = Buffer.alloc(0);
    let step = 0;
    let need = 8;
    const atoms: number[] = [];
    const fail = (e: Error) => {
      sock.destroy();
      reject(e);
    };
    const internAtom = (name: string) => {
      const n = Buffer.byteLength(name);
      const padded = (n + 3) & ~3;
      const req = Buffer.alloc(8 + padded);
      req.writeUInt8(16, 0); // InternAtom
      req.writeUInt16LE(2 + padded / 4, 2);
      req.writeUInt16LE(n, 4);
      req.write(name, 8, 'latin1');
      return req;
    };
    sock.setTimeout(10_000, () => fail(new Error('X server did not answer')));
    sock.on('error', fail);
    sock.on('connect', () => {
      const setup = Buffer.alloc(12);
      setup.writeUInt8(0x6c, 0); // little endian
      setup.writeUInt16LE(11, 2);
      sock.write(setup);
    });
    sock.on('data', (d: Buffer) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (step === 0) {
          if (buf.length < 8) return;
          if (buf[0] !== 1) return fail(new Error('X server refused the connection'));
          need = 8 + 4 * buf.readUInt16LE(6);
          if (buf.length < need) return;
          buf = buf.subarray(need);
          step = 1;
          sock.write(Buffer.concat([internAtom('WM_PROTOCOLS'), internAtom('WM_DELETE_WINDOW')]));
        } else if (step === 1 || step === 2) {
          if (buf.length < 32) return;
          if (buf[0] !== 1) return fail(new Error('InternAtom failed'));
          atoms.push(buf.readUInt32LE(8));
          buf = buf.subarray(32);
          step += 1;
          if (step === 3) {
            const ev = Buffer.alloc(44);
            ev.writeUInt8(25, 0); // SendEvent, no propagation
            ev.writeUInt16LE(11, 2);
            ev.writeUInt32LE(id, 4);
            ev.writeUInt32LE(0, 8); // event mask: to the window's client
            ev.writeUInt8(33, 12); // ClientMessage
            ev.writeUInt8(32, 13); // format
            ev.writeUInt32LE(id, 16);
            ev.writeUInt32LE(atoms[0], 20);
            ev.writeUInt32LE(atoms[1], 24);
            const sync = Buffer.alloc(4);
            sync.writeUInt8(43, 0); // GetInputFocus: its reply means the event was sent
            sync.writeUInt16LE(1, 2);
            sock.write(Buffer.concat([ev, sync]));
          }
        } else {
          if (buf.length < 32) return;
          if (buf[0] !== 1) return fail(new Error(`SendEvent failed (X error ${buf[1]})`));
          sock.end();
          resolve();
          return;
        }
      }
    });
  });
}
