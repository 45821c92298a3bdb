// A WebSocket client at the level of frames, for tests of how the relay reads
// them: it sends frames built byte by byte (masked or not, any opcode, bits
// and length form, split into any pieces) and parses the relay's frames.
import { connect, type Socket } from 'node:net';
import { createHash, randomBytes } from 'node:crypto';

export interface ServerFrame {
  fin: boolean;
  op: number;
  payload: Buffer;
}

export interface FrameSpec {
  op: number;
  payload?: Buffer | string;
  fin?: boolean;
  mask?: boolean;
  rsv?: number; // the three reserved bits, 0..7
  // The length in a longer form than needed (a 16-bit length for a short payload).
  longLength?: boolean;
  // The length the header announces, if not the payload's.
  announce?: number;
}

export const OP = { cont: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 } as const;

export function frame(spec: FrameSpec): Buffer {
  const payload = typeof spec.payload === 'string' ? Buffer.from(spec.payload) : (spec.payload ?? Buffer.alloc(0));
  const mask = spec.mask ?? true;
  const len = spec.announce ?? payload.length;
  const head: number[] = [((spec.fin ?? true) ? 0x80 : 0) | ((spec.rsv ?? 0) << 4) | spec.op];
  const m = mask ? 0x80 : 0;
  if (len < 126 && !spec.longLength) head.push(m | len);
  else if (len <= 0xffff) head.push(m | 126, len >> 8, len & 0xff);
  else {
    head.push(m | 127);
    const big = BigInt(len);
    for (let i = 7; i >= 0; i--) head.push(Number((big >> BigInt(8 * i)) & 0xffn));
  }
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = randomBytes(4);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; i++) body[i] ^= key[i & 3];
  return Buffer.concat([Buffer.from(head), key, body]);
}

export const closePayload = (code: number, reason = '') =>
  Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason)]);

export class RawClient {
  readonly frames: ServerFrame[] = [];
  readonly ended: Promise<void>;
  answer = '';
  private buf = Buffer.alloc(0);
  private upgraded = false;
  private cursor = 0;
  private wake: (() => void) | null = null;

  private constructor(readonly sock: Socket) {
    this.ended = new Promise((resolve) => sock.once('close', () => resolve()));
    sock.on('error', () => {});
    sock.on('data', (d: Buffer) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.parse();
      this.wake?.();
    });
    sock.once('close', () => this.wake?.());
  }

  // Connects and sends the upgrade request (`headers` replace or add to the
  // usual ones; a null value leaves one out).
  static async open(port: number, headers: Record<string, string | null> = {}): Promise<RawClient> {
    const sock = connect({ host: '127.0.0.1', port });
    await new Promise<void>((resolve, reject) => {
      sock.once('connect', () => resolve());
      sock.once('error', reject);
    });
    const c = new RawClient(sock);
    const all: Record<string, string | null> = {
      Host: '127.0.0.1',
      Upgrade: 'websocket',
      Connection: 'Upgrade',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      'Sec-WebSocket-Version': '13',
      ...headers,
    };
    const lines = Object.entries(all)
      .filter(([, v]) => v !== null)
      .map(([k, v]) => `${k}: ${v}\r\n`);
    sock.write(`GET / HTTP/1.1\r\n${lines.join('')}\r\n`);
    return c;
  }

  // The relay's answer to the upgrade request, once its head is complete.
  async handshake(timeoutMs = 5000): Promise<string> {
    await this.until(() => this.upgraded || this.sock.destroyed, timeoutMs, 'the handshake answer');
    return this.answer;
  }

  static acceptFor(key: string): string {
    return createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  }

  // Writes bytes, optionally in pieces of `piece` bytes with a pause between.
  async send(bytes: Buffer, piece = 0): Promise<void> {
    if (piece <= 0) {
      this.sock.write(bytes);
      return;
    }
    for (let i = 0; i < bytes.length; i += piece) {
      this.sock.write(bytes.subarray(i, i + piece));
      await new Promise((r) => setTimeout(r, 2));
    }
  }

  text(s: string): Buffer {
    return frame({ op: OP.text, payload: s });
  }

  // The next frame from the relay that matches, passing over others.
  async next(pred: (f: ServerFrame) => boolean = () => true, what = 'a frame', timeoutMs = 5000): Promise<ServerFrame> {
    let found: ServerFrame | undefined;
    await this.until(
      () => {
        while (this.cursor < this.frames.length) {
          const f = this.frames[this.cursor++];
          if (pred(f)) {
            found = f;
            return true;
          }
        }
        return false;
      },
      timeoutMs,
      what,
    );
    return found!;
  }

  nextRecord(type: string, timeoutMs?: number): Promise<Record<string, any>> {
    return this.next((f) => f.op === OP.text && JSON.parse(f.payload.toString()).type === type, `"${type}"`, timeoutMs).then(
      (f) => JSON.parse(f.payload.toString()),
    );
  }

  // The relay's close frame's code (1005 for none), and that the connection then ends.
  async closedWith(timeoutMs = 5000): Promise<number> {
    const f = await this.next((x) => x.op === OP.close, 'a close frame', timeoutMs);
    await Promise.race([this.ended, new Promise((_, rej) => setTimeout(() => rej(new Error('not closed after the close frame')), timeoutMs))]);
    return f.payload.length >= 2 ? f.payload.readUInt16BE(0) : 1005;
  }

  destroy(): void {
    this.sock.destroy();
  }

  private async until(cond: () => boolean, timeoutMs: number, what: string): Promise<void> {
    const end = Date.now() + timeoutMs;
    while (!cond()) {
      if (this.sock.destroyed && this.cursor >= this.frames.length && this.upgraded) throw new Error(`connection ended while waiting for ${what}`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise<void>((resolve) => {
        const t = setTimeout(resolve, Math.min(left, 100));
        this.wake = () => {
          clearTimeout(t);
          resolve();
        };
      });
      this.wake = null;
    }
  }

  private parse(): void {
    if (!this.upgraded) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.answer = this.buf.subarray(0, end + 4).toString('latin1');
      this.buf = this.buf.subarray(end + 4);
      this.upgraded = true;
    }
    for (;;) {
      if (this.buf.length < 2) return;
      let len = this.buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        len = Number(this.buf.readBigUInt64BE(2));
        at = 10;
      }
      if (this.buf.length < at + len) return;
      this.frames.push({ fin: (this.buf[0] & 0x80) !== 0, op: this.buf[0] & 0x0f, payload: Buffer.from(this.buf.subarray(at, at + len)) });
      this.buf = this.buf.subarray(at + len);
    }
  }
}
