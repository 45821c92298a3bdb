// The load of relay-load for the socket.io anchor: N sockets in rooms of two,
// the two members of room r on the ports r mod n and r+1 mod n, each keeping
// W packets in flight towards the other (a delivery lets its sender send the
// next). Workers share the rooms. Prints one JSON line like relay-load's.
//
//   node bench/relay-cluster/socketio-load.mjs --ports P1,P2 --sockets N --window W --threads T --seconds S
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { io } from 'socket.io-client';

const PAYLOAD = { iv: '8f2c41d09ab3e6f7c1d2e3f4', ct: 'a'.repeat(96), type: 'text' };

async function work({ ports, rooms, first, window, warmup, seconds }) {
  const sockets = [];
  let counting = false;
  let delivered = 0;
  const latencies = [];
  const open = (port) =>
    new Promise((resolve, reject) => {
      const s = io(`http://127.0.0.1:${port}`, { transports: ['websocket'], reconnection: false, forceNew: true });
      s.once('connect', () => resolve(s));
      s.once('connect_error', reject);
    });
  const pairs = [];
  for (let r = first; r < first + rooms; r++) {
    const room = `room${r}`;
    const [a, b] = await Promise.all([open(ports[r % ports.length]), open(ports[(r + 1) % ports.length])]);
    a.emit('join', room);
    b.emit('join', room);
    sockets.push(a, b);
    pairs.push([room, a, b]);
  }
  await new Promise((r) => setTimeout(r, 500)); // the joins are through
  let sending = true;
  for (const [room, a, b] of pairs) {
    for (const [me, other] of [[a, b], [b, a]]) {
      // A delivery to `other` lets `me` send the next.
      other.on('packet', (_room, sent) => {
        if (counting) {
          delivered++;
          if ((delivered & 15) === 0) latencies.push(Date.now() - sent);
        }
        if (sending) me.emit('packet', room, Date.now(), PAYLOAD);
      });
      for (let k = 0; k < window; k++) me.emit('packet', room, Date.now(), PAYLOAD);
    }
  }
  await new Promise((r) => setTimeout(r, warmup * 1000));
  counting = true;
  const start = performance.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  counting = false;
  const wall = (performance.now() - start) / 1000;
  sending = false;
  for (const s of sockets) s.close();
  return { delivered, wall, latencies };
}

if (!isMainThread) {
  parentPort.postMessage(await work(workerData));
} else {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const ports = arg('ports', '').split(',').map(Number);
  const sockets = Number(arg('sockets', '1000'));
  const threads = Number(arg('threads', '4'));
  const window = Number(arg('window', '2'));
  const seconds = Number(arg('seconds', '5'));
  const rooms = sockets / 2;
  const per = Math.ceil(rooms / threads);
  const results = await Promise.all(
    Array.from({ length: threads }, (_, t) => {
      const first = t * per;
      const count = Math.max(0, Math.min(per, rooms - first));
      return new Promise((resolve, reject) => {
        const w = new Worker(new URL(import.meta.url), {
          workerData: { ports, rooms: count, first, window, warmup: 1, seconds },
        });
        w.once('message', resolve).once('error', reject);
      });
    }),
  );
  const delivered = results.reduce((t, r) => t + r.delivered, 0);
  const wall = Math.max(...results.map((r) => r.wall));
  const lat = results.flatMap((r) => r.latencies).sort((a, b) => a - b);
  const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : -1);
  console.log(JSON.stringify({ label: arg('label', ''), sockets, window, delivered_per_s: Math.round(delivered / wall),
    p50_ms: pct(0.5), p99_ms: pct(0.99) }));
  process.exit(0);
}
