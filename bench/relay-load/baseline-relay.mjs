// The baseline for bench/relay-load: the same relay job written plainly with
// Node's `ws` — rooms, join acknowledgements and counts, relaying packets to
// the other members, a store with retention and replay on join, and the
// /health, /api/stats and /api/ledger answers. Not for use beyond the bench.
import http from 'node:http';
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] ?? 8090);
const RETENTION_MS = 5 * 60 * 1000;
const ROOM_PACKETS = 1000;
const TOTAL_PACKETS = 20000;
const LOBBY = '__presence__';

const rooms = new Map(); // id -> { members: Map<ws, nick>, held: [] }
const store = []; // every held packet, oldest first
let storeHead = 0;
let online = 0;
let messages = 0;
const started = Date.now();

function room(id) {
  let r = rooms.get(id);
  if (!r) rooms.set(id, (r = { members: new Map(), held: [] }));
  return r;
}

function expire() {
  const cutoff = Date.now() - RETENTION_MS;
  while (storeHead < store.length && (store[storeHead].at <= cutoff || store.length - storeHead > TOTAL_PACKETS)) {
    const s = store[storeHead++];
    const i = s.room.held.indexOf(s);
    if (i >= 0) s.room.held.splice(i, 1);
  }
  if (storeHead > 4096) {
    store.splice(0, storeHead);
    storeHead = 0;
  }
}

const server = http.createServer((req, res) => {
  res.setHeader('Access-Control-Allow-Origin', '*');
  const path = req.url.split('?')[0];
  if (path === '/health') return res.end('ok\n');
  if (path === '/api/stats') {
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({ ok: true, online, messages, chats: rooms.size, uptime_s: Math.floor((Date.now() - started) / 1000) }));
  }
  if (path === '/api/ledger') {
    expire();
    const entries = [];
    for (let i = store.length - 1; i >= storeHead; i--) {
      const s = store[i];
      entries.push({ chatHash: s.id.slice(0, 12) + '…', seq: s.seq, bytes: s.bytes, timestamp: s.at });
    }
    res.setHeader('Content-Type', 'application/json');
    return res.end(JSON.stringify({ ok: true, entries }));
  }
  res.statusCode = 404;
  res.end('not found\n');
});

const wss = new WebSocketServer({ server, maxPayload: 32 * 1024 * 1024 });
wss.on('connection', (ws) => {
  online++;
  const joined = new Set();
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let m;
    try {
      m = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || typeof m.chatHash !== 'string') return;
    if (m.type === 'join' && typeof m.nick === 'string') {
      const r = room(m.chatHash);
      const fresh = !r.members.has(ws);
      r.members.set(ws, m.nick);
      joined.add(m.chatHash);
      ws.send(JSON.stringify({ type: 'joined', chatHash: m.chatHash, peers: r.members.size, online }));
      expire();
      for (const s of r.held)
        if (s.from !== ws)
          ws.send(JSON.stringify({ type: 'packet', chatHash: m.chatHash, seq: s.seq, payload: { ...s.payload, replayed: true }, online }));
      if (fresh) {
        const note = JSON.stringify({ type: 'peer_joined', chatHash: m.chatHash, peers: r.members.size, online });
        for (const other of r.members.keys()) if (other !== ws) other.send(note);
      }
    } else if (m.type === 'packet' && Number.isSafeInteger(m.seq) && m.payload && typeof m.payload === 'object') {
      const r = rooms.get(m.chatHash);
      if (!r || !r.members.has(ws)) return;
      const out = JSON.stringify({ type: 'packet', chatHash: m.chatHash, seq: m.seq, payload: m.payload, online });
      for (const other of r.members.keys()) if (other !== ws) other.send(out);
      if (m.chatHash !== LOBBY) {
        messages++;
        const s = { room: r, id: m.chatHash, seq: m.seq, payload: m.payload, bytes: JSON.stringify(m.payload).length, at: Date.now(), from: ws };
        r.held.push(s);
        if (r.held.length > ROOM_PACKETS) r.held.shift();
        store.push(s);
        if (store.length - storeHead > TOTAL_PACKETS) expire();
      }
    }
  });
  ws.on('close', () => {
    online--;
    for (const id of joined) {
      const r = rooms.get(id);
      if (!r) continue;
      const nick = r.members.get(ws);
      r.members.delete(ws);
      const note = JSON.stringify({ type: 'peer_left', chatHash: id, nick, peers: r.members.size, online });
      for (const other of r.members.keys()) other.send(note);
      if (r.members.size === 0 && r.held.length === 0) rooms.delete(id);
    }
  });
});

server.listen(port, '127.0.0.1', () => process.stderr.write(`baseline relay on 127.0.0.1:${port}\n`));
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
