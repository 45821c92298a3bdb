// A small WebSocket client for relay tests: keeps every record it receives and
// lets a test wait for the next one that matches.
import WebSocket from 'ws';

export type Rec = Record<string, any>;

export class TestClient {
  readonly ws: WebSocket;
  readonly records: Rec[] = [];
  readonly raw: string[] = [];
  readonly closed: Promise<{ code: number; reason: string }>;
  private cursor = 0;
  private wake: (() => void) | null = null;

  private constructor(ws: WebSocket) {
    this.ws = ws;
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? '<binary>' : data.toString();
      this.raw.push(text);
      this.records.push(JSON.parse(text)); // a frame that is not JSON fails the test here
      this.wake?.();
    });
    this.closed = new Promise((resolve) =>
      ws.on('close', (code, reason) => {
        resolve({ code, reason: reason.toString() });
        this.wake?.();
      }),
    );
  }

  static async open(url: string, opts: WebSocket.ClientOptions = {}): Promise<TestClient> {
    const ws = new WebSocket(url, { maxPayload: 64 * 1024 * 1024, ...opts });
    const c = new TestClient(ws);
    await new Promise<void>((resolve, reject) => {
      ws.once('open', () => resolve());
      ws.once('error', reject);
    });
    return c;
  }

  send(rec: Rec | string | Buffer): void {
    this.ws.send(typeof rec === 'string' || Buffer.isBuffer(rec) ? rec : JSON.stringify(rec));
  }

  join(chatHash: string, nick = 'Tester'): void {
    this.send({ type: 'join', chatHash, nick });
  }

  packet(chatHash: string, seq: number, payload: Rec): void {
    this.send({ type: 'packet', chatHash, seq, payload });
  }

  // The next record after the ones already taken that matches; records passed
  // over on the way are taken too, so order is checked as a side effect.
  async next(pred: (r: Rec) => boolean = () => true, what = 'a record', timeoutMs = 5000): Promise<Rec> {
    const end = Date.now() + timeoutMs;
    for (;;) {
      while (this.cursor < this.records.length) {
        const r = this.records[this.cursor++];
        if (pred(r)) return r;
      }
      if (this.ws.readyState === WebSocket.CLOSED) throw new Error(`socket closed while waiting for ${what}`);
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise<void>((resolve) => {
        const t = setTimeout(resolve, left);
        this.wake = () => {
          clearTimeout(t);
          resolve();
        };
      });
      this.wake = null;
    }
  }

  nextOf(type: string, timeoutMs?: number): Promise<Rec> {
    return this.next((r) => r.type === type, `"${type}"`, timeoutMs);
  }

  // Records not yet taken.
  pending(): Rec[] {
    return this.records.slice(this.cursor);
  }

  // Joins and waits for the acknowledgement: everything the relay sent this
  // socket before it handled the join has then arrived.
  async sync(chatHash: string, nick = 'Tester'): Promise<Rec[]> {
    const from = this.cursor;
    this.join(chatHash, nick);
    await this.next((r) => r.type === 'joined' && r.chatHash === chatHash, 'joined');
    return this.records.slice(from, this.cursor - 1);
  }

  close(): void {
    this.ws.close();
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function getJson(url: string): Promise<{ status: number; headers: Headers; body: any }> {
  const res = await fetch(url);
  return { status: res.status, headers: res.headers, body: await res.json() };
}

export async function closeAll(...clients: TestClient[]): Promise<void> {
  for (const c of clients) c.close();
  await Promise.all(clients.map((c) => c.closed));
}
