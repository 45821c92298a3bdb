// The real velocrin-relay on loopback: rooms, lobby, replay and retention,
// counts, the HTTP endpoints, a file-sized packet, and bursts over several
// loops.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { TestClient, closeAll, getJson, sleep, type Rec } from './ws-client.ts';

const LOBBY = '__presence__';
const ROOM = '0123456789abcdef';
const OTHER = 'fedcba9876543210';

describe('relay rooms', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.stop());

  test('two sockets in a room exchange packets unchanged; other rooms and the sender get nothing', async () => {
    const [a, b, c] = await Promise.all([0, 1, 2].map(() => TestClient.open(relay.wsUrl)));
    a.join(ROOM, 'Anna');
    await a.nextOf('joined');
    b.join(ROOM, 'Bram');
    await b.nextOf('joined');
    c.join(OTHER, 'Cees');
    await c.nextOf('joined');
    a.join(OTHER, 'Anna');
    await a.nextOf('joined');

    const payloads: Rec[] = [
      { iv: '00'.repeat(12), ct: 'ab'.repeat(40), type: 'text' },
      { iv: '11'.repeat(12), ct: 'cd', type: 'file', kemCt: 'ef'.repeat(10), kemPub: '01'.repeat(10) },
      { iv: 'x', ct: 'ünï\u2028"\\</script>', type: 'text' },
    ];
    payloads.forEach((p, i) => a.packet(ROOM, i + 1, p));
    a.packet(OTHER, 99, { barrier: true }); // sent after the room's packets: c sees it, and only it
    for (const [i, p] of payloads.entries()) {
      const r = await b.nextOf('packet');
      assert.equal(r.chatHash, ROOM);
      assert.equal(r.seq, i + 1);
      assert.deepEqual(r.payload, p);
      assert.ok(b.raw[b.records.indexOf(r)].includes(`"payload":${JSON.stringify(p)}`), 'payload bytes unchanged');
    }
    const atC = await c.next((r) => r.type === 'packet');
    assert.equal(atC.seq, 99);

    // The sender hears nothing of its own packets.
    const beforeSync = await a.sync(ROOM);
    assert.deepEqual(beforeSync.filter((r) => r.type === 'packet'), []);
    await closeAll(a, b, c);
  });

  test('presence in the lobby reaches every other lobby member', async () => {
    const clients = await Promise.all([0, 1, 2].map(() => TestClient.open(relay.wsUrl)));
    for (const [i, cl] of clients.entries()) {
      cl.join(LOBBY, `nick${i}`);
      await cl.nextOf('joined');
    }
    const ann = { pType: 'presence', nick: 'nick0', bundle: '{"ecdh":"04"}', avatarHint: '00112233aabbccdd', ts: 1 };
    clients[0].packet(LOBBY, Date.now(), ann);
    for (const cl of clients.slice(1)) {
      const r = await cl.nextOf('packet');
      assert.equal(r.chatHash, LOBBY);
      assert.equal(r.payload.replayed, undefined);
      assert.deepEqual(r.payload, ann);
    }
    // Announcements are live only: a late joiner gets none of them.
    const late = await TestClient.open(relay.wsUrl);
    await late.sync(LOBBY);
    assert.deepEqual(await late.sync(LOBBY), [], 'nothing after the first joined');
    await closeAll(...clients, late);
  });

  test('a late joiner gets the held packets with "replayed": true, in order, on every join', async () => {
    const room = 'bbbb000011112222';
    const a = await TestClient.open(relay.wsUrl);
    a.join(room, 'Anna');
    await a.nextOf('joined');
    const sent = [5, 6, 7, 8].map((seq) => ({ seq, payload: { iv: `${seq}`, ct: 'ff'.repeat(seq), type: 'text' } }));
    for (const s of sent) a.packet(room, s.seq, s.payload);
    await a.sync(LOBBY);

    const b = await TestClient.open(relay.wsUrl);
    for (let round = 0; round < 2; round++) {
      b.join(room, 'Bram');
      await b.nextOf('joined');
      for (const s of sent) {
        const r = await b.nextOf('packet');
        assert.equal(r.seq, s.seq);
        assert.deepEqual(r.payload, { ...s.payload, replayed: true });
      }
    }
    // A live packet after the joins is not marked.
    a.packet(room, 9, { iv: '9', ct: '00', type: 'text' });
    assert.equal((await b.nextOf('packet')).payload.replayed, undefined);
    a.close();
    b.close();
  });

  test('stats and ledger: fields, room digests, newest first, CORS', async () => {
    const a = await TestClient.open(relay.wsUrl);
    const room = 'cccc0000111122223333';
    a.join(room, 'Anna');
    await a.nextOf('joined');
    const before = (await getJson(`${relay.httpUrl}/api/stats`)).body;
    a.packet(room, 1, { ct: 'aa' });
    await sleep(5);
    a.packet(room, 2, { ct: 'bbbb' });
    await a.sync(room);

    const stats = await getJson(`${relay.httpUrl}/api/stats`);
    assert.equal(stats.status, 200);
    assert.equal(stats.headers.get('access-control-allow-origin'), '*');
    assert.equal(stats.body.ok, true);
    assert.equal(stats.body.messages, before.messages + 2);
    for (const k of ['online', 'messages', 'chats', 'uptime_s']) assert.equal(typeof stats.body[k], 'number', k);
    assert.equal(stats.body.retention_s, 300, 'the retention it keeps packets for, in seconds');
    assert.ok(stats.body.chats >= 1);
    assert.ok(stats.body.online >= 1);

    const t0 = Date.now();
    const ledger = await getJson(`${relay.httpUrl}/api/ledger`);
    assert.equal(ledger.headers.get('access-control-allow-origin'), '*');
    assert.equal(ledger.body.ok, true);
    // Twelve hex digits of a digest of the room id, never a piece of the id itself.
    const tag = createHash('sha256').update(`velocrin-ledger-v1:${room}`).digest('hex').slice(0, 12) + '…';
    const mine = ledger.body.entries.filter((e: Rec) => e.chatHash === tag);
    assert.deepEqual(
      mine.map((e: Rec) => [e.seq, e.bytes]),
      [
        [2, JSON.stringify({ ct: 'bbbb' }).length],
        [1, JSON.stringify({ ct: 'aa' }).length],
      ],
    );
    assert.ok(mine[0].timestamp > mine[1].timestamp && t0 - mine[1].timestamp < 60_000);
    const all = ledger.body.entries as Rec[];
    for (let i = 1; i < all.length; i++) assert.ok(all[i - 1].timestamp >= all[i].timestamp, 'newest first');
    for (const e of all) {
      assert.deepEqual(Object.keys(e).sort(), ['bytes', 'chatHash', 'seq', 'timestamp']);
      assert.match(e.chatHash, /^[0-9a-f]{12}…$/);
      assert.ok(!room.startsWith(e.chatHash.slice(0, 4)), 'no piece of the room id');
    }
    a.close();
  });

  test('HTTP: health, preflight, unknown paths and methods', async () => {
    const health = await fetch(`${relay.httpUrl}/health`);
    assert.equal(health.status, 200);
    assert.equal(health.headers.get('access-control-allow-origin'), '*');
    const pre = await fetch(`${relay.httpUrl}/api/stats`, {
      method: 'OPTIONS',
      headers: { Origin: 'velocrin://app', 'Access-Control-Request-Method': 'GET' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), '*');
    assert.match(pre.headers.get('access-control-allow-methods') ?? '', /GET/);
    const cases: [string, string, number][] = [
      ['GET', '/', 404],
      ['GET', '/api', 404],
      ['GET', '/api/stats/x', 404],
      ['GET', '/api/stats?x=1', 200],
      ['POST', '/api/stats', 405],
      ['DELETE', '/api/ledger', 405],
    ];
    for (const [method, path, status] of cases) {
      const res = await fetch(relay.httpUrl + path, { method });
      assert.equal(res.status, status, `${method} ${path}`);
      await res.arrayBuffer();
    }
  });

  test('a 28 MB file-sized packet is relayed intact, live and replayed', async () => {
    const room = 'dddd000011112222';
    const a = await TestClient.open(relay.wsUrl);
    const b = await TestClient.open(relay.wsUrl);
    a.join(room, 'Anna');
    b.join(room, 'Bram');
    await a.nextOf('joined');
    await b.nextOf('joined');
    const bytes = Buffer.alloc(14_000_000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
    const ct = bytes.toString('hex');
    const digest = createHash('sha256').update(ct).digest('hex');
    a.packet(room, 42, { iv: 'aa'.repeat(12), ct, type: 'file' });
    const live = await b.nextOf('packet', 20_000);
    assert.equal(live.payload.ct.length, 28_000_000);
    assert.equal(createHash('sha256').update(live.payload.ct).digest('hex'), digest);

    const c = await TestClient.open(relay.wsUrl);
    c.join(room, 'Cees');
    const again = await c.nextOf('packet', 20_000);
    assert.equal(again.payload.replayed, true);
    assert.equal(createHash('sha256').update(again.payload.ct).digest('hex'), digest);
    await closeAll(a, b, c);
  });
});

describe('relay counts', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.stop());

  test('joined, peer_joined and peer_left carry the counts, the nick and online', async () => {
    const room = 'aaaa000011112222';
    const base = 0; // a relay of its own: nobody else is connected
    const a = await TestClient.open(relay.wsUrl);
    const b = await TestClient.open(relay.wsUrl);
    a.join(room, 'Anna');
    const ja = await a.nextOf('joined');
    assert.equal(ja.peers, 1);
    assert.equal(ja.online, base + 2);
    b.join(room, 'Bram');
    const jb = await b.nextOf('joined');
    assert.equal(jb.peers, 2);
    const pj = await a.nextOf('peer_joined');
    assert.equal(pj.peers, 2);

    // A repeated join is answered but not announced.
    b.join(room, 'Bram de Tweede');
    assert.equal((await b.nextOf('joined')).peers, 2);
    b.close();
    const left = await a.nextOf('peer_left');
    assert.equal(left.nick, 'Bram de Tweede');
    assert.equal(left.peers, 1);
    assert.equal(left.online, base + 1);
    assert.deepEqual(a.records.filter((r) => r.type === 'peer_joined').length, 1);
    for (const r of [...a.records, ...b.records]) assert.equal(typeof r.online, 'number', JSON.stringify(r));
    a.close();
  });
});

describe('relay retention', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay({ args: ['--retention', '400ms'] });
  });
  after(() => relay.stop());

  test('packets are gone from replay, ledger and chats after the retention time', async () => {
    const a = await TestClient.open(relay.wsUrl);
    a.join(ROOM, 'Anna');
    await a.nextOf('joined');
    a.packet(ROOM, 1, { ct: '01' });
    await a.sync(ROOM);
    a.close();
    const b = await TestClient.open(relay.wsUrl);
    b.join(ROOM, 'Bram');
    await b.nextOf('joined');
    assert.equal((await b.nextOf('packet')).seq, 1);
    b.close();
    await b.closed;

    await sleep(700);
    const ledger = await getJson(`${relay.httpUrl}/api/ledger`);
    assert.deepEqual(ledger.body.entries, []);
    assert.equal((await getJson(`${relay.httpUrl}/api/stats`)).body.chats, 0);
    const c = await TestClient.open(relay.wsUrl);
    await c.sync(ROOM, 'Cees');
    assert.deepEqual(await c.sync(LOBBY), [], 'no replay after the joined');
    c.close();
  });
});

// Every loop reads its sockets and writes whatever they make the relay send,
// to sockets of any loop: bursts from many rooms at once, some too large for
// a socket to take in one go, still reach each receiver whole and in order.
describe('relay under bursts over several loops', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay({
      args: ['--threads', '4', '--rate', '100000', '--burst', '100000', '--max-pending-per-address', '64', '--quiet'],
    });
  });
  after(() => relay.stop());

  const cases = [
    { name: 'short records', rooms: 16, count: 400, size: () => 40 },
    { name: 'records of up to 400 kB beside short ones', rooms: 6, count: 60, size: (seq: number) => (seq % 3 ? 20 : 400_000) },
  ];
  for (const [k, { name, rooms, count, size }] of cases.entries()) {
    test(`${name}: each of ${rooms} rooms of two gets all ${count} packets each way, in order, none echoed`, async () => {
      const pairs = await Promise.all(
        Array.from({ length: rooms }, async (_, i) => {
          // Rooms of their own: another case's packets would be replayed here.
          const room = `b0b${k}${String(i).padStart(12, '0')}`;
          const [a, b] = await Promise.all([TestClient.open(relay.wsUrl), TestClient.open(relay.wsUrl)]);
          await a.sync(room, 'A');
          await b.sync(room, 'B');
          await a.nextOf('peer_joined');
          return { room, a, b };
        }),
      );
      const ct = (side: string, seq: number) => `${side}${seq}:`.padEnd(size(seq), side);
      for (let seq = 1; seq <= count; seq++)
        for (const { room, a, b } of pairs) {
          a.packet(room, seq, { ct: ct('a', seq) });
          b.packet(room, seq, { ct: ct('b', seq) });
        }
      await Promise.all(
        pairs.flatMap(({ room, a, b }) =>
          [
            [a, 'b'],
            [b, 'a'],
          ].map(async ([to, from]) => {
            for (let seq = 1; seq <= count; seq++) {
              const r = await (to as TestClient).nextOf('packet', 20_000);
              assert.equal(r.chatHash, room);
              assert.equal(r.seq, seq);
              assert.equal(r.payload.ct, ct(from as string, seq));
            }
          }),
        ),
      );
      await closeAll(...pairs.flatMap(({ a, b }) => [a, b]));
    });
  }
});
