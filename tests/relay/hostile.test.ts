// Hostile users against the real relay on loopback: memory pinned by
// ignored members, unfinished or unread messages, wide objects, half-open
// requests, a crowded lobby and a flood of refusals. Each attack must leave
// the relay's memory and slots bounded and an ordinary pair working.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { connect, type Socket } from 'node:net';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { kernelUnsent, waitFor } from '../support/net.ts';
import { TestClient, closeAll, sleep } from './ws-client.ts';
import { OP, RawClient, frame } from './raw-ws.ts';

const MiB = 1024 * 1024;
const ROOM = '0123456789abcdef';

const memMiB = (pid: number, field: 'VmRSS' | 'VmHWM') =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]) / 1024;

// Two members of a room of their own; resolves once b has heard a.
async function pairWorks(relay: RunningRelay, room = 'feedfacefeedface', localAddress?: string): Promise<void> {
  const opts = localAddress ? { localAddress } : {};
  const a = await TestClient.open(relay.wsUrl, opts);
  const b = await TestClient.open(relay.wsUrl, opts);
  a.join(room, 'Anna');
  await a.nextOf('joined');
  b.join(room, 'Bram');
  await b.nextOf('joined');
  a.packet(room, 7, { ct: 'ok' });
  assert.equal((await b.nextOf('packet')).payload.ct, 'ok');
  await closeAll(a, b);
}

async function member(relay: RunningRelay, room: string, nick: string): Promise<TestClient> {
  const c = await TestClient.open(relay.wsUrl);
  c.join(room, nick);
  await c.nextOf('joined');
  return c;
}

describe('memory', () => {
  test('a small payload in a huge frame keeps only the payload', async () => {
    const relay = await startRelay();
    try {
      const a = await member(relay, ROOM, 'Anna');
      const rss0 = memMiB(relay.proc.pid!, 'VmRSS');
      const pad = 'x'.repeat(4 * MiB);
      for (let seq = 1; seq <= 20; seq++) a.send(`{"type":"packet","chatHash":"${ROOM}","seq":${seq},"payload":{},"pad":"${pad}"}`);
      await a.sync(ROOM);
      const grown = memMiB(relay.proc.pid!, 'VmRSS') - rss0;
      assert.ok(grown < 30, `80 MiB of ignored members sent, the relay grew by ${grown.toFixed(1)} MiB`);
      const late = await member(relay, ROOM, 'Laat');
      assert.equal((await late.nextOf('packet')).seq, 1, 'the packets themselves are kept');
      await closeAll(a, late);
    } finally {
      await relay.stop();
    }
  });

  test('parsing one wide object costs a small multiple of its size', async () => {
    const relay = await startRelay();
    try {
      const a = await member(relay, ROOM, 'Anna');
      const hwm0 = memMiB(relay.proc.pid!, 'VmHWM');
      const members = 3_000_000;
      const wide = `{"type":"packet","chatHash":"${ROOM}","seq":1,"payload":{}${',"m":0'.repeat(members)}}`;
      a.send(wide);
      await a.sync(ROOM);
      const peak = memMiB(relay.proc.pid!, 'VmHWM') - hwm0;
      const size = wide.length / MiB;
      assert.ok(peak < 4 * size, `a ${size.toFixed(1)} MiB frame raised the peak by ${peak.toFixed(1)} MiB`);
      await closeAll(a);
    } finally {
      await relay.stop();
    }
  });

  // `count` rooms of a sender and a receiver that never reads, each sent
  // `packets` packets of `size` bytes.
  const sloths = async (relay: RunningRelay, count: number, packets: number, size: number) => {
    const held: TestClient[] = [];
    for (let i = 0; i < count; i++) {
      const room = `5107${String(count).padStart(4, '0')}0000${String(i).padStart(4, '0')}`;
      const sender = await member(relay, room, 'Zender');
      const sloth = await member(relay, room, 'Luiaard');
      (sloth.ws as any)._socket.pause();
      const ct = `${i % 10}`.repeat(size);
      for (let seq = 1; seq <= packets; seq++) sender.packet(room, seq, { ct });
      held.push(sloth, sender);
    }
    return held;
  };

  // Attackers that make the relay hold memory on their behalf, beyond the
  // global bound of 48 MiB; the relay closes the biggest holders.
  const attacks: { name: string; attack: (relay: RunningRelay) => Promise<TestClient[]> }[] = [
    {
      name: 'messages sent in fragments that never finish',
      attack: async (relay) => {
        const holders = await Promise.all(Array.from({ length: 16 }, () => TestClient.open(relay.wsUrl)));
        for (const h of holders) h.ws.send(Buffer.alloc(12 * MiB, 0x61), { fin: false });
        return holders;
      },
    },
    { name: 'receivers that never read', attack: (relay) => sloths(relay, 4, 60, MiB) },
    // Without the kernel's buffers counted, these stay under the bound.
    { name: 'receivers that never read, each given a little more than the kernel buffers', attack: (relay) => sloths(relay, 10, 100, 64 * 1024) },
    {
      name: 'sockets that each join as many rooms as they may',
      attack: async (relay) => {
        const joiners: TestClient[] = [];
        for (let i = 0; i < 800; i++) {
          const j = await TestClient.open(relay.wsUrl, { localAddress: `127.0.0.${2 + (i % 4)}` });
          for (let r = 0; r < 32; r++) j.join(`${i}`.padStart(8, '0') + `${r}`.padStart(8, '0'), 'x'.repeat(128));
          joiners.push(j);
        }
        return joiners;
      },
    },
  ];
  for (const { name, attack } of attacks) {
    test(`a global bound: ${name}`, async () => {
      const relay = await startRelay({ args: ['--memory', '48M', '--total-bytes', '8M', '--rate', '1000', '--burst', '1000'] });
      try {
        const hwm0 = memMiB(relay.proc.pid!, 'VmHWM');
        const holders = await attack(relay);
        await waitFor(() => /memory bound/.test(relay.stderr()), 'a connection closed by the memory bound', 20_000);
        const peak = memMiB(relay.proc.pid!, 'VmHWM') - hwm0;
        assert.ok(peak < 120, `about 200 MiB attempted, the relay's peak rose by ${peak.toFixed(1)} MiB`);
        await pairWorks(relay);
        for (const h of holders) (h.ws as any)._socket.destroy();
      } finally {
        await relay.stop();
      }
    });
  }

  test('frames that announce a megabyte and send a byte hold only that byte', async () => {
    const relay = await startRelay({
      args: ['--memory', '64M', '--total-bytes', '8M', '--max-per-address', '2000', '--max-pending-per-address', '2000', '--max-pending', '2000'],
    });
    const holders: RawClient[] = [];
    try {
      const rss0 = memMiB(relay.proc.pid!, 'VmRSS');
      for (let i = 0; i < 400; i++) {
        const c = await RawClient.open(relay.port);
        holders.push(c);
        assert.match(await c.handshake(), /^HTTP\/1\.1 101 /);
        await c.send(frame({ op: OP.text, payload: 'a', announce: MiB + 1 }));
      }
      await sleep(500);
      const grown = memMiB(relay.proc.pid!, 'VmRSS') - rss0;
      assert.ok(grown < 64, `400 frames of 1 MiB announced with a byte each, the relay grew by ${grown.toFixed(1)} MiB`);
      assert.ok(!/memory bound/.test(relay.stderr()), 'a byte each is not worth closing anyone for');
      await pairWorks(relay);
    } finally {
      for (const h of holders) h.destroy();
      await relay.stop();
    }
  });

  test('unfinished messages flooding from one network are closed before an honest transfer from another', async () => {
    const relay = await startRelay({ args: ['--memory', '40M', '--total-bytes', '4M'] });
    try {
      const holders = await Promise.all(
        Array.from({ length: 24 }, (_, i) => TestClient.open(relay.wsUrl, { localAddress: `127.0.5.${1 + (i % 2)}` })),
      );
      for (const h of holders) h.ws.send(Buffer.alloc(MiB, 0x61), { fin: false });
      await sleep(300);
      const a = await TestClient.open(relay.wsUrl, { localAddress: '127.0.6.1' });
      const b = await TestClient.open(relay.wsUrl, { localAddress: '127.0.6.2' });
      for (const c of [a, b]) await c.sync(ROOM);
      // The biggest single holder while it arrives, and complete only then.
      const ct = 'c'.repeat(14 * MiB);
      a.packet(ROOM, 1, { ct });
      assert.equal((await b.nextOf('packet', 20_000)).payload.ct.length, ct.length);
      await waitFor(() => /memory bound/.test(relay.stderr()), 'the memory bound at work');
      assert.equal(a.ws.readyState, a.ws.OPEN, 'the sender is still open');
      assert.ok(holders.some((h) => h.ws.readyState !== h.ws.OPEN), 'some of the flood was closed');
      await closeAll(a, b);
      for (const h of holders) (h.ws as any)._socket.destroy();
    } finally {
      await relay.stop();
    }
  });

  test('an unfinished message is closed after the message time, pings or not', async () => {
    const relay = await startRelay({ args: ['--message-time', '1s'] });
    try {
      const slow = await TestClient.open(relay.wsUrl);
      slow.ws.send(Buffer.alloc(64 * 1024, 0x61), { fin: false });
      const t0 = Date.now();
      await Promise.race([slow.closed, sleep(5000)]);
      assert.notEqual(slow.ws.readyState, slow.ws.OPEN, 'still open 5 s after an unfinished message began');
      assert.ok(Date.now() - t0 >= 900);
      await waitFor(() => /unfinished message/.test(relay.stderr()), 'the close line');
      await pairWorks(relay);
    } finally {
      await relay.stop();
    }
  });
});

describe('kernel buffers', () => {
  // Sockets of one room that stop reading at once, fed `packets` of `kib`
  // KiB by one sender, `step` at a time, each step once another member that
  // reads has it; then at most `settled` bytes stay unsent in the kernel.
  // (The memory bound closes messages under way first and then the biggest
  // holders: under it the sender's packets come whole in one read each, and
  // the reader is never a burst behind.)
  const shapes = [
    {
      name: 'given more than --queue-bytes, each closed as a slow reader',
      readers: 150, packets: 48, kib: 64, step: 8, args: ['--queue-bytes', '1M'], closed: /slow reader/, each: true, settled: MiB,
    },
    {
      name: 'given less than their send buffers, counted in --memory',
      readers: 100, packets: 96, kib: 4, step: 1, args: ['--memory', '12M', '--total-bytes', '2M'], closed: /memory bound/, each: false, settled: 12 * MiB,
    },
  ];
  for (const { name, readers, packets, kib, step, args, closed, each, settled } of shapes) {
    test(`${readers} sockets that never read, ${name}`, async () => {
      const relay = await startRelay({ args: [...args, '--rate', '2000', '--burst', '2000'] });
      const sloths: TestClient[] = [];
      try {
        const a = await member(relay, ROOM, 'Anna');
        const b = await member(relay, ROOM, 'Bram');
        for (let i = 0; i < readers; i++) {
          const sloth = await member(relay, ROOM, `Luiaard${i}`);
          (sloth.ws as any)._socket.pause();
          sloths.push(sloth);
        }
        const buffer = Number(/send buffer (\d+) KiB/.exec(relay.stderr())![1]) * 1024;
        const peers = [a, b, ...sloths].map((c) => (c.ws as any)._socket.localPort as number);
        const hwm0 = memMiB(relay.proc.pid!, 'VmHWM');
        const ct = 'ef'.repeat(kib * 512);
        let pinned = 0;
        for (let seq = 1; seq <= packets; seq++) {
          a.packet(ROOM, seq, { ct });
          if (seq % step && seq < packets) continue;
          await b.next((r) => r.type === 'packet' && r.seq === seq, `packet ${seq}`, 20_000);
          pinned = Math.max(pinned, kernelUnsent(relay.port, peers));
        }
        await waitFor(() => closed.test(relay.stderr()), 'a non-reader closed', 10_000);
        const gone = () => a.records.filter((r) => r.type === 'peer_left').length;
        if (each) await waitFor(() => gone() === readers || null, `all ${readers} closed`, 10_000);
        else assert.ok(gone() > 0);
        // Each socket holds its send buffer at most in the kernel, beside
        // what one write goes past it by.
        const cap = readers * (buffer + 64 * 1024);
        assert.ok(pinned <= cap, `${(pinned / MiB).toFixed(1)} MiB unsent in the kernel, ${readers} buffers are ${(cap / MiB).toFixed(1)}`);
        await sleep(500);
        const left = kernelUnsent(relay.port, peers);
        assert.ok(left <= settled, `${(left / MiB).toFixed(1)} MiB still unsent in the kernel`);
        const grown = memMiB(relay.proc.pid!, 'VmHWM') - hwm0;
        assert.ok(grown < 32, `${packets} packets to ${readers} non-readers raised the relay's peak by ${grown.toFixed(1)} MiB`);
        const got = b.records.filter((r) => r.type === 'packet').map((r) => r.seq);
        assert.deepEqual(got, Array.from({ length: packets }, (_, i) => i + 1), 'b has every packet, in order');
        a.packet(ROOM, packets + 1, { ct: 'na' });
        assert.equal((await b.next((r) => r.type === 'packet' && r.seq === packets + 1, 'the packet after')).payload.ct, 'na');
        await closeAll(a, b);
        await pairWorks(relay);
      } finally {
        for (const s of sloths) (s.ws as any)._socket.destroy();
        await relay.stop();
      }
    });
  }
});

// Opens a TCP connection that sends half a request head and then waits.
function halfOpen(port: number, localAddress: string): Promise<{ sock: Socket; refused: boolean; closed: Promise<void> }> {
  return new Promise((resolve, reject) => {
    const sock = connect({ host: '127.0.0.1', port, localAddress });
    let got = '';
    const closed = new Promise<void>((r) => sock.once('close', () => r()));
    sock.on('data', (d) => (got += d));
    sock.once('error', () => {});
    sock.once('connect', () => {
      sock.write('GET /health HTTP/1.1\r\nHost: x\r\n');
      // A refusal is written at once; an admitted request hears nothing.
      setTimeout(() => resolve({ sock, refused: got.startsWith('HTTP/1.1 503'), closed }), 100);
    });
    sock.once('timeout', reject);
  });
}

describe('slots', () => {
  // `pending` is the bound the relay derives: a quarter of the connections.
  const floods: { name: string; addresses: number; each: number; connections: number }[] = [
    { name: 'from one address', addresses: 1, each: 60, connections: 50 },
    { name: 'from 40 addresses', addresses: 40, each: 12, connections: 400 },
  ];
  for (const { name, addresses, each, connections } of floods) {
    test(`half-open requests ${name} leave slots for others`, async () => {
      const relay = await startRelay({ args: ['--max-connections', String(connections)] });
      try {
        const held: Awaited<ReturnType<typeof halfOpen>>[] = [];
        for (let a = 0; a < addresses; a++)
          held.push(...(await Promise.all(Array.from({ length: each }, () => halfOpen(relay.port, `127.0.2.${a + 1}`)))));
        await pairWorks(relay, 'feedfacefeedface', '127.0.3.1');
        const stillHeld = () => held.filter((h) => !h.refused && !h.sock.readableEnded && !h.sock.destroyed).length;
        await waitFor(() => stillHeld() <= connections / 4, `at most ${connections / 4} half-open requests held`, 3000);
        for (const h of held) h.sock.destroy();
      } finally {
        await relay.stop();
      }
    });
  }

  // Limits per network beside those per address: many addresses of one
  // /24 count together.
  const blocks: { flag: string; hold: (port: number, ip: string) => Promise<{ refused: boolean; drop: () => void }> }[] = [
    {
      flag: '--max-per-prefix',
      hold: async (port, ip) => {
        try {
          const c = await TestClient.open(`ws://127.0.0.1:${port}`, { localAddress: ip });
          return { refused: false, drop: () => c.close() };
        } catch (e) {
          assert.match(String(e), /503/);
          return { refused: true, drop: () => {} };
        }
      },
    },
    {
      flag: '--max-pending-per-prefix',
      hold: async (port, ip) => {
        const h = await halfOpen(port, ip);
        return { refused: h.refused, drop: () => h.sock.destroy() };
      },
    },
  ];
  for (const { flag, hold } of blocks) {
    test(`${flag} counts the addresses of one /24 together`, async () => {
      const relay = await startRelay({ args: [flag, '4'] });
      try {
        const held = [];
        for (let i = 1; i <= 4; i++) held.push(await hold(relay.port, `127.0.11.${i}`));
        assert.deepEqual(held.map((h) => h.refused), [false, false, false, false]);
        const over = await hold(relay.port, '127.0.11.5');
        assert.equal(over.refused, true, 'a fifth address of the same /24');
        const elsewhere = await hold(relay.port, '127.0.12.1');
        assert.equal(elsewhere.refused, false, 'an address of another /24');
        await waitFor(() => /refused a connection: per-prefix (pending )?limit/.test(relay.stderr()), 'the refusal line');
        for (const h of [...held, elsewhere]) h.drop();
      } finally {
        await relay.stop();
      }
    });
  }

  test('a full relay makes the longest idle connection of the fullest network give way', async () => {
    const relay = await startRelay({ args: ['--max-connections', '60'] });
    try {
      const idle: TestClient[] = [];
      for (let i = 0; i < 45; i++) idle.push(await TestClient.open(relay.wsUrl, { localAddress: `127.0.7.${1 + (i % 5)}` }));
      const others: TestClient[] = [];
      for (let i = 0; i < 15; i++) others.push(await TestClient.open(relay.wsUrl, { localAddress: `127.0.8.${1 + (i % 3)}` }));
      // The oldest of the fullest network is in use, so the next oldest goes.
      await idle[0].sync(ROOM);
      await assert.rejects(TestClient.open(relay.wsUrl, { localAddress: '127.0.7.9' }), /503/, 'one more from the fullest network');
      const newcomer = await TestClient.open(relay.wsUrl, { localAddress: '127.0.9.1' });
      assert.equal((await idle[1].closed).code, 1006, 'the longest idle one was closed');
      assert.deepEqual([idle[0], ...idle.slice(2), ...others].filter((c) => c.ws.readyState !== c.ws.OPEN).length, 0);
      assert.equal((await newcomer.sync(ROOM)).length, 0);
      await waitFor(() => /longest idle connection of the fullest network closed/.test(relay.stderr()), 'the log line');
      await closeAll(newcomer, idle[0], ...idle.slice(2), ...others);
    } finally {
      await relay.stop();
    }
  });

  test('a newcomer slow with its request gets through a flood of pending connections', async () => {
    const relay = await startRelay({ args: ['--max-connections', '400', '--quiet'] });
    let flooding = true;
    let stop = () => {};
    const stopped = new Promise<void>((r) => (stop = r));
    const flood = async (ip: string) => {
      while (flooding) {
        const sock = connect({ host: '127.0.0.1', port: relay.port, localAddress: ip });
        sock.once('error', () => {});
        sock.once('connect', () => sock.write('GET / HTTP/1.1\r\nHost: x\r\n'));
        await Promise.race([new Promise((r) => sock.once('close', r)), stopped]);
        sock.destroy();
      }
    };
    // 40 addresses in 10 networks, each always holding 8 pending requests.
    const flooders = Array.from({ length: 320 }, (_, i) => flood(`127.0.${20 + (i % 10)}.${1 + ((i >> 3) % 4)}`));
    try {
      await sleep(500);
      // The request comes 200 ms after the connection; the answer counts.
      const handshake = () =>
        new Promise<boolean>((resolve) => {
          const sock = connect({ host: '127.0.0.1', port: relay.port, localAddress: '127.0.40.1' });
          let got = '';
          const done = () => {
            clearTimeout(limit);
            sock.destroy();
            resolve(got.startsWith('HTTP/1.1 101'));
          };
          const limit = setTimeout(done, 3000);
          sock.on('data', (d) => {
            got += d;
            if (got.includes('\r\n\r\n')) done();
          });
          sock.once('error', () => {});
          sock.once('close', done);
          sock.once('connect', () =>
            setTimeout(() => {
              sock.write(
                'GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
              );
            }, 200),
          );
        });
      let through = 0;
      for (let i = 0; i < 10; i++) if (await handshake()) through++;
      // Without the per-network choice none came through; on a loaded machine
      // one may still meet the instant in which every pending one is too new.
      assert.ok(through >= 8, `${through} of 10 handshakes came through`);
    } finally {
      flooding = false;
      stop();
      await Promise.all(flooders);
      await relay.stop();
    }
  });

  test('a request head that never ends is closed within seconds', async () => {
    const relay = await startRelay();
    try {
      const h = await halfOpen(relay.port, '127.0.0.1');
      assert.equal(h.refused, false);
      const t0 = Date.now();
      await Promise.race([h.closed, sleep(8000)]);
      assert.ok(h.sock.destroyed || h.sock.readableEnded, 'the relay still holds the request after 8 s');
      assert.ok(Date.now() - t0 < 8000);
      h.sock.destroy();
    } finally {
      await relay.stop();
    }
  });
});

describe('lobby', () => {
  test('joins and leaves in the lobby are not sent to every member', async () => {
    const relay = await startRelay();
    try {
      const crowd: TestClient[] = [];
      for (let i = 0; i < 40; i++) crowd.push(await member(relay, '__presence__', `nick${i}`));
      await closeAll(...crowd.slice(20));
      const stay = crowd.slice(0, 20);
      for (const c of stay) await c.sync('__presence__');
      for (const c of stay) assert.deepEqual(c.records.filter((r) => r.type === 'peer_joined' || r.type === 'peer_left'), []);
      // Conversation rooms still hear them.
      const a = await member(relay, ROOM, 'Anna');
      const b = await member(relay, ROOM, 'Bram');
      assert.equal((await a.nextOf('peer_joined')).peers, 2);
      b.close();
      assert.equal((await a.nextOf('peer_left')).nick, 'Bram');
      await closeAll(a, ...stay);
    } finally {
      await relay.stop();
    }
  });
});

describe('lobby packets', () => {
  // Every lobby packet goes to every online user: one sender's flood must
  // not become a copy for each of them.
  const floods: { name: string; count: number; bytes: number; heard: number; error: string }[] = [
    { name: 'larger than any announcement', count: 3, bytes: 20 * 1024, heard: 0, error: 'too_large' },
    { name: 'faster than the lobby rate', count: 40, bytes: 200, heard: 10, error: 'rate_limited' },
  ];
  for (const { name, count, bytes, heard, error } of floods) {
    test(`packets ${name} are refused and reach nobody`, async () => {
      const relay = await startRelay();
      try {
        const sender = await member(relay, '__presence__', 'Zender');
        const listener = await member(relay, '__presence__', 'Luisteraar');
        const pad = 'x'.repeat(bytes);
        for (let seq = 1; seq <= count; seq++) sender.packet('__presence__', seq, { pType: 'presence', pad });
        assert.equal((await sender.nextOf('error')).error, error);
        const got = () => listener.records.filter((r) => r.type === 'packet').length;
        await waitFor(() => got() >= heard, `${heard} packets heard`);
        await sleep(500);
        assert.equal(got(), heard);
        // An announcement of the ordinary size still goes out, and the
        // sender's conversations are untouched by its lobby bucket.
        await sleep(heard > 0 ? 1100 : 0);
        sender.packet('__presence__', count + 1, { pType: 'presence', bundle: 'b'.repeat(7 * 1024) });
        await listener.next((r) => r.type === 'packet' && r.seq === count + 1, 'the ordinary announcement');
        await pairWorks(relay);
        await closeAll(sender, listener);
      } finally {
        await relay.stop();
      }
    });
  }
});

describe('origins', () => {
  // A page of any site could otherwise use its visitors as clients from
  // many addresses. Clients without an Origin are no browser page.
  const cases: { args: string[]; open: (string | undefined)[]; refused: string[] }[] = [
    {
      args: [],
      open: [undefined, 'velocrin://app', 'http://127.0.0.1:5173', 'http://localhost', 'http://[::1]:8000'],
      refused: ['https://evil.example', 'null', 'http://127.0.0.1.evil.example', 'http://localhost:80@evil.example', 'velocrin://app.evil'],
    },
    {
      args: ['--allow-origin', 'https://chat.example.org', '--allow-origin', 'null'],
      open: ['https://chat.example.org', 'null', 'velocrin://app'],
      refused: ['https://evil.example', 'https://chat.example.org.evil'],
    },
    { args: ['--allow-origin', '*'], open: ['https://evil.example', undefined], refused: [] },
  ];
  for (const { args, open, refused } of cases) {
    test(`WebSockets from pages with ${args.join(' ') || 'the default origins'}`, async () => {
      const relay = await startRelay({ args });
      try {
        for (const origin of open) {
          const c = await TestClient.open(relay.wsUrl, origin === undefined ? {} : { origin });
          assert.equal((await c.sync(ROOM)).length, 0, String(origin));
          await closeAll(c);
        }
        for (const origin of refused) await assert.rejects(TestClient.open(relay.wsUrl, { origin }), /403/, origin);
        if (refused.length) await waitFor(() => /refused a connection: origin not allowed/.test(relay.stderr()), 'the refusal line');
        await pairWorks(relay);
      } finally {
        await relay.stop();
      }
    });
  }
});

describe('log', () => {
  test('a flood of refused connections writes a line or two, not one each', async () => {
    const relay = await startRelay({ args: ['--max-per-address', '1', '--quiet'] });
    try {
      const keep = await waitFor(() => TestClient.open(relay.wsUrl), 'the one admitted connection');
      for (let i = 0; i < 200; i++) await assert.rejects(TestClient.open(relay.wsUrl), /503/);
      await waitFor(() => /refused a connection: per-address limit/.test(relay.stderr()), 'the first refusal line');
      const lines = relay.stderr().split('\n').filter((l) => l.includes('refused'));
      assert.ok(lines.length <= 2, `${lines.length} lines for 200 refusals:\n${lines.slice(0, 5).join('\n')}`);
      await closeAll(keep);
    } finally {
      await relay.stop();
    }
  });

  // Many connections each doing one wrong thing, as a botnet would.
  const floods: { name: string; bytes: Buffer; line: RegExp }[] = [
    { name: 'a bad record each', bytes: frame({ op: OP.text, payload: 'not json' }), line: /dropped a record/ },
    { name: 'a broken frame each', bytes: frame({ op: OP.text, payload: '{}', mask: false }), line: /protocol error/ },
  ];
  for (const { name, bytes, line } of floods) {
    test(`150 connections with ${name} write a line or two, not one each`, async () => {
      const relay = await startRelay({ args: ['--quiet', '--max-per-address', '1000', '--max-pending-per-address', '1000'] });
      try {
        const clients: RawClient[] = [];
        for (let i = 0; i < 150; i++) {
          const c = await RawClient.open(relay.port);
          await c.handshake();
          await c.send(bytes);
          clients.push(c);
        }
        await waitFor(() => line.test(relay.stderr()), 'the first line');
        await sleep(300);
        const lines = relay.stderr().split('\n').filter((l) => line.test(l));
        assert.ok(lines.length <= 2, `${lines.length} lines for 150 connections:\n${lines.slice(0, 3).join('\n')}`);
        for (const c of clients) c.destroy();
        await pairWorks(relay);
      } finally {
        await relay.stop();
      }
    });
  }
});

describe('control frames', () => {
  test('pings cost tokens like records: a flood of them is not answered in full', async () => {
    const relay = await startRelay({ args: ['--rate', '2', '--burst', '10'] });
    try {
      const c = await RawClient.open(relay.port);
      await c.handshake();
      await c.send(Buffer.concat(Array.from({ length: 200 }, () => frame({ op: OP.ping, payload: 'p' }))));
      await sleep(1500);
      await c.send(frame({ op: OP.text, payload: `{"type":"join","chatHash":"${ROOM}","nick":"Anna"}` }));
      await c.nextRecord('joined');
      const pongs = c.frames.filter((f) => f.op === OP.pong).length;
      assert.ok(pongs >= 10 && pongs <= 15, `${pongs} pongs for 200 pings with a burst of 10`);
      c.destroy();
    } finally {
      await relay.stop();
    }
  });
});
