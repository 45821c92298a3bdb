// Property tests of the readers of untrusted text: the packet reader, the
// relay record dispatcher, the contact-address reader and the file record
// reader. Whatever they are given, nothing but their own refusal leaves them,
// and a refusal leaves the state as it was.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { freshCore, pair, become, type Recorder } from './core/harness.ts';
import { harness, flush, type Harness } from './relay/fakes.ts';
import {
  KEM_MISMATCH, MALFORMED, MISSING_INFO, NO_RECV_CHAIN, REPLAYED, TOO_FAR, decryptPacket,
} from '../../client/ratchet/ratchet.ts';
import { BAD_FILE, readFile } from '../../client/files/record.ts';
import { DECRYPT_FAILED } from '../../client/crypto/primitives.ts';
import { connect, convs } from '../../client/conversation/conversation.ts';
import { bundleKey } from '../../client/relay/presence.ts';
import { bundleWithKem } from '../../client/identity/identity.ts';
import type { Conversation } from '../../client/core-port.ts';

const hex = (n: number) => fc.uint8Array({ minLength: n, maxLength: n }).map((b) => Buffer.from(b).toString('hex'));
// Values of every JSON type and a few that only a JavaScript caller can pass.
const oddValue = fc.oneof(
  fc.constantFrom(undefined, null, true, false, 0, -1, 1.5, NaN, Infinity, 2 ** 53, '', ' ', '{}', '[]'),
  fc.integer(), fc.double(), fc.string(), fc.array(fc.integer(), { maxLength: 3 }),
  fc.dictionary(fc.string({ maxLength: 4 }), fc.integer(), { maxKeys: 3 }),
);
const hexish = fc.oneof(hex(12), hex(32), hex(48), fc.string({ maxLength: 40 }), hex(1).map((h) => h.toUpperCase() + ' '));

// Throws only an Error whose text is one of `allowed`.
async function refusedWith(run: () => unknown, allowed: readonly string[]): Promise<string | null> {
  try {
    await run();
    return null;
  } catch (e) {
    assert.ok(e instanceof Error, `threw a non-Error: ${String(e)}`);
    assert.ok(allowed.includes(e.message), `unexpected refusal text: ${e.message}`);
    return e.message;
  }
}

describe('file record reader', () => {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  // File records as senders write them, with the data last, and the forms a
  // forger can make of them: escapes and quotes in the data, members repeated
  // or moved, values of other types, text cut short.
  const dataText = fc.oneof(
    fc.base64String({ maxLength: 60 }),
    fc.string({ maxLength: 20 }),
    fc.constantFrom('\\"', '\\\\', '"', '\\u0041', 'a","data":"b', 'x"}', '\\'),
  );
  const record = fc
    .record({
      name: oddValue, mime: oddValue, size: oddValue, data: dataText,
      head: fc.constantFrom('{', '{ ', '{"data":"",', '{"x":{"data":"y"},', '[', ''),
      tail: fc.constantFrom('"}', '" }', '"', '"}}', '"},1', ''),
    })
    .map((r) => `${r.head}"name":${JSON.stringify(r.name) ?? 'null'},"mime":${JSON.stringify(r.mime) ?? '1'},` +
      `"size":${JSON.stringify(r.size) ?? '0'},"data":"${r.data}${r.tail}`);
  const anyText = fc.oneof(record, fc.json(), fc.string());

  test('reads exactly what JSON.parse reads as an object, and refuses the rest with its own text', async () => {
    await fc.assert(
      fc.asyncProperty(anyText, async (text) => {
        const plain = encoder.encode(text);
        let expected: unknown;
        try {
          expected = JSON.parse(decoder.decode(plain));
        } catch {
          expected = undefined;
        }
        const isObject = !!expected && typeof expected === 'object' && !Array.isArray(expected);
        let read: unknown;
        const refusal = await refusedWith(() => { read = readFile(plain); }, [BAD_FILE]);
        if (isObject) assert.deepEqual(read, expected);
        else assert.equal(refusal, BAD_FILE);
      }),
      { numRuns: 3000 },
    );
  });

  test('any bytes: an object or the refusal, never another failure', async () => {
    await fc.assert(
      fc.asyncProperty(fc.uint8Array({ maxLength: 200 }), async (bytes) => {
        await refusedWith(() => readFile(bytes), [BAD_FILE]);
      }),
      { numRuns: 3000 },
    );
  });
});

describe('packet reader', () => {
  const known = [MISSING_INFO, MALFORMED, DECRYPT_FAILED, TOO_FAR, KEM_MISMATCH, NO_RECV_CHAIN, REPLAYED];
  const fields = {
    v: fc.oneof(fc.constant('velocrin-v2'), oddValue),
    type: fc.oneof(fc.constantFrom('text', 'file'), oddValue),
    seq: fc.oneof(fc.integer({ min: 0, max: 40 }), fc.integer({ min: 10_001, max: 2 ** 31 }), oddValue),
    iv: fc.oneof(hexish, oddValue),
    ct: fc.oneof(hexish, hex(80), oddValue),
    kemCt: fc.oneof(hex(1088), hexish, oddValue),
    kemPub: fc.oneof(hex(1184), oddValue),
    replayed: fc.oneof(fc.boolean(), oddValue),
  };
  // Mostly packets whose shape passes, so the forgery reaches the chain.
  const packet = fc.oneof(
    { arbitrary: oddValue, weight: 1 },
    { arbitrary: fc.record(fields, { requiredKeys: [] }), weight: 2 },
    {
      arbitrary: fc.record({
        v: fc.constant('velocrin-v2'), type: fc.constantFrom('text', 'file'), seq: fc.integer({ min: 0, max: 40 }),
        iv: hex(12), ct: fc.integer({ min: 17, max: 120 }).chain(hex), kemCt: fc.oneof(fc.constant(''), hex(1088)),
        kemPub: fc.oneof(fc.constant(''), hex(1184)), replayed: fc.boolean(),
      }),
      weight: 4,
    },
  );
  const state = (c: Conversation) => JSON.stringify({
    key: c.recvChainKey && Buffer.from(c.recvChainKey).toString('hex'),
    seq: c.recvSeq, rep: c.repCnt, kem: c.kemCnt, keys: c.ratchetKeys.length, msgs: c.msgs.length,
  });

  test('a forged packet is refused with a known text and moves nothing', async () => {
    const rec: Recorder = await freshCore();
    const { b, cb } = await pair(rec);
    become(b);
    const before = state(cb);
    await fc.assert(
      fc.asyncProperty(packet, async (p) => {
        const refusal = await refusedWith(() => decryptPacket(cb, p as Record<string, unknown>), known);
        assert.notEqual(refusal, null, 'a forged packet was shown');
        assert.equal(state(cb), before);
      }),
      { numRuns: 300 },
    );
  });
});

describe('relay record dispatcher', () => {
  // Records a relay (or anyone on it) can send, by type, with members of
  // every type.
  const payload = fc.oneof(
    oddValue,
    fc.record({
      pType: fc.oneof(fc.constantFrom('presence', 'conn_request'), oddValue),
      nick: fc.oneof(fc.string({ maxLength: 8 }), oddValue),
      bundle: fc.oneof(fc.json({ maxDepth: 2 }), fc.constantFrom('{"ecdh":"04"}', '{"ecdh":1}'), oddValue),
      targetHash: fc.oneof(hex(8), oddValue),
      iv: fc.oneof(hexish, oddValue),
      ct: fc.oneof(hexish, oddValue),
      seq: oddValue,
    }, { requiredKeys: [] }),
  );
  const record = fc.record({
    type: fc.oneof(fc.constantFrom('packet', 'joined', 'peer_joined', 'peer_left', 'error'), oddValue),
    chatHash: fc.oneof(fc.constantFrom('__presence__', '0123456789abcdef'), oddValue),
    seq: oddValue, nick: oddValue, peers: oddValue, online: oddValue, payload,
  }, { requiredKeys: [] });
  const anyRecord = fc.oneof(record, fc.jsonValue(), oddValue);

  function online(): Harness {
    const h = harness();
    h.r.socket.toggleRelay();
    h.last().open();
    return h;
  }

  async function dispatch(h: Harness, r: unknown): Promise<void> {
    const work = h.r.dispatch.onRelayMsg(r);
    if (work instanceof Promise) await work;
    await flush();
  }

  test('no record throws or rejects past the dispatcher, and the socket stays usable', async () => {
    const h = online();
    await fc.assert(
      fc.asyncProperty(anyRecord, async (r) => {
        await dispatch(h, r);
        assert.equal(h.state(), 'on');
      }),
      { numRuns: 2000 },
    );
  });

  // A record whose type or payload is not one the client acts on.
  const refused = fc.oneof(
    fc.jsonValue().filter((v) => !v || typeof v !== 'object' || Array.isArray(v)),
    record.map((r) => ({ ...r, type: 'unknown' })),
    record.map((r) => ({ ...r, type: 'packet', payload: [r.payload] })),
    record.map((r) => ({ ...r, type: 'packet', payload: { pType: 'presence', nick: '', bundle: 1 } })),
  );

  test('a refused record leaves the presence list, the early buffer and every output as they were', async () => {
    const h = online();
    const snapshot = () => JSON.stringify({
      presence: [...h.r.presence.presenceMap.keys()], early: [...h.r.early.earlyPacketBuffer.keys()], sent: h.last().sent.length,
      dialogs: h.dialogs.length, sys: h.sys.length, toasts: h.toasts.length, sockets: h.sockets.length,
    });
    const before = snapshot();
    await fc.assert(
      fc.asyncProperty(refused, async (r) => {
        await dispatch(h, r);
        assert.equal(snapshot(), before);
      }),
      { numRuns: 2000 },
    );
  });
});

describe('contact-address reader', () => {
  const address = (bundle: string) => fc.oneof(
    fc.string(),
    fc.json(),
    fc.oneof(hex(65), hex(64), hex(33), fc.string()).map((k) => JSON.stringify({ ...JSON.parse(bundle), ecdh: k })),
    oddValue.map((v) => JSON.stringify({ ...JSON.parse(bundle), ecdh: v }) ?? ''),
    fc.integer({ min: 0, max: bundle.length }).map((n) => bundle.slice(0, n)),
    fc.constantFrom(`  ${bundle}\n`, bundle.replace('"ecdh":"04', '"ecdh":"05'), '04' + '00'.repeat(64)),
  );

  test('a pasted address either connects or is refused with a text, and a refusal adds nothing', async () => {
    const rec: Recorder = await freshCore();
    const { a, b } = await pair(rec);
    become(a);
    await fc.assert(
      fc.asyncProperty(address(b.id.bundle), fc.string({ maxLength: 6 }), async (text, name) => {
        const count = convs.length;
        let refusal: unknown = null;
        const c = await connect(text, name).catch((e: unknown) => {
          refusal = e;
          return null;
        });
        if (c) {
          assert.equal(convs.length, count + 1);
          convs.pop();
        } else {
          assert.equal(convs.length, count);
          assert.ok(refusal instanceof Error && refusal.message.length > 0, 'refused without a text');
        }
      }),
      { numRuns: 300 },
    );
  });

  test('an address from the relay gives its 65-byte key or nothing', async () => {
    const rec: Recorder = await freshCore();
    const { b } = await pair(rec);
    assert.equal(bundleKey(b.id.bundle)?.length, 65);
    fc.assert(
      fc.property(fc.oneof(address(b.id.bundle), oddValue), (text) => {
        const key = bundleKey(text);
        if (key === null) return;
        assert.equal(key.length, 65);
        const ecdh = (JSON.parse(text as string) as { ecdh: string }).ecdh;
        assert.equal(Buffer.from(key).toString('hex'), ecdh.toLowerCase());
      }),
      { numRuns: 2000 },
    );
  });

  test('setting the ML-KEM key in any address text keeps its other members and never throws', () => {
    fc.assert(
      fc.property(fc.oneof(fc.json(), fc.string()), hex(4), (text, kem) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(text);
        } catch {
          parsed = undefined;
        }
        const fallback = { ecdh: 'fallback' };
        const out = JSON.parse(bundleWithKem(text, kem, fallback)) as Record<string, unknown>;
        const isObject = !!parsed && typeof parsed === 'object' && !Array.isArray(parsed);
        assert.deepEqual(out, { ...(isObject ? parsed as object : fallback), mlkem: kem });
      }),
      { numRuns: 2000 },
    );
  });
});
