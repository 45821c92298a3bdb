// Read receipts between two real clients of the core: only the peer of the
// conversation can make one, and it marks only what it names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshCore, pair, become, connect, makeClient, type Recorder, type Client } from './harness.ts';
import { encPayload, decryptPacket } from '../../../client/ratchet/ratchet.ts';
import { endConv } from '../../../client/conversation/conversation.ts';
import { isRead, receiptFor, takeReceipt } from '../../../client/conversation/receipts.ts';
import type { Conversation, Packet, SentData } from '../../../client/core-port.ts';

async function send(rec: Recorder, who: Client, c: Conversation, text: string): Promise<Packet> {
  become(who);
  assert.equal(await encPayload(c, text, 'text'), true);
  return rec.sent.at(-1) as Packet;
}

const readMarks = (c: Conversation) => c.msgs.filter((m) => m.dir === 'sent').map((m) => isRead(m.data as SentData));

test('a receipt from the peer marks every own bubble up to the packet it names, and only those', async () => {
  const rec = await freshCore();
  rec.relayAccepts = true;
  const { a, b, ca, cb } = await pair(rec);
  const sent = [];
  for (const t of ['een', 'twee', 'drie']) sent.push(await send(rec, a, ca, t));
  become(b);
  for (const p of sent.slice(0, 2)) await decryptPacket(cb, p);
  const receipt = (await receiptFor(cb, 1, sent[1]!.iv))!;
  assert.deepEqual(Object.keys(receipt), ['pType', 'upTo', 'tag']);
  assert.equal(receipt.pType, 'receipt');
  assert.match(receipt.tag as string, /^[0-9a-f]{64}$/);
  become(a);
  assert.deepEqual(readMarks(ca), [false, false, false]);
  assert.equal(await takeReceipt(ca, receipt), true);
  assert.deepEqual(readMarks(ca), [true, true, false]);
  assert.equal(await takeReceipt(ca, receipt), false, 'the same receipt again changes nothing');
  const lower = (await receiptFor(cb, 0, sent[0]!.iv))!;
  assert.equal(await takeReceipt(ca, lower), false, 'an older receipt changes nothing');
  assert.deepEqual(readMarks(ca), [true, true, false]);
});

test('receipts that change nothing: forged, for another conversation, stale, malformed, or for what the relay never took', async () => {
  const rec = await freshCore();
  rec.relayAccepts = true;
  const { a, b, ca, cb } = await pair(rec);
  const c = await makeClient();
  const cbc = await connect(rec, b, c); // B's conversation with C
  const p0 = await send(rec, a, ca, 'een');
  become(b);
  await decryptPacket(cb, p0);
  const good = (await receiptFor(cb, 0, p0.iv))!;
  const flip = (hex: string) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);
  // Another conversation of the same two identities: its numbers start at 0
  // again, and the relay may still hold the receipt of the earlier one.
  const ca2 = await connect(rec, a, b);
  const p0again = await send(rec, a, ca2, 'opnieuw');
  assert.equal(p0again.seq, 0);

  const cases: [string, Conversation, Record<string, unknown> | Promise<Record<string, unknown> | null>][] = [
    ['a tag with one digit changed', ca, { ...good, tag: flip(good.tag as string) }],
    ['a tag made for B\'s conversation with C, same number and iv', ca, receiptFor(cbc, 0, p0.iv)],
    ['a tag over another iv', ca, receiptFor(cb, 0, 'ff'.repeat(12))],
    ['the earlier conversation\'s receipt in the new one', ca2, good],
    ['a number we never sent', ca, { ...good, upTo: 5 }],
    ['a number that is no number', ca, { ...good, upTo: '0' }],
    ['a negative number', ca, { ...good, upTo: -1 }],
    ['a short tag', ca, { ...good, tag: (good.tag as string).slice(2) }],
    ['a tag that is not hex', ca, { ...good, tag: 'zz' + (good.tag as string).slice(2) }],
    ['another pType', ca, { ...good, pType: 'presence' }],
  ];
  become(a);
  for (const [name, conv, payload] of cases) {
    const p = await payload;
    assert.ok(p, name);
    assert.equal(await takeReceipt(conv, p), false, name);
  }
  assert.deepEqual(readMarks(ca), [false]);
  assert.deepEqual(readMarks(ca2), [false]);

  // A packet the relay did not take gets no "✓✓" from a receipt either.
  rec.relayAccepts = false;
  const unsent = await send(rec, a, ca, 'twee');
  become(b);
  await decryptPacket(cb, unsent);
  become(a);
  assert.equal(await takeReceipt(ca, (await receiptFor(cb, 1, unsent.iv))!), false);
  assert.equal(await takeReceipt(ca, good), true, 'the good one still works');
  endConv(ca);
  assert.equal(await receiptFor(ca, 0, p0.iv), null, 'an ended conversation has no key');
});
