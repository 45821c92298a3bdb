// The relay's bounds against abuse, bad records, and its process behaviour:
// every refused thing gets a clear answer and the other sockets keep working.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { RELAY_BIN } from '../support/paths.ts';
import { waitFor } from '../support/net.ts';
import { TestClient, closeAll, getJson, sleep } from './ws-client.ts';

const ROOM = '0123456789abcdef';

// Two members of ROOM; `check` proves b still hears a.
async function pair(relay: RunningRelay) {
  const a = await TestClient.open(relay.wsUrl);
  const b = await TestClient.open(relay.wsUrl);
  a.join(ROOM, 'Anna');
  await a.nextOf('joined');
  b.join(ROOM, 'Bram');
  await b.nextOf('joined');
  let seq = 1000;
  const check = async (from = a, to = b) => {
    const s = ++seq;
    from.packet(ROOM, s, { ct: `${s}` });
    const r = await to.next((x) => x.type === 'packet' && x.seq === s, `packet ${s}`);
    assert.equal(r.payload.ct, `${s}`);
  };
  return { a, b, check };
}

describe('bad records', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.stop());

  test('are answered with an error, counted, and touch neither the socket nor others', async () => {
    const { a, b, check } = await pair(relay);
    const dropped0 = (await getJson(`${relay.httpUrl}/api/stats`)).body.dropped as number;
    const cases: [string, string | Buffer][] = [
      ['not JSON', 'hello'],
      ['truncated JSON', '{"type":"packet","chatHash":'],
      ['an array', JSON.stringify([{ type: 'join', chatHash: ROOM, nick: 'x' }])],
      ['a number', '12'],
      ['binary frame', Buffer.from(JSON.stringify({ type: 'packet', chatHash: ROOM, seq: 1, payload: {} }))],
      ['huge seq', `{"type":"packet","chatHash":"${ROOM}","seq":1e999,"payload":{}}`],
      ['seq beyond safe integers', `{"type":"packet","chatHash":"${ROOM}","seq":18446744073709551616,"payload":{}}`],
      ['missing seq', JSON.stringify({ type: 'packet', chatHash: ROOM, payload: {} })],
      ['missing payload', JSON.stringify({ type: 'packet', chatHash: ROOM, seq: 1 })],
      ['missing chatHash', JSON.stringify({ type: 'join', nick: 'x' })],
      ['missing type', JSON.stringify({ chatHash: ROOM, seq: 1, payload: {} })],
      ['payload not an object', JSON.stringify({ type: 'packet', chatHash: ROOM, seq: 1, payload: [1] })],
      ['chatHash a number', JSON.stringify({ type: 'packet', chatHash: 5, seq: 1, payload: {} })],
      ['nick an object', JSON.stringify({ type: 'join', chatHash: ROOM, nick: {} })],
      ['unknown type', JSON.stringify({ type: 'leave', chatHash: ROOM })],
      ['deep nesting', `{"type":"packet","chatHash":"${ROOM}","seq":1,"payload":{"x":${'['.repeat(5000)}${']'.repeat(5000)}}}`],
    ];
    for (const [name, frame] of cases) {
      a.send(frame);
      const r = await a.nextOf('error');
      assert.equal(r.error, 'bad_record', name);
      assert.equal(typeof r.online, 'number');
    }
    await check();
    await check(b, a);
    assert.deepEqual(b.pending(), [], 'b heard nothing of the bad records');
    const stats = (await getJson(`${relay.httpUrl}/api/stats`)).body;
    assert.equal(stats.dropped, dropped0 + cases.length);
    await waitFor(() => relay.stderr().includes('dropped a record'), 'the log line of a dropped record');
    await closeAll(a, b);
  });

  test('a frame that is not UTF-8 closes only its own socket (1007)', async () => {
    const { a, b, check } = await pair(relay);
    const c = await TestClient.open(relay.wsUrl);
    // The same bytes as a binary frame are only dropped; as a text frame they
    // break the protocol itself.
    c.ws.send(Buffer.from([0x7b, 0xff, 0x7d]), { binary: true });
    assert.equal((await c.nextOf('error')).error, 'bad_record');
    c.ws.send(Buffer.from([0x7b, 0xff, 0x7d]), { binary: false });
    assert.equal((await c.closed).code, 1007);
    await check();
    await closeAll(a, b);
  });
});

describe('limits', () => {
  test('an oversize frame closes that socket with 1009; others go on', async () => {
    const relay = await startRelay({ args: ['--max-frame', '64k'] });
    try {
      const { a, b, check } = await pair(relay);
      const big = await TestClient.open(relay.wsUrl);
      big.join(ROOM, 'Groot');
      await big.nextOf('joined');
      big.packet(ROOM, 1, { ct: 'ab'.repeat(40_000) });
      assert.equal((await big.closed).code, 1009);
      assert.equal((await a.nextOf('peer_left')).nick, 'Groot');
      a.packet(ROOM, 2, { ct: 'ab'.repeat(30_000) }); // just under the bound
      assert.equal((await b.nextOf('packet')).payload.ct.length, 60_000);
      await check();
      await closeAll(a, b);
    } finally {
      await relay.stop();
    }
  });

  test('a flood beyond the rate is refused with one notice, the socket stays usable', async () => {
    const relay = await startRelay({ args: ['--rate', '4', '--burst', '6'] });
    try {
      const { a, b } = await pair(relay);
      for (let seq = 1; seq <= 60; seq++) a.packet(ROOM, seq, { ct: `${seq}` });
      assert.equal((await a.nextOf('error')).error, 'rate_limited');
      await sleep(600); // a couple of tokens come back
      a.packet(ROOM, 100, { ct: 'after' });
      await b.next((r) => r.type === 'packet' && r.seq === 100, 'the packet after the flood');
      const got = b.records.filter((r) => r.type === 'packet').map((r) => r.seq);
      assert.ok(got.length >= 5 && got.length < 12, `burst of 6 (one token spent on the join), got ${got}`);
      assert.deepEqual(got.slice(0, 5), [1, 2, 3, 4, 5]);
      assert.equal(a.records.filter((r) => r.type === 'error').length, 1);
      await closeAll(a, b);
    } finally {
      await relay.stop();
    }
  });

  test('more rooms than allowed: the extra join is refused, the room hears nothing', async () => {
    const relay = await startRelay({ args: ['--max-rooms', '2'] });
    try {
      const { a, b, check } = await pair(relay);
      const watcher = await TestClient.open(relay.wsUrl);
      watcher.join('room-three', 'Wim');
      await watcher.nextOf('joined');
      a.join('room-two', 'Anna');
      assert.equal((await a.nextOf('joined')).chatHash, 'room-two');
      a.join('room-three', 'Anna');
      assert.equal((await a.nextOf('error')).error, 'too_many_rooms');
      a.packet('room-three', 1, { ct: 'x' });
      assert.equal((await a.nextOf('error')).error, 'not_joined');
      a.join(ROOM, 'Anna');
      await a.nextOf('joined');
      await watcher.sync('room-three', 'Wim');
      assert.deepEqual(watcher.records.filter((r) => r.type !== 'joined'), []);
      await check();
      await closeAll(a, b, watcher);
    } finally {
      await relay.stop();
    }
  });

  test('a reader that never reads is closed; the room and the sender go on', async () => {
    const relay = await startRelay({ args: ['--queue-bytes', '1M', '--rate', '2000', '--burst', '2000'] });
    try {
      const { a, b, check } = await pair(relay);
      const sloth = await TestClient.open(relay.wsUrl);
      sloth.join(ROOM, 'Luiaard');
      await sloth.nextOf('joined');
      (sloth.ws as any)._socket.pause(); // stops reading; the kernel buffers fill, then the relay's queue
      // b lags by what is on its way to it, the kernel's share included: the
      // sender's bursts stay under the bound (8 × 64 KiB against 1 MiB), each
      // once b has the one before, as a reader that reads keeps up.
      const chunk = { ct: 'cd'.repeat(32 * 1024) };
      let seq = 0;
      while (!a.records.some((r) => r.type === 'peer_left') && seq < 400) {
        for (let i = 0; i < 8; i++) a.packet(ROOM, ++seq, chunk);
        await b.next((r) => r.type === 'packet' && r.seq === seq, `packet ${seq}`);
      }
      const left = await a.nextOf('peer_left');
      assert.equal(left.nick, 'Luiaard');
      assert.equal(left.peers, 2);
      await waitFor(() => /slow reader/.test(relay.stderr()), 'the log line of the closed reader');
      // Closed within its bound: the relay's queue (1 MiB) and the kernel's
      // send buffer (as the relay logs it), beside the reader's own window
      // and the burst on its way when the close came (under 1 MiB together).
      const MiB = 1024 * 1024;
      const buffer = Number(/send buffer (\d+) KiB/.exec(relay.stderr())![1]) * 1024;
      const sent = seq * 64 * 1024;
      assert.ok(sent <= 2 * MiB + buffer, `closed after ${sent} bytes, send buffer ${buffer}`);
      const got = b.records.filter((r) => r.type === 'packet').map((r) => r.seq);
      assert.deepEqual(got, Array.from({ length: seq }, (_, i) => i + 1), 'b has every packet, in order');
      await check();
      await check(b, a);
      (sloth.ws as any)._socket.destroy();
      await closeAll(a, b);
    } finally {
      await relay.stop();
    }
  });

  test('connections in all and per remote address', async () => {
    const relay = await startRelay({ args: ['--max-per-address', '2', '--max-connections', '3'] });
    try {
      const from = (ip: string) => TestClient.open(relay.wsUrl, { localAddress: ip });
      const refused = async (ip: string) => {
        await assert.rejects(from(ip), /503/, `a connection from ${ip} is refused`);
      };
      // The HTTP connection of the start-up check may still hold its slot for
      // a moment, so an open that must succeed is retried.
      const admitted = (ip: string) => waitFor(() => from(ip), `a connection from ${ip}`);
      const first = await admitted('127.0.0.1');
      const second = await admitted('127.0.0.1');
      await refused('127.0.0.1');
      const third = await admitted('127.0.0.2');
      await refused('127.0.0.3');
      third.join(ROOM, 'Derde');
      await third.nextOf('joined');
      await closeAll(first);
      const again = await admitted('127.0.0.3');
      again.join(ROOM, 'Opnieuw');
      await again.nextOf('joined');
      await waitFor(() => /refused a connection: per-address limit/.test(relay.stderr()), 'per-address log line');
      await waitFor(() => /refused a connection: connection limit/.test(relay.stderr()), 'connection-limit log line');
      await closeAll(second, third, again);
    } finally {
      await relay.stop();
    }
  });
});

describe('relay process', () => {
  test('SIGTERM closes the sockets with 1001 and exits 0', async () => {
    const relay = await startRelay();
    const a = await TestClient.open(relay.wsUrl);
    a.join(ROOM, 'Anna');
    await a.nextOf('joined');
    await relay.stop();
    assert.equal((await a.closed).code, 1001);
    assert.equal(relay.proc.exitCode, 0);
    assert.match(relay.stderr(), /shutting down/);
    assert.doesNotMatch(relay.stderr(), /Anna|0123456789abcdef/, 'no nick or room id in the log');
  });

  test('flags: --help, a bad flag, a busy port', async () => {
    const help = spawnSync(RELAY_BIN, ['--help'], { encoding: 'utf8' });
    assert.equal(help.status, 0);
    assert.match(help.stdout, /--retention/);
    assert.match(help.stdout, /--max-frame/);
    const bad = spawnSync(RELAY_BIN, ['--retention', 'soon'], { encoding: 'utf8' });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /invalid value for --retention: soon/);
    const relay = await startRelay();
    try {
      const busy = spawnSync(RELAY_BIN, ['--port', String(relay.port)], { encoding: 'utf8', timeout: 5000 });
      assert.equal(busy.status, 1);
      assert.match(busy.stderr, /cannot listen on 127\.0\.0\.1:\d+/);
    } finally {
      await relay.stop();
    }
  });
});
