import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { freshCore, makeClient, pair, rawGet } from './harness.ts';
import * as id from '../../../client/identity/identity.ts';
import { IDB, closeStore, openStore, type IdentityFields } from '../../../client/store/store.ts';
import { resetProtect } from '../../../client/store/protect.ts';
import { setPlatform, type ShellObject } from '../../../client/platform.ts';

// A shell that answers only the storage key, with what `key` gives.
const keyShell = (key: () => Promise<string>): ShellObject => ({
  core: { invoke: (name) => Promise.reject(new Error(name)) },
  send: (kind) => (kind === 'key' ? key() : Promise.reject(new Error(kind))),
  listen: () => {},
});
import { setML, isHex, b2h, validNick, type MlKem } from '../../../client/crypto/primitives.ts';
import { convs } from '../../../client/conversation/conversation.ts';
import { ui } from '../../../client/core-port.ts';
import { waitFor } from '../../support/net.ts';

function digest(bytes: Record<number, number>): Uint8Array {
  const h = new Uint8Array(32);
  for (const [i, v] of Object.entries(bytes)) h[Number(i)] = v;
  return h;
}

test('nicknames from the digest', () => {
  const cases: [Record<number, number>, string][] = [
    [{}, 'Stil_Vos10'],
    // form 0, Handig ! Zeehond 199: the 15-character cut falls in the number
    [{ 16: 0, 18: 28, 20: 17, 21: 3, 23: 99 }, 'Handig!Zeehond1'],
    // form 1 with the empty prefix starts with the noun
    [{ 16: 1, 24: 9 }, 'VosSti10'],
    [{ 16: 2, 20: 4, 21: 7, 26: 25 }, 'Rots+Blauw'],
    [{ 16: 3, 24: 3, 20: 14, 22: 3, 23: 131 }, 'qAdelaar99'], // 899 + 100
    [{ 16: 4, 18: 21, 20: 13 }, 'HeldTijger10'],
  ];
  for (const [bytes, nick] of cases) {
    assert.equal(id.nickFromHash(digest(bytes)), nick);
    assert.ok(validNick(nick));
  }
});

// Private fields as they lie on disk: no trace of the private scalar (bytes
// 36..68 of the PKCS#8 form) or of the ML-KEM secret key.
async function assertSealedOnDisk(factory: IDBFactory, pkcs8Hex: string, kemSecHex: string | null) {
  const raw = await rawGet(factory, 'id', 'main');
  assert.ok(raw);
  const text = JSON.stringify(raw);
  assert.ok(!text.includes(pkcs8Hex.slice(72, 136)), 'ECDH private key in clear');
  if (kemSecHex) assert.ok(!text.includes(kemSecHex.slice(0, 64)), 'ML-KEM secret key in clear');
  assert.match(String(raw.ecdhPriv), /^sealed:v1:/);
}

test('build, restart, restore: same nickname and address; private fields sealed at rest', async () => {
  const factory = new IDBFactory();
  const rec = await freshCore(factory);
  await id.initIdentity();
  const first = { nick: id.myNick, bundle: id.myBundle };
  const stored = (await IDB.loadIdentity())!;
  assert.equal(stored.nick, first.nick);
  await assertSealedOnDisk(factory, stored.ecdhPriv, stored.mlkemPriv);
  const parsed = JSON.parse(first.bundle);
  assert.deepEqual(Object.keys(parsed), ['ecdh', 'nick', 'mlkem']);
  assert.ok(isHex(parsed.ecdh, 130));
  assert.equal(parsed.mlkem.length, 2368);
  assert.equal(rec.identity.length, 1);

  const again = await freshCore(factory);
  await id.initIdentity();
  assert.deepEqual({ nick: id.myNick, bundle: id.myBundle }, first);
  assert.deepEqual(again.identity.map((v: any) => v.restored), [true]);
  assert.equal(b2h(id.myMLK!.publicKey), parsed.mlkem);
  assert.equal(again.timers.length, 0, 'no late ML-KEM attempt when the key is there');
});

test('the shell key seals the fields; plain hex records are read and sealed again', async () => {
  const factory = new IDBFactory();
  const kek = 'ab'.repeat(32);
  const shell = keyShell(async () => kek);
  await freshCore(factory);
  setPlatform({ shell: () => shell });
  const plain = await makeClient();
  const stored = (await IDB.loadIdentity())!;
  const raw = await rawGet(factory, 'id', 'main');
  assert.match(String(raw!.ecdhPriv), /^sealed:v1:s:/);
  assert.equal(await rawGet(factory, 'id', 'kek'), undefined, 'no local key when the shell gives one');

  // Another shell key cannot open them: the identity is unusable, so rebuilt.
  resetProtect();
  setPlatform({ shell: () => keyShell(async () => 'cd'.repeat(32)) });
  assert.equal((await IDB.loadIdentity())!.ecdhPriv, null);

  // A record written with plain hex fields, as older clients did.
  resetProtect();
  setPlatform({ shell: () => shell });
  const legacy: IdentityFields & { k: string } = { ...stored, k: 'main' };
  await new Promise<void>((resolve) => {
    const req = factory.open('velocrin-v5', 2);
    req.onsuccess = () => {
      const t = req.result.transaction('id', 'readwrite');
      t.objectStore('id').put(legacy);
      t.oncomplete = () => { req.result.close(); resolve(); };
    };
  });
  await freshCore(factory);
  setPlatform({ shell: () => shell });
  assert.equal(await id.restoreIdentity(), true);
  assert.equal(id.myBundle, plain.id.bundle);
  await assertSealedOnDisk(factory, stored.ecdhPriv, stored.mlkemPriv);
});

test('a shell whose key store fails stops start-up instead of replacing the identity', async () => {
  const factory = new IDBFactory();
  await freshCore(factory);
  setPlatform({ shell: () => keyShell(async () => 'ef'.repeat(32)) });
  await id.initIdentity();
  const before = id.myBundle;
  const rec = await freshCore(factory);
  setPlatform({ shell: () => keyShell(async () => { throw new Error('secret service down'); }) });
  await id.initIdentity();
  assert.deepEqual(rec.failures, [id.RELOAD_TEXT]);
  assert.equal(id.myBundle, '');
  await freshCore(factory);
  setPlatform({ shell: () => keyShell(async () => 'ef'.repeat(32)) });
  await id.initIdentity();
  assert.equal(id.myBundle, before);
});

test('ML-KEM arriving later: at restore, and 2500 ms after start', async () => {
  const factory = new IDBFactory();
  await freshCore(factory);
  const saved: MlKem | null = setML(null);
  try {
    await id.initIdentity();
    const ecdhOnly = id.myBundle;
    assert.deepEqual(Object.keys(JSON.parse(ecdhOnly)), ['ecdh', 'nick']);

    // Late attempt: ML-KEM has become available by the time the timer runs.
    const rec = await freshCore(factory);
    setML(null);
    await id.initIdentity();
    assert.equal(id.myMLK, null);
    assert.deepEqual(rec.timers.map((t) => t.ms), [id.LATE_KEM_MS]);
    setML(saved);
    rec.timers[0].fn();
    await new Promise((r) => setTimeout(r, 50));
    const late = JSON.parse(id.myBundle);
    assert.deepEqual(Object.keys(late), ['ecdh', 'nick', 'mlkem']);
    assert.equal(late.ecdh, JSON.parse(ecdhOnly).ecdh);
    assert.equal((rec.identity.at(-1) as any).pq, true);
    const stored = (await IDB.loadIdentity())!;
    assert.equal(stored.mlkemPub, late.mlkem);
    assert.equal(stored.bundle, id.myBundle);

    // Restore of an ECDH-only record with ML-KEM present adds the key at once.
    await IDB.saveIdentity({ ...stored, mlkemPub: null, mlkemPriv: null, bundle: ecdhOnly });
    await freshCore(factory);
    assert.equal(await id.restoreIdentity(), true);
    const restored = JSON.parse(id.myBundle);
    assert.equal(restored.nick, JSON.parse(ecdhOnly).nick);
    assert.equal((await IDB.loadIdentity())!.mlkemPub, restored.mlkem);

    // A stored pair that ML-KEM was missing for at start is taken up when it
    // comes, not replaced: peers may hold the address with that key.
    const full = (await IDB.loadIdentity())!;
    const rec3 = await freshCore(factory);
    setML(null);
    await id.initIdentity();
    assert.equal(id.myMLK, null);
    setML(saved);
    rec3.timers.find((t) => t.ms === id.LATE_KEM_MS)!.fn();
    await waitFor(() => rec3.identity.length === 2, 'late ML-KEM shown');
    assert.equal(id.myBundle, full.bundle);
    assert.equal(b2h(id.myMLK!.publicKey), full.mlkemPub);
    assert.equal((await IDB.loadIdentity())!.mlkemPriv, full.mlkemPriv);
  } finally {
    setML(saved);
  }
});

test('unusable records are rebuilt; a failed store shows "Herlaad pagina"', async () => {
  const factory = new IDBFactory();
  await freshCore(factory);
  await IDB.saveIdentity({ ecdhPub: 'zz', ecdhPriv: '00', mlkemPub: null, mlkemPriv: null, nick: 'x', bundle: '' });
  await id.initIdentity();
  assert.ok(isHex(JSON.parse(id.myBundle).ecdh, 130));
  assert.equal((await IDB.loadIdentity())!.bundle, id.myBundle);

  const rec = await freshCore(factory);
  closeStore();
  setPlatform({ indexedDB: () => null });
  await openStore();
  await id.initIdentity();
  assert.deepEqual(rec.failures, [id.RELOAD_TEXT]);
  assert.equal(id.myBundle, '');
  assert.equal(id.myKP, null);
});

test('replacing the identity: question only with conversations, refusal changes nothing', async () => {
  const rec = await freshCore();
  await id.initIdentity();
  const first = id.myBundle;
  assert.equal(await id.regenIdentity(convs.length), true);
  assert.deepEqual(rec.questions, []);
  assert.notEqual(id.myBundle, first);

  const { a, ca } = await pair(rec);
  id.useIdentity(a.id);
  convs.splice(0, convs.length, ca);
  const keys = [ca.sendChainKey!, ca.recvChainKey!];
  rec.confirmAnswer = false;
  assert.equal(await id.regenIdentity(convs.length), false);
  assert.equal(rec.questions.at(-1), id.REGEN_QUESTION);
  assert.equal(convs.length, 1);
  assert.equal(id.myBundle, a.id.bundle);

  rec.confirmAnswer = true;
  assert.equal(await id.regenIdentity(convs.length), true);
  assert.equal(convs.length, 0);
  assert.ok(keys.every((k) => k.every((b) => b === 0)), 'chain keys wiped');
  assert.notEqual(id.myBundle, a.id.bundle);
  assert.equal((await IDB.loadIdentity())!.bundle, id.myBundle);
});

test('copying the address and the offline copy', async () => {
  const rec = await freshCore();
  await id.initIdentity();
  const copied: string[] = [];
  const downloads: [string, unknown, string][] = [];
  Object.assign(ui, {
    copyText: async (t: string) => { copied.push(t); throw new Error('refused'); },
    download: (n: string, d: unknown, m: string) => downloads.push([n, d, m]),
    pageSnapshot: () => '<html>snap</html>',
  });
  await id.copyMyKey();
  assert.deepEqual(copied, [id.myBundle]);
  await id.dlPage();
  assert.deepEqual(downloads, [['velocrin-lokaal.html', '<html>snap</html>', 'text/html']]);
  const t = rec.timers.at(-1)!;
  assert.equal(t.ms, 600);
  t.fn();
  assert.deepEqual(rec.toasts.at(-1), { text: id.OFFLINE_NOTICE, bg: '#0f4c3a' });
});
