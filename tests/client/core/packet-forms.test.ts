// A file packet's plaintext, its packet text and the received record are
// written and read without going through JSON as a whole when their content
// allows; the bytes and the objects must be those of the JSON route.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { b2h, pad32, rnd, unpad32, utf8 } from '../../../client/crypto/primitives.ts';
import { packetPlain } from '../../../client/ratchet/ratchet.ts';
import { BAD_FILE, readFile } from '../../../client/files/record.ts';
import { packetChars, packetText } from '../../../client/base/packet-text.ts';
import type { FilePayload, Packet } from '../../../client/base/records.ts';

const b64 = (n: number) => Buffer.from(rnd(n)).toString('base64');
const viaJson = (p: FilePayload) => pad32(utf8(JSON.stringify({ name: p.name, mime: p.mime, size: p.size, data: p.data })));

test('file plaintext: the bytes pad32(UTF-8(JSON)) gives, whatever the record holds', () => {
  const records: FilePayload[] = [
    { name: 'a.bin', mime: 'application/octet-stream', size: 3, data: 'AAEC' },
    { name: '', mime: '', size: 0, data: '' },
    { name: 'Zoë "x" \\ <b>', mime: 'text/plain', size: 1, data: b64(700) },
    { name: '😀\ud800', mime: 'image/png', size: 2.5, data: 'QQ==' },
    { name: 'q', mime: 'm', size: 1, data: 'a"b' },
    { name: 'q', mime: 'm', size: 1, data: 'a\\b' },
    { name: 'q', mime: 'm', size: 1, data: 'line\nfeed\u0000' },
    { name: 'q', mime: 'm', size: 1, data: 'caf\u00e9' },
    { name: 'q', mime: 'm', size: 1, data: 'A\ud83dB' },
    { name: 'q', mime: 'm', size: 1, data: '\u007f~ ' },
    { name: 'q', mime: 'm', size: 1, data: b64(3000) + '"' },
    { name: undefined as unknown as string, mime: 'm', size: NaN, data: 'AAAA' },
  ];
  // Every length around the block edges, with the data starting at every
  // offset from a word boundary.
  for (let n = 0; n < 80; n++) records.push({ name: 'x'.repeat(n % 7), mime: 'm', size: n, data: 'A'.repeat(n) });
  // Each character JSON escapes (or that is not ASCII) at every place of a
  // word, early, midway and last in longer data.
  for (const bad of ['"', '\\', '\n', '\u0000', '\u001f', '\u0080', 'é', '\u{1F600}']) {
    for (const at of [0, 1, 2, 3, 4, 5, 6, 7, 61, 62, 63, 64, 99]) {
      const d = 'A'.repeat(100);
      records.push({ name: 'n'.repeat(at % 4), mime: 'm', size: 1, data: d.slice(0, at) + bad + d.slice(at) });
    }
  }
  for (const r of records) {
    const want = viaJson(r);
    assert.deepEqual(packetPlain('file', r), want, JSON.stringify(r).slice(0, 60));
    assert.deepEqual(unpad32(want), utf8(JSON.stringify(r)));
  }
  assert.deepEqual(packetPlain('file', { name: 'n', mime: 'm', size: 1, data: 5 as unknown as string }),
    pad32(utf8('{"name":"n","mime":"m","size":1,"data":5}')));
  assert.deepEqual(packetPlain('text', 'hoi "jij"'), pad32(utf8('hoi "jij"')));
});

test('packet text: JSON.stringify of the packet, with and without its KEM members', () => {
  const ct = b2h(rnd(5000));
  const packets: Packet[] = [
    { v: 'velocrin-v2', type: 'file', seq: 0, iv: b2h(rnd(12)), ct },
    { v: 'velocrin-v2', type: 'text', seq: 9007199254740991, iv: 'ab', ct: '' },
    { v: 'velocrin-v2', type: 'file', seq: 8, iv: '00', ct, kemCt: b2h(rnd(1088)) },
    { v: 'velocrin-v2', type: 'file', seq: 16, iv: '00', ct, kemPub: b2h(rnd(1184)) },
    { v: 'velocrin-v2', type: 'text', seq: 24, iv: '00', ct: 'ff', kemCt: 'aa', kemPub: 'bb' },
    { v: 'v"\\\n', type: 'ty"pe', seq: 1, iv: 'i"v', ct: '00' },
  ];
  for (const p of packets) assert.equal(packetText(p), JSON.stringify(p));
});

test('packet length: that of JSON.stringify, also for packets from outside', () => {
  const ct = b2h(rnd(5000));
  const packets = [
    { v: 'velocrin-v2', type: 'file', seq: 0, iv: b2h(rnd(12)), ct },
    { v: 'velocrin-v2', type: 'text', seq: 3, iv: '00', ct: ct.toUpperCase(), kemCt: 'aa', kemPub: 'bb', replayed: true },
    { ct: 'ab', seq: 1, v: 'velocrin-v2', iv: '00', type: 'text', extra: 'é"\\' },
    { v: 'velocrin-v2', type: 'text', seq: 2, iv: '00', ct: 'a"b\\c\n' },
    { v: 'velocrin-v2', type: 'text', seq: 2, iv: '00', ct: '"ct":""' },
    { v: 'velocrin-v2', type: 'text', seq: 2, iv: '00', ct: 12345 },
    { v: 'velocrin-v2', type: 'text', seq: 2, iv: '00' },
  ] as unknown as Packet[];
  for (const p of packets) assert.equal(packetChars(p), JSON.stringify(p).length, JSON.stringify(p).slice(0, 60));
});

test('received record: the object JSON.parse gives, or the refusal', () => {
  const data = b64(900);
  const texts = [
    JSON.stringify({ name: 'a.bin', mime: 'application/octet-stream', size: 900, data }),
    JSON.stringify({ name: 'Zoë "x" \\', mime: '', size: 0, data: '' }),
    JSON.stringify({ name: 'a\\', mime: 'm', size: 1, data: 'QQ' }),
    JSON.stringify({ name: '","data":"XX', mime: 'm', size: 1, data: 'QQ' }),
    JSON.stringify({ name: '\\","data":"XX', mime: 'm', size: 1 }),
    '{"data":"QQ"}',
    '{"data":"~\u007f "}',
    ' {"data":"QQ"}',
    '\ufeff{"data":"QQ"}',
    '{"data":"QQ"} ',
    '{ "data":"QQ"}',
    '{"data": "QQ"}',
    '{"data":"","data":"QQ"}',
    '{"data":"QQ","data":"RR"}',
    '{"x":{"data":"a"},"data":"QQ"}',
    '{"x":["data":"a"],"data":"QQ"}',
    '{"x":"a","y":{"data":"QQ"}}',
    '{"xdata":"QQ"}',
    '{"x\\"data":"QQ"}',
    '{"__proto__":{"a":1},"name":"n","data":"QQ"}',
    '{"data":"Q\\u0041"}',
    '{"data":"caf\u00e9"}',
    '{"data":"A"B"}',
    '{"data":"AB"',
    '{"data":"AB"}}',
    '["data","QQ"]',
    '"data":"QQ"}',
    '{"data":"QQ"}"}',
    '{"size":0,"data":"}',
    'null',
    '',
  ];
  for (const bad of ['"', '\\', '\n', '\u0000', 'é']) {
    for (const at of [0, 1, 2, 3, 5, 40, 63]) texts.push(`{"data":"${'Q'.repeat(at)}${bad}${'Q'.repeat(64)}"}`);
  }
  const cases = texts.map((t) => utf8(t));
  // A name that is not UTF-8 is read as JSON.parse of its decoding reads it.
  cases.push(new Uint8Array([...utf8('{"name":"'), 0xff, 0xc3, ...utf8('","data":"QQ"}')]));
  for (const bytes of cases) {
    const label = new TextDecoder().decode(bytes).slice(0, 50);
    let want: unknown;
    try {
      want = JSON.parse(new TextDecoder().decode(bytes));
    } catch {
      want = undefined;
    }
    if (!want || typeof want !== 'object' || Array.isArray(want)) {
      assert.throws(() => readFile(bytes), { message: BAD_FILE }, label);
      continue;
    }
    const got = readFile(bytes);
    assert.deepEqual(got, want, label);
    assert.deepEqual(Object.keys(got), Object.keys(want), label);
    assert.equal(Object.getPrototypeOf(got), Object.prototype, label);
  }
});
