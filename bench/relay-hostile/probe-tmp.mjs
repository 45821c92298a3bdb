import WebSocket from 'ws';
import { spawn } from 'node:child_process';
const port = 18932;
const p = spawn(process.argv[2], ['--port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
let err = ''; p.stderr.on('data', (d) => (err += d));
await new Promise((r) => setTimeout(r, 300));
const open = async () => { const ws = new WebSocket(`ws://127.0.0.1:${port}`); await new Promise((r) => ws.once('open', r)); ws.send(JSON.stringify({ type: 'join', chatHash: 'abcdabcdabcdabcd', nick: 'x' })); await new Promise((r) => ws.once('message', r)); return ws; };
const other = await open();
for (const delay of [0, 1, 5, 20]) for (const how of ['destroy', 'reset', 'end']) {
  const ws = await open();
  ws._socket.pause();
  for (let i = 0; i < 20; i++) other.send(JSON.stringify({ type: 'packet', chatHash: 'abcdabcdabcdabcd', seq: i, payload: { ct: 'ab'.repeat(5000) } }));
  await new Promise((r) => setTimeout(r, 50));
  const at = err.length;
  ws.close(1001);
  setTimeout(() => how === 'destroy' ? ws._socket.destroy() : how === 'reset' ? ws._socket.resetAndDestroy() : ws._socket.end(), delay);
  await new Promise((r) => setTimeout(r, 300));
  console.log(delay, how, JSON.stringify(err.slice(at)));
}
p.kill();
