// The anchor beside the relay cluster: the same job as a Node relay on Redis
// is commonly built, with socket.io and its Redis adapter. A socket joins a
// room; a packet goes to the other members of its room on any node, live
// only: nothing is stored, replayed, counted or bounded, so this is less
// work per packet than the relay does.
//
//   node bench/relay-cluster/socketio-relay.mjs PORT REDIS_URL
import { createServer } from 'node:http';
import { createAdapter } from '@socket.io/redis-adapter';
import { createClient } from 'redis';
import { Server } from 'socket.io';

const [port, url] = [Number(process.argv[2]), process.argv[3]];
const pub = createClient({ url });
const sub = pub.duplicate();
await Promise.all([pub.connect(), sub.connect()]);
const http = createServer((_req, res) => res.end('ok\n'));
const io = new Server(http, { adapter: createAdapter(pub, sub), transports: ['websocket'], serveClient: false });
io.on('connection', (socket) => {
  socket.on('join', (room) => socket.join(room));
  socket.on('packet', (room, seq, payload) => socket.to(room).emit('packet', room, seq, payload));
});
http.listen(port, '127.0.0.1');
