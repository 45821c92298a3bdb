import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDBFactory } from 'fake-indexeddb';
import { freshCore, rawGet } from './harness.ts';
import {
  IDB, NDB, closeStore, openStore, storeState, STORE_UNAVAILABLE, DB_NAME, type IdentityFields,
} from '../../../client/store/store.ts';
import { setPlatform } from '../../../client/platform.ts';

const fields: IdentityFields = {
  ecdhPub: '04' + 'ab'.repeat(64), ecdhPriv: 'cd'.repeat(70), mlkemPub: null, mlkemPriv: null,
  nick: 'Stil_Vos10', bundle: '{"ecdh":"04"}',
};

test('operations issued while opening wait and run in issue order', async () => {
  const factory = new IDBFactory();
  await freshCore(factory);
  closeStore();
  assert.equal(storeState(), 'opening');
  const order: string[] = [];
  const ops = [
    NDB.add('r:1:aaaaaaaa').then(() => order.push('add')),
    NDB.has('r:1:aaaaaaaa').then((v) => order.push('has=' + v)),
    IDB.loadIdentity().then((v) => order.push('load=' + (v === null))),
    IDB.saveIdentity(fields).then(() => order.push('save')),
    IDB.loadIdentity().then((v) => order.push('load=' + (v?.nick ?? null))),
  ];
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(order, [], 'nothing runs before the database is open');
  await openStore();
  await Promise.all(ops);
  assert.deepEqual(order, ['add', 'has=true', 'load=true', 'save', 'load=Stil_Vos10']);
});

test('records survive a restart; adding a nonce twice replaces its time', async () => {
  const factory = new IDBFactory();
  await freshCore(factory);
  let clock = 1000;
  setPlatform({ clock: () => clock });
  await IDB.saveIdentity(fields);
  await NDB.add('r:0:01234567');
  clock = 2000;
  await NDB.add('r:0:01234567');
  assert.equal((await rawGet(factory, 'n', 'r:0:01234567'))?.ts, 2000);
  closeStore();
  await openStore();
  assert.equal(await NDB.has('r:0:01234567'), true);
  assert.equal(await NDB.has('r:0:76543210'), false);
  const back = await IDB.loadIdentity();
  assert.equal(back?.ecdhPriv, fields.ecdhPriv);
  assert.equal(back?.bundle, fields.bundle);
});

test('empty store: load gives null, clear succeeds, and clear leaves nonces', async () => {
  await freshCore();
  assert.equal(await IDB.loadIdentity(), null);
  await IDB.clearIdentity();
  await NDB.add('s:3:00000000');
  await IDB.saveIdentity(fields);
  await IDB.clearIdentity();
  assert.equal(await IDB.loadIdentity(), null);
  assert.equal(await NDB.has('s:3:00000000'), true);
});

test('a database of schema 1 with a nonce store gains the identity store and keeps its nonces', async () => {
  const factory = new IDBFactory();
  await new Promise<void>((resolve) => {
    const req = factory.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore('n', { keyPath: 'id' }).put({ id: 'r:9:deadbeef', ts: 1 });
    req.onsuccess = () => { req.result.close(); resolve(); };
  });
  await freshCore(factory);
  assert.equal(await NDB.has('r:9:deadbeef'), true);
  await IDB.saveIdentity(fields);
  assert.equal((await IDB.loadIdentity())?.nick, 'Stil_Vos10');
});

test('a database that cannot open fails every operation at once, queued or later', async () => {
  await freshCore();
  closeStore();
  const queued = [NDB.has('r:0:00000000'), IDB.saveIdentity(fields), IDB.loadIdentity()];
  setPlatform({ indexedDB: () => { throw new Error('no storage'); } });
  await openStore();
  assert.equal(storeState(), 'failed');
  for (const p of queued) await assert.rejects(p, { message: STORE_UNAVAILABLE });
  await assert.rejects(NDB.add('r:0:00000000'), { message: STORE_UNAVAILABLE });
  await assert.rejects(IDB.clearIdentity(), { message: STORE_UNAVAILABLE });
});


test('an open blocked by an older connection fails, and stays failed when that connection goes', async () => {
  const factory = new IDBFactory();
  const old = await new Promise<IDBDatabase>((resolve) => {
    const req = factory.open(DB_NAME, 1);
    req.onsuccess = () => resolve(req.result);
  });
  await freshCore(factory);
  assert.equal(storeState(), 'failed');
  old.close();
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(storeState(), 'failed');
  await assert.rejects(NDB.has('r:0:00000000'), { message: STORE_UNAVAILABLE });
});
