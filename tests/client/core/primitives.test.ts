import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  aesDec, aesEnc, b2h, h2b, hkdf, isHex, kemDecap, kemEncap, kemKeygen, pad32, san, safetyGroups,
  unpad32, utf8, validNick, DECRYPT_FAILED, BAD_PADDING, CORRUPT_PADDING, setML, mlOK, chatIdFrom,
  safetyNums, sha256,
} from '../../../client/crypto/primitives.ts';

const VECTORS = '/work/shared/vectors/';
const vec = (name: string) => JSON.parse(readFileSync(VECTORS + name, 'utf8'));

test('hex encoding and decoding', () => {
  const cases: [string, string | null][] = [
    [' 0A ff\n', '0aff'],
    ['abc', 'ab'],
    ['', null],
    ['a', null],
    ['AbCd', 'abcd'],
    ['0g', null], // a pair that is not hex is refused, not read as a zero byte
  ];
  for (const [input, hex] of cases) {
    const got = h2b(input);
    assert.equal(got === null ? null : b2h(got), hex, JSON.stringify(input));
  }
  assert.equal(b2h(new Uint8Array([0x00, 0x0f, 0xa0])), '000fa0');
});

test('block padding: sizes, round trip and the two refusals', () => {
  for (const [len, outLen, last] of [[0, 32, 32], [31, 32, 1], [32, 64, 32], [33, 64, 31]]) {
    const p = pad32(new Uint8Array(len).fill(7));
    assert.equal(p.length, outLen);
    assert.equal(p[p.length - 1], last);
    assert.deepEqual(unpad32(p), new Uint8Array(len).fill(7));
  }
  const block = (tail: number[]) => { const b = new Uint8Array(32); b.set(tail, 32 - tail.length); return b; };
  const refusals: [Uint8Array, string][] = [
    [new Uint8Array(0), BAD_PADDING],
    [block([0]), BAD_PADDING],
    [block([33]), BAD_PADDING],
    [block([1, 3, 3]), CORRUPT_PADDING],
    [new Uint8Array([2]), CORRUPT_PADDING],
  ];
  for (const [input, text] of refusals) assert.throws(() => unpad32(input), { message: text });
});

test('safety numbers take three bytes of each group of four', async () => {
  const h = new Uint8Array(32);
  h.set([0xff, 0xff, 0xff, 0x12], 0);
  h.set([0x00, 0x00, 0x01, 0xff], 4);
  const groups = safetyGroups(h);
  assert.equal(groups[0], '77215');
  assert.equal(groups[1], '00001');
  assert.equal(groups.length, 8);
  assert.ok(groups.slice(2).every((g) => g === '00000'));
  const master = new Uint8Array(32).fill(9);
  assert.deepEqual(await safetyNums(master), safetyGroups(await sha256(master)));
});

test('validators for text from other users', () => {
  assert.equal(san('a&b', 3), 'a&a');
  assert.equal(san(42), '');
  assert.equal(san('<b onclick="x">`\''), '&lt;b onclick=&quot;x&quot;&gt;&#96;&#39;');
  const nicks: [unknown, boolean][] = [
    ['Stil_Vos12', true], [' ', true], ['', false], ['a'.repeat(20), true], ['a'.repeat(21), false],
    ['a<b', false], ['Handig!Zeehond1', true], [12, false], ['é', false],
  ];
  for (const [v, ok] of nicks) assert.equal(validNick(v), ok, String(v));
  const h130 = 'aB'.repeat(65);
  assert.equal(isHex(h130, 130), true);
  assert.equal(isHex(h130.slice(1), 130), false);
  assert.equal(isHex(h130.slice(1) + 'g', 130), false);
  assert.equal(isHex('', 0), false);
});

test('HKDF with the zero salt matches the published vectors', async () => {
  const v = vec('wycheproof_hkdf_sha256.json');
  let checked = 0;
  for (const g of v.testGroups) for (const t of g.tests) {
    if (t.result !== 'valid' || !(t.salt === '' || t.salt === '00'.repeat(32))) continue;
    const info = Buffer.from(t.info, 'hex').toString('latin1');
    if (!/^[\x20-\x7e]*$/.test(info)) continue;
    const ikm = t.ikm ? h2b(t.ikm)! : new Uint8Array(0);
    assert.equal(b2h(await hkdf(ikm, info, t.size)), t.okm, `tcId ${t.tcId}`);
    checked++;
  }
  assert.ok(checked > 0, 'no vector with a zero salt and a text label');
});

test('AES-GCM opens the published vectors and refuses altered ones with one text', async () => {
  const v = vec('wycheproof_aes256_gcm_iv96.json');
  for (const g of v.testGroups) for (const t of g.tests) {
    const key = h2b(t.key)!;
    const iv = h2b(t.iv)!;
    const ct = Buffer.concat([Buffer.from(t.ct, 'hex'), Buffer.from(t.tag, 'hex')]);
    const ad = Buffer.from(t.aad, 'hex');
    const run = aesDec(key, iv, new Uint8Array(ct), new Uint8Array(ad));
    if (t.result === 'invalid') await assert.rejects(run, { message: DECRYPT_FAILED }, `tcId ${t.tcId}`);
    else assert.equal(Buffer.from(await run).toString('hex'), t.msg, `tcId ${t.tcId}`);
    assert.ok(key.every((b) => b === 0), 'the message key is wiped');
  }
});

test('AES-GCM round trip; one key bit or other data fails; keys are wiped', async () => {
  const key = crypto.getRandomValues(new Uint8Array(32));
  const k1 = key.slice();
  const { iv, ct } = await aesEnc(k1, utf8('geheim'), utf8('velocrin:0:text'));
  assert.ok(k1.every((b) => b === 0));
  assert.equal(iv.length, 12);
  assert.equal(ct.length, 6 + 16);
  const flipped = key.slice(); flipped[5] ^= 0x10;
  const bad: [Uint8Array, Uint8Array, string][] = [
    [flipped, iv, 'velocrin:0:text'],
    [key.slice(), iv, 'velocrin:0:file'],
    [key.slice(), iv.slice(0, 8), 'velocrin:0:text'],
  ];
  for (const [k, v, ad] of bad) await assert.rejects(aesDec(k, v, ct, utf8(ad)), { message: DECRYPT_FAILED });
  assert.equal(new TextDecoder().decode(await aesDec(key.slice(), iv, ct, utf8('velocrin:0:text'))), 'geheim');
});

test('chat identifier is 16 hex digits and leaves the chat key alone', async () => {
  const chatKey = new Uint8Array(32).fill(3);
  const id = await chatIdFrom(chatKey);
  assert.match(id, /^[0-9a-f]{16}$/);
  assert.ok(chatKey.every((b) => b === 3));
  assert.equal(id, b2h(await hkdf(new Uint8Array(32).fill(3), 'velocrin-chat-id-v1', 8)));
});

test('ML-KEM wrapper: agreement, implicit rejection, and null for every fault', () => {
  const a = kemKeygen()!;
  const b = kemKeygen()!;
  const enc = kemEncap(b2h(a.publicKey))!;
  assert.equal(enc.ct.length, 2176);
  assert.deepEqual(kemDecap(enc.ct, a.secretKey), enc.ss);
  const other = kemDecap(enc.ct, b.secretKey);
  assert.ok(other && other.length === 32);
  assert.notDeepEqual(other, enc.ss);
  for (const bad of ['', 'zz', b2h(a.publicKey).slice(2), null]) assert.equal(kemEncap(bad as string), null);
  assert.equal(kemDecap('', a.secretKey), null);
  assert.equal(kemDecap(enc.ct, new Uint8Array(10)), null);
  const saved = setML(null);
  try {
    assert.equal(mlOK(), false);
    assert.equal(kemEncap(b2h(a.publicKey)), null);
    assert.equal(kemDecap(enc.ct, a.secretKey), null);
    assert.equal(kemKeygen(), null);
    setML({ keygen: () => { throw new Error('x'); }, encapsulate: () => { throw new Error('x'); }, decapsulate: () => { throw new Error('x'); } });
    assert.equal(mlOK(), true);
    assert.equal(kemKeygen(), null);
    assert.equal(kemEncap(b2h(a.publicKey)), null);
    assert.equal(kemDecap(enc.ct, a.secretKey), null);
  } finally {
    setML(saved);
  }
});
