// The hex codec has up to three readings of the same text: the engine's own
// decoder, the pair table for ASCII and the lenient reading. Whichever one
// answers, the result must be the lenient reading's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { b2h, h2b, setNativeHex, type NativeHex } from '../../../client/crypto/primitives.ts';

// What the standard decoder and encoder do, for engines (like this Node)
// that lack them: even length, hex digits of either case, else SyntaxError.
const standIn: NativeHex = {
  toHex: (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(''),
  fromHex: (s) => {
    if (s.length % 2 || /[^0-9a-fA-F]/.test(s)) throw new SyntaxError('not hex');
    const out = new Uint8Array(s.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(s.slice(2 * i, 2 * i + 2), 16);
    return out;
  },
};
const none: NativeHex = { toHex: null, fromHex: null };
const engine = setNativeHex(null); // whatever this runtime has
const modes: [string, NativeHex][] = [['no native codec', none], ['standard codec', standIn]];
if (engine.fromHex || engine.toHex) modes.push(['engine codec', engine]);

function withCodec<T>(n: NativeHex, fn: () => T): T {
  const old = setNativeHex(n);
  try {
    return fn();
  } finally {
    setNativeHex(old);
  }
}

const random = (n: number) => Uint8Array.from({ length: n }, () => Math.floor(Math.random() * 256));
const long = b2h(random(5000));

test('hex decoding: every codec reads every form as the lenient reading does', () => {
  const cases: [string, string | null][] = [
    ['00ff10', '00ff10'],
    ['00FF1a', '00ff1a'],
    ['AbCdEf', 'abcdef'],
    ['abc', 'ab'], // a final odd digit is ignored
    ['ab!', 'ab'], // whatever it is
    ['ab\u00e9', 'ab'],
    ['ab\u{1F600}', null], // a surrogate pair breaks the pairing
    ['ab ', 'ab'],
    [' ab', 'ab'],
    ['a b', 'ab'],
    ['a b c', 'ab'],
    ['ab\ncd\r\n', 'abcd'],
    ['ab\tcd', 'abcd'],
    ['ab\u00a0cd', 'abcd'], // white space beyond ASCII is skipped too
    ['ab\u2028cd\ufeff', 'abcd'],
    ['ab\u3000', 'ab'],
    ['', null],
    ['a', null],
    [' ', null],
    ['a ', null],
    ['  a  ', null],
    ['0g', null],
    ['g0', null],
    ['zz', null],
    ['ab0x', null],
    ['+1', null],
    ['ab\u00e9f', null],
    ['\u0660\u0661', null], // digits of other scripts are no hex
    ['\uff10\uff11', null], // nor are full-width ones
    ['ab\u0000', 'ab'],
    ['ab\u0000cd', null],
    [' ab ', 'ab'], // even lengths with blanks reach the engine's decoder first
    ['ab  cd', 'abcd'],
    ['\tab\n', 'ab'],
    ['ab\u00a0c', 'ab'],
    [long + '  ', long],
    [`${long.slice(0, 2000)}\n${long.slice(2000)} `, long],
    [long, long],
    [long.toUpperCase(), long],
    [long + ' ', long],
    [long.slice(0, 2000) + '\n' + long.slice(2000), long],
    [long.slice(0, 2001) + ' ' + long.slice(2001), long],
    [long.slice(0, 4000) + 'q' + long.slice(4000), null],
  ];
  for (const [name, codec] of modes) {
    for (const [input, want] of cases) {
      const got = withCodec(codec, () => h2b(input));
      assert.equal(got === null ? null : withCodec(none, () => b2h(got)), want, `${name}: ${JSON.stringify(input.slice(0, 40))}`);
    }
    assert.equal(withCodec(codec, () => h2b(42 as unknown as string)), null, name);
  }
});

test('hex encoding: every codec writes the same lower-case digits, also for views into larger buffers', () => {
  const big = random(70000);
  const inputs = [new Uint8Array(0), new Uint8Array([0, 15, 160, 255]), big, big.subarray(3, 65539), Buffer.from([1, 2, 254])];
  for (const bytes of inputs) {
    const want = Array.from(bytes, (x) => x.toString(16).padStart(2, '0')).join('');
    for (const [name, codec] of modes) assert.equal(withCodec(codec, () => b2h(bytes)), want, `${name}: ${bytes.length} bytes`);
  }
});
