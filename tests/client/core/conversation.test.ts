import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshCore, makeClient, connect, become, pair } from './harness.ts';
import {
  convs, connect as makeConv, BAD_ADDRESS, TOO_MANY, KX_ECDH, KX_HYBRID,
  chatIdForPeer, endConv, NO_IDENTITY, addMsg, newConv, sysMsg,
} from '../../../client/conversation/conversation.ts';
import { setUi } from '../../../client/core-port.ts';
import { h2b, hkdf, ecdhShared, ecdhImportPub, LABEL } from '../../../client/crypto/primitives.ts';
import { setML } from '../../../client/crypto/primitives.ts';
import { buildIdentity, identitySnapshot, resetIdentity } from '../../../client/identity/identity.ts';
import { setPlatform } from '../../../client/platform.ts';
import { onCoreEvent } from '../../../client/events.ts';
import type { Conversation } from '../../../client/core-port.ts';

const ecdhOf = (bundle: string) => JSON.parse(bundle).ecdh as string;

test('two clients agree on chat id, safety numbers and chains, with opposite roles', async () => {
  const rec = await freshCore();
  const { a, b, ca, cb } = await pair(rec);
  assert.match(ca.chatId!, /^[0-9a-f]{16}$/);
  assert.equal(ca.chatId, cb.chatId);
  assert.equal(ca.safetyNums.length, 8);
  assert.deepEqual(ca.safetyNums, cb.safetyNums);
  assert.deepEqual(ca.sendChainKey, cb.recvChainKey);
  assert.deepEqual(ca.recvChainKey, cb.sendChainKey);
  assert.notDeepEqual(ca.sendChainKey, ca.recvChainKey);
  assert.equal(ca.chainKey, ca.sendChainKey);
  // The initiator (smaller key) sends on chain A.
  const [first] = [a, b].sort((x, y) => (ecdhOf(x.id.bundle) < ecdhOf(y.id.bundle) ? -1 : 1));
  become(a);
  const shared = await ecdhShared(a.id.kp!.privateKey, await ecdhImportPub(h2b(ecdhOf(b.id.bundle))!));
  const chainA = await hkdf(await hkdf(shared, LABEL.master), LABEL.chainA);
  assert.deepEqual((first === a ? ca : cb).sendChainKey, chainA);
  assert.equal(await chatIdForPeer(h2b(ecdhOf(b.id.bundle))!), ca.chatId);
  assert.deepEqual([ca.name, cb.name], [b.id.nick, a.id.nick]);
  assert.deepEqual([ca.kxType, ca.connected, ca.sendSeq, ca.recvSeq], [KX_HYBRID, true, 0, 0]);
  assert.deepEqual(ca.msgs.map((m) => (m.data as { text: string }).text), [
    `🎉 Verbonden met ${b.id.nick}! Versleuteld via ECDH P-256 + ML-KEM-768.`,
    '💡 Tip: Bel even en vergelijk de veiligheidsnummers (knop rechtsboven) voor 100% zekerheid.',
  ]);
});

test('address forms: bare hex with white space, names, own address, wrong lengths', async () => {
  const rec = await freshCore();
  const a = await makeClient();
  const b = await makeClient();
  const ref = await connect(rec, a, b);
  const hex = ecdhOf(b.id.bundle);
  const spaced = hex.slice(0, 40) + '\n ' + hex.slice(40, 90) + '\t' + hex.slice(90);

  a.convs = [];
  const bare = await connect(rec, a, b, '  ' + spaced + '  ');
  assert.equal(bare.name, 'Amice 1');
  assert.equal(bare.kxType, KX_ECDH, 'a bare key carries no ML-KEM key');
  assert.equal(bare.peerMLKEM, null);
  assert.equal(bare.chatId, ref.chatId);
  const named = await connect(rec, a, b, hex, '  Bob ');
  assert.equal(named.name, 'Bob');
  // a typed name wins over the address's nick, which names it otherwise
  const nicked = await connect(rec, a, b, JSON.stringify({ ecdh: spaced, nick: 'Echte', x: 1 }), 'Getypt');
  assert.equal(nicked.name, 'Getypt');
  a.convs = [];
  const untyped = await connect(rec, a, b, JSON.stringify({ ecdh: spaced, nick: 'Echte', x: 1 }), '  ');
  assert.equal(untyped.name, 'Echte');

  a.convs = [];
  const self = await connect(rec, a, a);
  const master = await hkdf(await ecdhShared(a.id.kp!.privateKey, await ecdhImportPub(h2b(ecdhOf(a.id.bundle))!)), LABEL.master);
  // Equal keys: this side is the responder, sending on B and receiving on A.
  assert.deepEqual(self.sendChainKey, await hkdf(master, LABEL.chainB));
  assert.deepEqual(self.recvChainKey, await hkdf(master, LABEL.chainA));

  a.convs = [];
  become(a);
  const bad: [string, string | RegExp][] = [
    [hex.slice(0, 128), BAD_ADDRESS],
    [hex + 'ab', BAD_ADDRESS],
    [JSON.stringify({ ecdh: hex.slice(0, 128) }), BAD_ADDRESS],
    [JSON.stringify({ ecdh: 5 }), BAD_ADDRESS],
    ['', BAD_ADDRESS],
    ['04' + 'ff'.repeat(64), /./], // 65 bytes, not on the curve: the library's text
  ];
  for (const [address, text] of bad) {
    const err = await makeConv(address, '').then(() => 'made', (e: Error) => e.message);
    if (typeof text === 'string') assert.equal(err, text);
    else assert.ok(err && err !== BAD_ADDRESS && err !== 'made', err);
    assert.equal(convs.length, 0);
  }
});

test('without an identity the handshake fails with a clear text and adds nothing', async () => {
  await freshCore();
  const b = await makeClient();
  resetIdentity();
  await assert.rejects(makeConv(b.id.bundle, ''), { message: NO_IDENTITY });
  assert.equal(convs.length, 0);
});

test('no ML-KEM in the peer address gives ECDH only; this side without ML-KEM too', async () => {
  const rec = await freshCore();
  const a = await makeClient();
  const saved = setML(null);
  resetIdentity();
  await buildIdentity();
  const c = { id: identitySnapshot(), convs: [] };
  setML(saved);
  const ac = await connect(rec, a, c);
  assert.deepEqual([ac.kxType, ac.peerMLKEM], [KX_ECDH, null]);
  const ca = await connect(rec, c, a);
  assert.equal(ca.kxType, KX_ECDH);
  assert.equal(ca.peerMLKEM, JSON.parse(a.id.bundle).mlkem, 'kept unchecked for later KEM steps');
});

// What the relay client acts on: each conversation made, with its address.
const added: [Conversation, Record<string, unknown>][] = [];
onCoreEvent('conversationAdded', (c, address) => void added.push([c, address]));

test('each conversation made is announced once, with the parsed contact address; a refused one is not', async () => {
  const rec = await freshCore();
  const a = await makeClient();
  const b = await makeClient();
  added.length = 0;
  const c = await connect(rec, a, b);
  assert.deepEqual(added, [[c, JSON.parse(b.id.bundle)]]);
  const bare = await connect(rec, a, b, ecdhOf(b.id.bundle));
  assert.deepEqual(added.at(-1), [bare, { ecdh: ecdhOf(b.id.bundle) }]);
  await makeConv('kapot', '').catch(() => {});
  assert.equal(added.length, 2);
});

test('at most three conversations, also from handshakes at once; ending one wipes its chain keys', async () => {
  const rec = await freshCore();
  const a = await makeClient();
  const b = await makeClient();
  // One clock reading for all: the ids must still differ.
  setPlatform({ clock: () => 1700000000000 });
  for (let i = 0; i < 2; i++) await connect(rec, a, b);
  become(a);
  // The user's connect and an accepted request running side by side.
  const both = await Promise.allSettled([makeConv(b.id.bundle, ''), makeConv(b.id.bundle, '')]);
  assert.deepEqual(both.map((r) => r.status).sort(), ['fulfilled', 'rejected']);
  assert.equal((both.find((r) => r.status === 'rejected') as PromiseRejectedResult).reason.message, TOO_MANY);
  assert.equal(convs.length, 3);
  assert.equal(new Set(convs.map((c) => c.id)).size, 3);
  await assert.rejects(makeConv(b.id.bundle, ''), { message: TOO_MANY });
  assert.equal(convs.length, 3);
  const c = convs[1];
  const keys = [c.sendChainKey!, c.recvChainKey!];
  endConv(c);
  assert.equal(convs.length, 2);
  assert.ok(keys.every((k) => k.every((x) => x === 0)));
});

test('a warning repeating the line above counts up on it; anything else is a line of its own', async () => {
  await freshCore();
  const FAIL = '⚠️ Ontsleutelen mislukt';
  const HELLO = '🎉 Verbonden met c!';
  const OTHER = '⚠️ Bestand te groot';
  const cases: [string, (string | 'msg')[], [string, number | undefined][], string][] = [
    ['a run of one failure', [FAIL, FAIL, FAIL, FAIL], [[FAIL, 4]], 'accc'],
    ['broken by a message', [FAIL, FAIL, 'msg', FAIL], [[FAIL, 2], ['msg', undefined], [FAIL, undefined]], 'acaa'],
    ['two warnings in turn', [FAIL, OTHER, FAIL], [[FAIL, undefined], [OTHER, undefined], [FAIL, undefined]], 'aaa'],
    ['the same notice twice', [HELLO, HELLO], [[HELLO, undefined], [HELLO, undefined]], 'aa'],
  ];
  for (const [name, steps, want, calls] of cases) {
    const c = newConv(1, 'c');
    let seen = '';
    setUi({ entryAdded: () => void (seen += 'a'), entryChanged: () => void (seen += 'c') });
    for (const s of steps) {
      if (s === 'msg') addMsg(c, 'recv', { text: 'hoi', t: '' } as never);
      else sysMsg(c, s);
    }
    const got = c.msgs.map((m) => [m.dir === 'sys' ? m.data.text : 'msg', m.dir === 'sys' ? m.data.count : undefined]);
    assert.deepEqual(got, want, name);
    assert.equal(seen, calls, name);
  }
});
