// The hostile uses of the relay, measured against two relay binaries in one
// run (for instance the one before a change and the one after):
//   node --import tsx bench/relay-hostile/run.ts OLD_BIN NEW_BIN [attack ...]
// Each attack starts each binary afresh on loopback and prints one line of
// figures per binary. NEW_ARGS (environment) adds flags to the second binary
// only, for bounds the first does not have; ARGS adds flags to both.
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { connect, createServer, type Socket } from 'node:net';
import { Worker } from 'node:worker_threads';
import WebSocket from 'ws';
import { memKiB } from '../support/proc.ts';
import { kernelUnsent } from '../../tests/support/net.ts';

const MiB = 1024 * 1024;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const mib = (kib: number) => Math.round(kib / 1024);

interface Relay {
  proc: ChildProcess;
  port: number;
  ws: string;
  stderr: () => string;
  stop: () => Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address() as { port: number };
      srv.close(() => resolve(port));
    });
  });
}

async function start(bin: string, args: string[]): Promise<Relay> {
  const port = await freePort();
  const proc = spawn(bin, ['--port', String(port), ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr!.on('data', (d) => (err += d));
  const gone = new Promise<void>((r) => proc.once('close', () => r()));
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {
      await sleep(50);
    }
  }
  proc.once('exit', (code, signal) => (err += `\nexited ${code ?? signal}\n`));
  return { proc, port, ws: `ws://127.0.0.1:${port}`, stderr: () => err, stop: async () => (proc.kill('SIGKILL'), await gone) };
}

const rss = (r: Relay) => memKiB(r.proc.pid!, 'VmRSS');
const hwm = (r: Relay) => memKiB(r.proc.pid!, 'VmHWM');
// The kernel's TCP memory in this network namespace, both ends of every
// loopback connection, from /proc/net/sockstat (pages).
const tcpMemMiB = () => (Number(/^TCP:.* mem (\d+)/m.exec(readFileSync('/proc/net/sockstat', 'utf8'))?.[1] ?? 0) * 4096) / MiB;

// Connections the relay closed for the memory bound, by its log.
const shed = (r: Relay) => r.stderr().split('\n').filter((l) => l.includes('(memory bound)')).length;

function open(url: string, localAddress?: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 64 * MiB, ...(localAddress ? { localAddress } : {}) });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// The next record of the given type on ws.
function next(ws: WebSocket, type: string, pred: (r: any) => boolean = () => true, ms = 30_000): Promise<any> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => (ws.off('message', on), reject(new Error(`no ${type}`))), ms);
    const on = (d: WebSocket.RawData) => {
      const r = JSON.parse(d.toString());
      if (r.type === type && pred(r)) {
        clearTimeout(t);
        ws.off('message', on);
        resolve(r);
      }
    };
    ws.on('message', on);
  });
}

async function member(url: string, room: string, localAddress?: string): Promise<WebSocket> {
  const ws = await open(url, localAddress);
  const j = next(ws, 'joined');
  ws.send(JSON.stringify({ type: 'join', chatHash: room, nick: 'n' }));
  await j;
  return ws;
}

// Everything sent on ws before this has been handled by the relay.
async function sync(ws: WebSocket, room: string): Promise<void> {
  const j = next(ws, 'joined');
  ws.send(JSON.stringify({ type: 'join', chatHash: room, nick: 'n' }));
  await j;
}

type Figures = Record<string, string | number>;
type Attack = (bin: string, args: string[]) => Promise<Figures>;

const attacks: Record<string, Attack> = {
  // 30 packets {} with an 8 MiB member the relay ignores.
  async padded(bin, args) {
    const r = await start(bin, args);
    const a = await member(r.ws, 'aaaaaaaaaaaaaaaa');
    const before = rss(r);
    const pad = 'x'.repeat(8 * MiB);
    for (let seq = 1; seq <= 30; seq++) a.send(`{"type":"packet","chatHash":"aaaaaaaaaaaaaaaa","seq":${seq},"payload":{},"pad":"${pad}"}`);
    await sync(a, 'aaaaaaaaaaaaaaaa');
    await sleep(1000);
    const out = { sent_MiB: 240, rss_before_MiB: mib(before), rss_after_MiB: mib(rss(r)) };
    await r.stop();
    return out;
  },

  // 16 sockets each begin a 32 MiB message and never finish it.
  async unfinished(bin, args) {
    const r = await start(bin, args);
    const before = rss(r);
    const socks = await Promise.all(Array.from({ length: 16 }, () => open(r.ws)));
    for (const s of socks) s.send(Buffer.alloc(32 * MiB - 1024, 0x61), { fin: false });
    await sleep(4000);
    const out = {
      rss_before_MiB: mib(before),
      rss_after_4s_MiB: mib(rss(r)),
      peak_MiB: mib(hwm(r)),
      closed_by_memory_bound: shed(r),
    };
    for (const s of socks) s.terminate();
    await r.stop();
    return out;
  },

  // 8 rooms, each with a receiver that never reads and a sender of 60 × 1 MiB.
  async nonreaders(bin, args) {
    const r = await start(bin, args);
    const before = rss(r);
    const all: WebSocket[] = [];
    for (let i = 0; i < 8; i++) {
      const room = `5107000000000${String(i).padStart(3, '0')}`;
      const sender = await member(r.ws, room);
      const sloth = await member(r.ws, room);
      (sloth as any)._socket.pause();
      const ct = `${i}`.repeat(MiB);
      for (let seq = 1; seq <= 60; seq++) sender.send(JSON.stringify({ type: 'packet', chatHash: room, seq, payload: { ct } }));
      all.push(sender, sloth);
    }
    await sleep(5000);
    const out = { sent_MiB: 480, rss_before_MiB: mib(before), peak_MiB: mib(hwm(r)), rss_after_5s_MiB: mib(rss(r)), closed_by_memory_bound: shed(r) };
    for (const s of all) s.terminate();
    await r.stop();
    return out;
  },

  // 200 sockets of one room that never read; one sender of 32 × 64 KiB.
  async nonreaders200(bin, args) {
    const r = await start(bin, args);
    const room = '5107020000000000';
    const before = rss(r);
    const tcp0 = tcpMemMiB();
    const sender = await member(r.ws, room);
    let closed = 0;
    sender.on('message', (d) => (closed += JSON.parse(d.toString()).type === 'peer_left' ? 1 : 0));
    const sloths: WebSocket[] = [];
    for (let i = 0; i < 200; i++) {
      const s = await member(r.ws, room);
      (s as any)._socket.pause();
      sloths.push(s);
    }
    const peers = [sender, ...sloths].map((s) => (s as any)._socket.localPort as number);
    const ct = 'e'.repeat(64 * 1024);
    for (let seq = 1; seq <= 32; seq++) sender.send(JSON.stringify({ type: 'packet', chatHash: room, seq, payload: { ct } }));
    let pinned = 0;
    let tcp = 0;
    for (let i = 0; i < 12; i++) {
      await sleep(250);
      pinned = Math.max(pinned, kernelUnsent(r.port, peers));
      tcp = Math.max(tcp, tcpMemMiB() - tcp0);
    }
    const out = {
      sent_MiB: 2,
      relay_unsent_in_kernel_peak_MiB: Math.round(pinned / MiB),
      relay_unsent_in_kernel_after_3s_MiB: Math.round(kernelUnsent(r.port, peers) / MiB),
      tcp_memory_both_ends_peak_MiB: Math.round(tcp),
      rss_before_MiB: mib(before),
      rss_after_3s_MiB: mib(rss(r)),
      peak_MiB: mib(hwm(r)),
      nonreaders_closed: closed,
    };
    for (const s of [...sloths, sender]) s.terminate();
    await r.stop();
    return out;
  },

  // One 28 MiB frame of 5 million members.
  async wide(bin, args) {
    const r = await start(bin, args);
    const a = await member(r.ws, 'aaaaaaaaaaaaaaaa');
    const before = hwm(r);
    const frame = `{"type":"packet","chatHash":"aaaaaaaaaaaaaaaa","seq":1,"payload":{}${',"m":0'.repeat(4_800_000)}}`;
    a.send(frame);
    await sync(a, 'aaaaaaaaaaaaaaaa');
    const out = { frame_MiB: Math.round(frame.length / MiB), peak_before_MiB: mib(before), peak_after_MiB: mib(hwm(r)) };
    await r.stop();
    return out;
  },

  // 40 addresses × 26 half-open requests against 1000 connection slots.
  async halfopen(bin, args) {
    const r = await start(bin, ['--max-connections', '1000', ...args]);
    const socks: Socket[] = [];
    const t0 = Date.now();
    for (let a = 0; a < 40; a++)
      for (let i = 0; i < 26; i++) {
        const s = connect({ host: '127.0.0.1', port: r.port, localAddress: `127.0.5.${a + 1}` });
        s.on('error', () => {});
        s.on('data', () => {});
        s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: x\r\n'));
        socks.push(s);
      }
    await sleep(1000);
    const admitted = await open(r.ws, '127.0.6.1').then((ws) => (ws.close(), 'yes'), () => 'no (503)');
    let freed = -1;
    while (Date.now() - t0 < 40_000) {
      if (socks.every((s) => s.destroyed || s.readableEnded)) {
        freed = (Date.now() - t0) / 1000;
        break;
      }
      await sleep(250);
    }
    const out = { half_open: socks.length, newcomer_admitted: admitted, all_closed_by_relay_after_s: freed < 0 ? '>40' : freed.toFixed(1) };
    for (const s of socks) s.destroy();
    await r.stop();
    return out;
  },

  // A full store (20,000 packets), 32 clients polling the ledger, and the
  // round trip of a packet between two others.
  async ledger(bin, args) {
    const r = await start(bin, args);
    // 134 senders of 150 packets each: within every socket's burst.
    const room = (i: number) => `f${String(i).padStart(15, '0')}`;
    const fillers: WebSocket[] = [];
    for (let i = 0; i < 134; i += 10)
      fillers.push(...(await Promise.all(Array.from({ length: Math.min(10, 134 - i) }, (_, k) => member(r.ws, room(i + k))))));
    fillers.forEach((f, i) => {
      for (let seq = 0; seq < 150; seq++) f.send(JSON.stringify({ type: 'packet', chatHash: room(i), seq, payload: { iv: 'aa', ct: 'bb'.repeat(40) } }));
    });
    await Promise.all(fillers.map((f, i) => sync(f, room(i))));
    const a = await member(r.ws, 'pingpingpingping');
    const b = await member(r.ws, 'pingpingpingping');
    const rtt = async () => {
      const times: number[] = [];
      for (let seq = 0; seq < 200; seq++) {
        const got = next(b, 'packet', (x) => x.seq === seq);
        const t = performance.now();
        a.send(JSON.stringify({ type: 'packet', chatHash: 'pingpingpingping', seq, payload: { ct: 'x' } }));
        await got;
        times.push(performance.now() - t);
        await sleep(5);
      }
      times.sort((x, y) => x - y);
      return [times[100]!, times[190]!];
    };
    const idle = await rtt();
    // The pollers run in worker threads of their own, so the time this
    // thread takes to receive their answers is not in the round trip.
    const src = `const { parentPort, workerData } = require('node:worker_threads');
      let on = true, n = 0;
      parentPort.on('message', () => (on = false));
      const loop = async () => { while (on) { await (await fetch(workerData.url)).arrayBuffer(); n++; } };
      Promise.all(Array.from({ length: 8 }, loop)).then(() => parentPort.postMessage(n));`;
    const workers = Array.from({ length: 4 }, () => new Worker(src, { eval: true, workerData: { url: `http://127.0.0.1:${r.port}/api/ledger` } }));
    await sleep(500);
    const busy = await rtt();
    const answers = await Promise.all(workers.map((w) => new Promise<number>((res) => (w.once('message', res), w.postMessage('stop')))));
    await Promise.all(workers.map((w) => w.terminate()));
    const polls = { length: answers.reduce((x, y) => x + y, 0) };
    const out = {
      stored: JSON.parse(await (await fetch(`http://127.0.0.1:${r.port}/api/stats`)).text()).stored,
      rtt_idle_p50_ms: idle[0]!.toFixed(2),
      rtt_32_pollers_p50_ms: busy[0]!.toFixed(2),
      rtt_32_pollers_p95_ms: busy[1]!.toFixed(2),
      ledger_answers: polls.length,
    };
    for (const s of [...fillers, a, b]) s.terminate();
    await r.stop();
    return out;
  },

  // 10,000 sockets join the lobby (from 100 addresses in 20 /24s, one at a time each), then all leave.
  async lobby(bin, args) {
    const r = await start(bin, args);
    const before = rss(r);
    let closedByRelay = 0;
    let leaving = false;
    const socks: WebSocket[] = [];
    for (let round = 0; round < 100; round++) {
      const batch = await Promise.all(
        Array.from({ length: 100 }, (_, i) => member(r.ws, '__presence__', `127.0.${7 + (i % 20)}.${i + 1}`).catch(() => null)),
      );
      for (const s of batch)
        if (s) {
          s.on('close', () => !leaving && closedByRelay++);
          socks.push(s);
        }
    }
    await sleep(2000);
    const peak = hwm(r);
    leaving = true;
    await Promise.all(socks.map((s) => new Promise<void>((res) => (s.readyState === WebSocket.CLOSED ? res() : (s.once('close', () => res()), s.close())))));
    await sleep(3000);
    const out = { joined: socks.length, closed_by_relay: closedByRelay, rss_before_MiB: mib(before), peak_MiB: mib(peak), rss_after_all_left_MiB: mib(rss(r)) };
    await r.stop();
    return out;
  },

  // 100 lobby members; one of them sends 6 lobby packets of 28 MB.
  async lobbyflood(bin, args) {
    const r = await start(bin, args);
    const members = await Promise.all(
      Array.from({ length: 100 }, (_, i) => member(r.ws, '__presence__', `127.0.${7 + (i % 20)}.${i + 1}`)),
    );
    let closed = 0;
    let heard = 0;
    for (const m of members) {
      m.on('close', () => closed++);
      m.on('message', (d) => (heard += (d as Buffer).length > 1024 ? 1 : 0));
    }
    const sender = await member(r.ws, '__presence__', '127.0.30.1');
    const pad = 'x'.repeat(28_000_000);
    for (let seq = 1; seq <= 6; seq++) sender.send(`{"type":"packet","chatHash":"__presence__","seq":${seq},"payload":{"pType":"presence","pad":"${pad}"}}`);
    await sync(sender, '__presence__');
    await sleep(5000);
    const out = { members: members.length, members_closed: closed, large_packets_heard: heard, peak_MiB: mib(hwm(r)) };
    for (const m of [...members, sender]) m.terminate();
    await r.stop();
    return out;
  },

  // 10,000 finished, idle WebSockets from 59 addresses, each in a /24 of its
  // own; then a newcomer from a 60th.
  async idlefull(bin, args) {
    const r = await start(bin, ['--quiet', ...args]);
    const socks: WebSocket[] = [];
    for (let round = 0; socks.length < 10_000 && round < 200; round++) {
      const batch = await Promise.all(
        Array.from({ length: 59 }, (_, i) => open(r.ws, `127.0.${100 + i}.1`).catch(() => null)),
      );
      for (const s of batch) if (s) socks.push(s);
    }
    let newcomer = 'admitted';
    await open(r.ws, '127.0.200.1').then((w) => w.terminate(), (e: Error) => (newcomer = e.message));
    await sleep(500);
    const out = { idle_open: socks.length, newcomer, idle_closed: socks.filter((s) => s.readyState !== WebSocket.OPEN).length };
    for (const s of socks) s.terminate();
    await r.stop();
    return out;
  },

  // 500 sockets of one /24 each begin a 900 KiB message and never finish it;
  // then a sender from another network sends a file packet of 28 MB.
  async honest(bin, args) {
    const r = await start(bin, ['--quiet', '--memory', '456M', '--total-bytes', '64M', ...args]);
    const held: WebSocket[] = [];
    const piece = Buffer.alloc(900 * 1024, 0x61);
    for (let i = 0; i < 500; i += 20) {
      const batch = await Promise.all(Array.from({ length: 20 }, (_, k) => open(r.ws, `127.0.5.${1 + ((i + k) % 2)}`)));
      for (const s of batch) s.send(piece, { fin: false });
      held.push(...batch);
    }
    await sleep(1000);
    const a = await member(r.ws, 'bbbbbbbbbbbbbbbb', '127.0.6.1');
    const b = await member(r.ws, 'bbbbbbbbbbbbbbbb', '127.0.6.2');
    let senderClosed = false;
    a.on('close', () => (senderClosed = true));
    const got = next(b, 'packet', () => true, 30_000).then((p) => p.payload.ct.length as number, () => 0);
    a.send(JSON.stringify({ type: 'packet', chatHash: 'bbbbbbbbbbbbbbbb', seq: 1, payload: { ct: 'c'.repeat(28_000_000) } }));
    const out = {
      delivered_MB: (await got) / 1e6,
      sender_closed: String(senderClosed),
      flood_closed: held.filter((s) => s.readyState !== WebSocket.OPEN).length,
      peak_MiB: mib(hwm(r)),
    };
    for (const s of [...held, a, b]) s.terminate();
    await r.stop();
    return out;
  },

  // 2,000 connections refused by the per-address limit, with --quiet.
  async refusals(bin, args) {
    const r = await start(bin, ['--quiet', '--max-per-address', '1', ...args]);
    const keep = await open(r.ws);
    for (let i = 0; i < 2000; i++) await open(r.ws).then((w) => w.terminate(), () => {});
    await sleep(200);
    const out = { refused: 2000, log_lines: r.stderr().split('\n').filter((l) => l.includes('refused')).length };
    keep.terminate();
    await r.stop();
    return out;
  },
};

const [oldBin, newBin, ...chosen] = process.argv.slice(2);
if (!oldBin || !newBin) {
  console.error('usage: run.ts OLD_BIN NEW_BIN [attack ...]; attacks: ' + Object.keys(attacks).join(' '));
  process.exit(2);
}
const flags = (name: string) => (process.env[name] ?? '').split(' ').filter(Boolean);
const [bothArgs, newArgs] = [flags('ARGS'), flags('NEW_ARGS')];
for (const name of chosen.length ? chosen : Object.keys(attacks)) {
  for (const [label, bin, args] of [['before', oldBin, bothArgs], ['after', newBin, [...bothArgs, ...newArgs]]] as const) {
    // A relay that dies under an attack is a figure too.
    const figures = await attacks[name]!(bin, [...args]).catch((e: Error) => ({ failed: e.message.split('\n')[0]! }));
    console.log(JSON.stringify({ attack: name, relay: label, ...figures }));
  }
}
