// Relay nodes sharing one real redis-server on loopback: delivery and replay
// across nodes, a join racing live packets, and what happens when a node is
// killed, restarted, or loses Redis.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { redisCli, startCluster, type RunningCluster } from '../support/cluster.ts';
import { waitFor } from '../support/net.ts';
import { TestClient, closeAll, getJson, sleep, type Rec } from './ws-client.ts';

const ROOM = '0123456789abcdef';
const seqs = (rs: Rec[]) => rs.map((r) => r.seq as number);
const range = (n: number) => Array.from({ length: n }, (_, i) => i + 1);

async function joined(url: string, room = ROOM, nick = 'Tester'): Promise<TestClient> {
  const c = await TestClient.open(url);
  await c.sync(room, nick);
  return c;
}

// Takes every packet of `room` until `n` came, then checks none follows.
async function packets(c: TestClient, n: number, room = ROOM): Promise<Rec[]> {
  const got: Rec[] = [];
  while (got.length < n) got.push(await c.next((r) => r.type === 'packet' && r.chatHash === room, `packet ${got.length + 1}`, 15_000));
  await sleep(150);
  assert.deepEqual(c.pending().filter((r) => r.type === 'packet' && r.chatHash === room), [], 'nothing more');
  return got;
}

// Members of `room` on the nodes given; three packets from the first have
// reached the second.
async function acrossNodes(cl: RunningCluster, on: [number, number], room: string): Promise<TestClient[]> {
  const a = await joined(cl.nodes[on[0]].wsUrl, room);
  const b = await joined(cl.nodes[on[1]].wsUrl, room);
  for (const s of range(3)) a.packet(room, s, { ct: `h${s}` });
  assert.deepEqual(seqs(await packets(b, 3, room)), range(3));
  return [a, b];
}

// `store` stops: the members are closed with 1011, node `probe` answers 503
// and takes no socket; once it is back the node serves again and replays
// what the room held.
async function lostAndBack(
  cl: RunningCluster,
  probe: number,
  members: TestClient[],
  room: string,
  store: { stop: () => Promise<void>; start: () => Promise<void> },
): Promise<void> {
  const health = `${cl.nodes[probe].httpUrl}/health`;
  await store.stop();
  for (const c of members) assert.equal((await c.closed).code, 1011);
  await waitFor(async () => (await fetch(health)).status === 503, '503 without the store');
  await assert.rejects(TestClient.open(cl.nodes[probe].wsUrl), 'no WebSocket without the store');

  await store.start();
  await waitFor(async () => (await fetch(health)).ok, 'healthy again', 30_000);
  const back = await TestClient.open(cl.nodes[probe].wsUrl);
  back.join(room);
  assert.deepEqual(seqs(await packets(back, 3, room)), range(3));
  await closeAll(back);
}

describe('relay cluster on Redis', { concurrency: false }, () => {
  let cl: RunningCluster;
  const node = (i: number) => cl.nodes[i].wsUrl;
  before(async () => {
    cl = await startCluster({ nodes: 3, args: ['--rate', '2000', '--burst', '2000'] });
  });
  after(() => cl.stop());

  test('a packet sent on one node reaches the room on every other node once, never the sender', async () => {
    const [a, b, c, a2] = await Promise.all([joined(node(0)), joined(node(1)), joined(node(2)), joined(node(0))]);
    for (const s of range(5)) a.packet(ROOM, s, { ct: `m${s}` });
    for (const r of [b, c, a2]) assert.deepEqual(seqs(await packets(r, 5)), range(5));
    assert.deepEqual((await a.sync(ROOM)).filter((r) => r.type === 'packet'), [], 'no echo, live or replayed');
    const stats = (await getJson(`${cl.nodes[2].httpUrl}/api/stats`)).body;
    assert.equal(stats.online, 4, 'counted across nodes');
    await closeAll(a, b, c, a2);
  });

  test('a node that never saw a packet replays what the room holds, oldest first', async () => {
    const room = '1111222233334444';
    const a = await joined(node(0), room);
    for (const s of range(3)) a.packet(room, s, { ct: `r${s}` });
    await a.sync(room); // the packets are stored by now
    const late = await TestClient.open(node(2));
    late.join(room);
    const got = await packets(late, 3, room);
    assert.deepEqual(seqs(got), range(3));
    assert.ok(got.every((r) => r.payload.replayed === true));
    const ledger = (await getJson(`${cl.nodes[1].httpUrl}/api/ledger`)).body;
    assert.deepEqual(ledger.entries.slice(0, 3).map((e: Rec) => e.seq), [3, 2, 1], 'one ledger, newest first');
    await closeAll(a, late);
  });

  test('joins racing a stream of live packets lose none and repeat none', async () => {
    const room = '5555666677778888';
    const sender = await joined(node(0), room);
    const joiners = await Promise.all([1, 2, 1].map((i) => TestClient.open(node(i))));
    const total = 400;
    const flood = (async () => {
      for (let s = 1; s <= total; s++) {
        sender.packet(room, s, { ct: 'x'.repeat(64) });
        if (s % 40 === 0) await sleep(2);
      }
    })();
    for (const j of joiners) {
      await sleep(3);
      j.join(room);
    }
    await flood;
    for (const j of joiners) assert.deepEqual(seqs(await packets(j, total, room)), range(total));
    await closeAll(sender, ...joiners);
  });

  test('a killed node: its sockets leave their rooms elsewhere; its clients get every held packet once on another node', async () => {
    const room = '9999aaaabbbbcccc';
    const stay = await joined(node(0), room, 'Blijft');
    const doomed = await joined(node(1), room, 'Weg');
    for (const s of range(4)) stay.packet(room, s, { ct: `k${s}` });
    assert.deepEqual(seqs(await packets(doomed, 4, room)), range(4));

    const killedAt = Date.now();
    cl.nodes[1].proc.kill('SIGKILL');
    const left = await stay.next((r) => r.type === 'peer_left' && r.chatHash === room, 'peer_left', 15_000);
    assert.equal(left.nick, 'Weg');
    assert.equal(left.peers, 1);
    assert.ok(Date.now() - killedAt < 8000, `noticed in ${Date.now() - killedAt} ms`);

    const again = await TestClient.open(node(2));
    again.join(room, 'Weg');
    const replay = await packets(again, 4, room);
    assert.deepEqual(seqs(replay), range(4));
    await closeAll(stay, again);
    await cl.restartNode(1);
  });

  test('a restarted node still serves what was held before it went', async () => {
    const room = 'ddddeeeeffff0000';
    const a = await joined(node(0), room);
    for (const s of range(2)) a.packet(room, s, { ct: `p${s}` });
    await a.sync(room);
    await closeAll(a);
    await cl.nodes[0].stop();
    await cl.restartNode(0);
    const b = await TestClient.open(node(0));
    b.join(room);
    assert.deepEqual(seqs(await packets(b, 2, room)), range(2));
    await closeAll(b);
  });

  test('Redis gone under traffic: 1011 and 503 until it is back, then nothing held is lost', async () => {
    const room = '0000111122223333';
    const members = await acrossNodes(cl, [0, 1], room);
    await lostAndBack(cl, 2, members, room, cl.redis); // its append-only file brings back what it held
  });
});

describe('relay cluster on a sharded Redis of three masters', { concurrency: false }, () => {
  let cl: RunningCluster;
  before(async () => {
    cl = await startCluster({ nodes: 3, shards: 3 });
  });
  after(async () => {
    await cl?.stop();
  });
  // The masters' keys of ours, each master's in a list.
  const keys = () =>
    Promise.all(
      cl.sharded!.masters.map(async (m) =>
        (await redisCli(['-p', String(m.port), '--raw', 'KEYS', 'vr:*'])).split('\n').filter((k) => k !== ''),
      ),
    );
  // The index of the master holding the keys of `room`, after checking that
  // they are all there, in one slot.
  const holder = async (room: string): Promise<number> => {
    const tag = `vr:{r${room}}:`;
    const holding = (await keys()).map((ks) => ks.filter((k) => k.startsWith(tag)));
    const at = holding.map((ks, i) => (ks.length ? i : -1)).filter((i) => i >= 0);
    assert.equal(at.length, 1, `${room} on one master: ${JSON.stringify(holding)}`);
    const port = String(cl.sharded!.masters[at[0]].port);
    const slots = await Promise.all(holding[at[0]].map((k) => redisCli(['-p', port, 'CLUSTER', 'KEYSLOT', k])));
    assert.equal(new Set(slots).size, 1, `${room} in one slot: ${JSON.stringify(holding[at[0]])}`);
    return at[0];
  };

  test('each room lives in one slot on one master, rooms spread over the masters, and the counts are merged', async () => {
    const rooms = Array.from({ length: 9 }, (_, i) => `spread-${i}-0123456789`);
    const members: TestClient[] = [];
    for (const room of rooms) members.push(...(await acrossNodes(cl, [0, 1], room)));
    const masters = await Promise.all(rooms.map(holder));
    assert.ok(new Set(masters).size >= 2, `rooms on masters ${masters}`);

    const stats = (await getJson(`${cl.nodes[2].httpUrl}/api/stats`)).body;
    assert.equal(stats.messages, 3 * rooms.length);
    assert.equal(stats.stored, 3 * rooms.length);
    assert.equal(stats.chats, rooms.length);
    assert.equal(stats.online, members.length);
    const ledger = (await getJson(`${cl.nodes[1].httpUrl}/api/ledger`)).body;
    assert.equal(ledger.entries.length, 3 * rooms.length, 'every shard in the ledger');
    const times = ledger.entries.map((e: Rec) => e.timestamp as number);
    assert.deepEqual(times, [...times].sort((a, b) => b - a), 'newest first');
    await closeAll(...members);
  });

  test('a master stopped: 1011 and 503 until it is back, then nothing held is lost', async () => {
    const room = '8888999900001111';
    const members = await acrossNodes(cl, [0, 2], room);
    const master = cl.sharded!.masters[await holder(room)];
    await lostAndBack(cl, 1, members, room, master);
  });
});
