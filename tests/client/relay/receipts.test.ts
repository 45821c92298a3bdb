// Receipts over the relay: one per burst of packets read from the room,
// none for what was not read now, and incoming ones only from a
// conversation room.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { onlineHarness, conv, flush, type Harness } from './fakes.ts';
import { RECEIPT_DELAY_MS } from '../../../client/relay/receipts.ts';
import type { Conversation } from '../../../client/relay/outside.ts';

const ROOM = 'abcdef0123456789';
const rec = (seq: number, extra: Record<string, unknown> = {}) =>
  ({ type: 'packet', chatHash: ROOM, seq, payload: { iv: `${seq}`.padStart(24, '0'), ct: 'bb', type: 'text', ...extra } });

describe('receipts over the relay', () => {
  let h: Harness;
  let c: Conversation;
  let results: Map<number, 'shown' | 'skipped' | Error>;
  let taken: { conv: number; payload: Record<string, unknown> }[];
  let changed: number[];
  const receipts = () => h.last().sent.filter((r) => (r.payload as { pType?: string })?.pType === 'receipt');

  beforeEach(() => {
    h = onlineHarness();
    c = conv(1, ROOM);
    h.convs = [c];
    results = new Map();
    taken = [];
    changed = [];
    h.setCore({
      decryptPacket: async (_c, p) => {
        const r = results.get(p.seq) ?? 'shown';
        if (r instanceof Error) throw r;
        return r;
      },
      receiptFor: async (_c, upTo, iv) => ({ pType: 'receipt', upTo, tag: 't' + iv }),
      takeReceipt: async (x, payload) => {
        taken.push({ conv: x.id, payload });
        return payload.upTo === 1;
      },
    });
    h.setView({ timelineChanged: (x) => void changed.push(x.id) });
  });

  test('a burst read from the room gets one receipt for its last packet, a second after the first', async () => {
    for (const s of [0, 1, 2]) h.r.dispatch.onRelayMsg(rec(s));
    await flush();
    await h.clock.advance(RECEIPT_DELAY_MS - 1);
    assert.equal(receipts().length, 0);
    await h.clock.advance(1);
    assert.equal(receipts().length, 1);
    const r = receipts()[0]!;
    assert.equal(r.chatHash, ROOM);
    assert.deepEqual(r.payload, { pType: 'receipt', upTo: 2, tag: 't' + '2'.padStart(24, '0') });
    assert.equal(r.seq, h.clock.now, 'the outer number is the clock, as in the lobby');
    await h.clock.advance(RECEIPT_DELAY_MS * 5);
    assert.equal(receipts().length, 1, 'nothing new read, nothing sent');
  });

  const silent: [string, () => void][] = [
    ['a packet skipped as read before', () => results.set(0, 'skipped')],
    ['a packet that fails', () => results.set(0, new Error('Ontsleutelen mislukt'))],
  ];
  for (const [name, setup] of silent) {
    test(`no receipt for ${name}`, async () => {
      setup();
      h.r.dispatch.onRelayMsg(rec(0));
      await flush();
      await h.clock.advance(RECEIPT_DELAY_MS * 2);
      assert.deepEqual(receipts(), []);
    });
  }

  test('read while the socket is down: the receipt goes on the next open', async () => {
    h.r.dispatch.onRelayMsg(rec(0));
    await flush();
    h.last().drop();
    await h.clock.advance(RECEIPT_DELAY_MS);
    await h.clock.advance(4000);
    h.last().open();
    await flush();
    assert.deepEqual(receipts().map((r) => (r.payload as { upTo: number }).upTo), [0]);
  });

  const incoming: [string, string, boolean][] = [
    ['its conversation room', ROOM, true],
    ['its room, shortened', ROOM.slice(0, 8) + '…', true],
    ['the lobby', '__presence__', false],
    ['a room of no conversation', 'ffffffff00000000', false],
  ];
  for (const [name, chatHash, reaches] of incoming) {
    test(`a receipt from ${name} ${reaches ? 'is checked by the conversation' : 'is dropped'}`, async () => {
      const payload = { pType: 'receipt', upTo: 1, tag: 'ab'.repeat(32) };
      await h.r.dispatch.onRelayMsg({ type: 'packet', chatHash, seq: 5, payload });
      await flush();
      assert.deepEqual(taken, reaches ? [{ conv: 1, payload }] : []);
      assert.deepEqual(changed, reaches ? [1] : [], 'the marks are redrawn when one changed');
    });
  }
});
