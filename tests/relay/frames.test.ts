// How the relay reads WebSocket frames, byte by byte against the real relay:
// fragments with control frames between them, frames split and coalesced
// in any way, masking, reserved bits and opcodes, length forms, UTF-8 of
// text and of close reasons, the message size bound, the closing handshake
// and the upgrade itself. Every fault closes only its own connection, with
// the code WebSocket prescribes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, type RunningRelay } from '../support/relay.ts';
import { TestClient, closeAll } from './ws-client.ts';
import { OP, RawClient, closePayload, frame } from './raw-ws.ts';

const ROOM = '0123456789abcdef';
const join = (extra = '') => `{"type":"join","chatHash":"${ROOM}","nick":"Anna"${extra}}`;
const text = (s: string | Buffer, more: Partial<Parameters<typeof frame>[0]> = {}) => frame({ op: OP.text, payload: s, ...more });
const cat = (...parts: Buffer[]) => Buffer.concat(parts);

async function opened(relay: RunningRelay): Promise<RawClient> {
  const c = await RawClient.open(relay.port);
  assert.match(await c.handshake(), /^HTTP\/1\.1 101 /);
  return c;
}

async function pairWorks(relay: RunningRelay): Promise<void> {
  const a = await TestClient.open(relay.wsUrl);
  const b = await TestClient.open(relay.wsUrl);
  await a.sync('feedfacefeedface', 'Anna');
  await b.sync('feedfacefeedface', 'Bram');
  a.packet('feedfacefeedface', 1, { ct: 'ok' });
  assert.equal((await b.nextOf('packet')).payload.ct, 'ok');
  await closeAll(a, b);
}

describe('frames the relay takes', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.stop());

  const joinBytes = Buffer.from(join());
  const nick = Buffer.from(join().replace('Anna', 'Zoë €'));
  const cut = nick.indexOf(Buffer.from('€')) + 1; // inside the euro sign's three bytes
  const cases: { name: string; bytes: Buffer; piece?: number; pongs?: string[]; joins?: number }[] = [
    { name: 'a record in one frame, written a byte at a time', bytes: text(join()), piece: 1 },
    {
      name: 'a record in three fragments with pings between, each answered before the record',
      bytes: cat(
        text(joinBytes.subarray(0, 10), { fin: false }),
        frame({ op: OP.ping, payload: 'een' }),
        frame({ op: OP.cont, payload: joinBytes.subarray(10, 30), fin: false }),
        frame({ op: OP.ping, payload: 'twee' }),
        frame({ op: OP.cont, payload: joinBytes.subarray(30) }),
      ),
      pongs: ['een', 'twee'],
    },
    {
      name: 'a UTF-8 sequence split between fragments, each fragment split between writes',
      bytes: cat(text(nick.subarray(0, cut), { fin: false }), frame({ op: OP.cont, payload: nick.subarray(cut) })),
      piece: 3,
    },
    { name: 'fifty records in one write', bytes: cat(...Array.from({ length: 50 }, () => text(join()))), joins: 50 },
    { name: 'a 16-bit length and a 64-bit length', bytes: cat(text(join(`,"pad":"${'x'.repeat(300)}"`)), text(join(`,"pad":"${'y'.repeat(70_000)}"`))), joins: 2 },
    { name: 'a record far larger than one read', bytes: text(join(`,"pad":"${'z'.repeat(900_000)}"`)) },
    { name: 'an empty ping and an unasked pong', bytes: cat(frame({ op: OP.ping }), frame({ op: OP.pong, payload: 'x' }), text(join())), pongs: [''] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const client = await opened(relay);
      await client.send(c.bytes, c.piece);
      for (const want of c.pongs ?? []) {
        const f = await client.next((x) => x.op === OP.pong || x.op === OP.text, `the pong "${want}"`);
        assert.equal(f.op, OP.pong, 'a pong comes before the record is answered');
        assert.equal(f.payload.toString(), want);
      }
      for (let i = 0; i < (c.joins ?? 1); i++) assert.equal((await client.nextRecord('joined')).chatHash, ROOM);
      await client.send(frame({ op: OP.close, payload: closePayload(1000) }));
      assert.equal(await client.closedWith(), 1000);
    });
  }

  // The peer's close is answered with its own code, and the relay then ends the connection.
  const closes: { name: string; payload: Buffer; answer: number }[] = [
    { name: 'no code', payload: Buffer.alloc(0), answer: 1005 },
    { name: '1000 with a reason', payload: closePayload(1000, 'tot ziens'), answer: 1000 },
    { name: '1001', payload: closePayload(1001), answer: 1001 },
    { name: 'an application code, 4001', payload: closePayload(4001, 'é'), answer: 4001 },
  ];
  for (const c of closes) {
    test(`the closing handshake: ${c.name}`, async () => {
      const client = await opened(relay);
      await client.send(text(join()));
      await client.nextRecord('joined');
      await client.send(frame({ op: OP.close, payload: c.payload }));
      assert.equal(await client.closedWith(), c.answer);
    });
  }

  const lengthHead = (bytes: number[]) => cat(Buffer.from(bytes), Buffer.from([1, 2, 3, 4]));
  const faults: { name: string; bytes: Buffer; code: number }[] = [
    { name: 'an unmasked frame', bytes: text(join(), { mask: false }), code: 1002 },
    { name: 'a reserved bit', bytes: text(join(), { rsv: 4 }), code: 1002 },
    { name: 'an unknown data opcode', bytes: frame({ op: 3, payload: 'x' }), code: 1002 },
    { name: 'an unknown control opcode', bytes: frame({ op: 0xb }), code: 1002 },
    { name: 'a continuation with no message begun', bytes: frame({ op: OP.cont, payload: 'x' }), code: 1002 },
    { name: 'a new message inside a fragmented one', bytes: cat(text('{"ty', { fin: false }), text(join())), code: 1002 },
    { name: 'a fragmented ping', bytes: frame({ op: OP.ping, payload: 'x', fin: false }), code: 1002 },
    { name: 'a ping of 126 bytes', bytes: frame({ op: OP.ping, payload: Buffer.alloc(126, 0x61) }), code: 1002 },
    { name: 'a short length in the 16-bit form', bytes: text(join(), { longLength: true }), code: 1002 },
    { name: 'a 64-bit length with its top bit set', bytes: lengthHead([0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1]), code: 1002 },
    { name: 'a close of one byte', bytes: frame({ op: OP.close, payload: Buffer.from([3]) }), code: 1002 },
    { name: 'a close with code 1005, which is never sent', bytes: frame({ op: OP.close, payload: closePayload(1005) }), code: 1002 },
    { name: 'a close with code 999', bytes: frame({ op: OP.close, payload: closePayload(999) }), code: 1002 },
    { name: 'a close with code 2000', bytes: frame({ op: OP.close, payload: closePayload(2000) }), code: 1002 },
    { name: 'a close reason that is not UTF-8', bytes: frame({ op: OP.close, payload: cat(closePayload(1000), Buffer.from([0xff])) }), code: 1007 },
    { name: 'text with a byte UTF-8 never has', bytes: text(Buffer.from([0x7b, 0xff, 0x7d])), code: 1007 },
    { name: 'text with an overlong form', bytes: text(Buffer.from([0x22, 0xc0, 0xaf, 0x22])), code: 1007 },
    { name: 'text with a surrogate', bytes: text(Buffer.from([0x22, 0xed, 0xa0, 0x80, 0x22])), code: 1007 },
    { name: 'text past U+10FFFF', bytes: text(Buffer.from([0x22, 0xf4, 0x90, 0x80, 0x80, 0x22])), code: 1007 },
    { name: 'text that ends inside a sequence', bytes: text(Buffer.from([0x61, 0xe2, 0x82])), code: 1007 },
    { name: 'a bad byte in a later fragment', bytes: cat(text('{"a":"', { fin: false }), frame({ op: OP.cont, payload: Buffer.from([0xc3, 0x28]), fin: false })), code: 1007 },
  ];
  for (const c of faults) {
    test(`closed with ${c.code}: ${c.name}`, async () => {
      const client = await opened(relay);
      await client.send(c.bytes);
      assert.equal(await client.closedWith(), c.code);
    });
  }

  test('after every fault the relay serves others as before', () => pairWorks(relay));
});

describe('the message size bound, in frames', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay({ args: ['--max-frame', '1k'] });
  });
  after(() => relay.stop());

  const big = (n: number) => Buffer.alloc(n, 0x61);
  const cases: { name: string; bytes: Buffer; code?: number }[] = [
    { name: 'one frame announcing more, refused from its header alone', bytes: text(big(2000)).subarray(0, 8), code: 1009 },
    { name: 'fragments that together pass it', bytes: cat(text(big(600), { fin: false }), frame({ op: OP.cont, payload: big(600) })), code: 1009 },
    { name: 'pings between fragments that stay within it', bytes: cat(text(join().slice(0, 20), { fin: false }), frame({ op: OP.ping, payload: big(125) }), frame({ op: OP.cont, payload: join().slice(20) })) },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const client = await opened(relay);
      await client.send(c.bytes);
      if (c.code) assert.equal(await client.closedWith(), c.code);
      else assert.equal((await client.nextRecord('joined')).chatHash, ROOM);
      client.destroy();
    });
  }
});

describe('the upgrade', () => {
  let relay: RunningRelay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.stop());

  const cases: { name: string; headers: Record<string, string | null>; status: number; has?: RegExp }[] = [
    { name: 'a good request gets the accept key of its own key', headers: { 'Sec-WebSocket-Key': 'x3JJHMbDL1EzLkh9GBhXDw==' }, status: 101, has: new RegExp(`Sec-WebSocket-Accept: ${RawClient.acceptFor('x3JJHMbDL1EzLkh9GBhXDw==').replace(/[+/]/g, '\\$&')}\r\n`, 'i') },
    { name: 'another protocol version is told the one spoken', headers: { 'Sec-WebSocket-Version': '8' }, status: 426, has: /Sec-WebSocket-Version: 13\r\n/i },
    { name: 'no version', headers: { 'Sec-WebSocket-Version': null }, status: 400 },
    { name: 'no key', headers: { 'Sec-WebSocket-Key': null }, status: 400 },
    { name: 'a key of the wrong size', headers: { 'Sec-WebSocket-Key': 'c2hvcnQ=' }, status: 400 },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.status}`, async () => {
      const client = await RawClient.open(relay.port, c.headers);
      const answer = await client.handshake();
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${c.status} `));
      if (c.has) assert.match(answer, c.has);
      if (c.status !== 101) await client.ended;
      client.destroy();
    });
  }
});
