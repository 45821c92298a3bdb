// The local database: the identity record and the nonce log, the only data
// of the messenger that survives a restart.
//
// Database "velocrin-v5", schema version 2, stores "n" (key path id) and
// "id" (key path k). It is opened once; operations issued while it opens
// wait in order and run when it is open, or all fail at once when opening
// failed. Nothing retries, nothing deletes a nonce record.
//
// The private fields of the identity are sealed by ./protect before they are
// written and opened after they are read, so callers see plain hex both ways.
import { serialQueue } from '../base/serial';
import { platform } from '../platform';
import { openPrivate, sealPrivate, isSealed, PRIVATE_FIELDS } from './protect';

export const DB_NAME = 'velocrin-v5';
export const DB_VERSION = 2;
export const STORE_UNAVAILABLE = 'Lokale opslag niet beschikbaar.';
export const STORE_FAILED = 'Lokale opslag: lezen of schrijven mislukt.';

export interface NonceRecord {
  id: string;
  ts: number;
}

export interface IdentityFields {
  ecdhPub: string;
  ecdhPriv: string;
  mlkemPub: string | null;
  mlkemPriv: string | null;
  nick: string;
  bundle: string;
}

export interface IdentityRecord extends IdentityFields {
  k: 'main';
}

type State = 'opening' | 'open' | 'failed';

let state: State = 'opening';
let db: IDBDatabase | null = null;
let queue: { run: () => void; fail: (e: Error) => void }[] = [];
let opened: Promise<void> | null = null;

// Starts opening the database; later calls return the same promise, which
// settles when the store is open or has failed (never rejects).
export function openStore(): Promise<void> {
  if (opened) return opened;
  opened = new Promise<void>((resolve) => {
    let settled = false;
    const finish = (ok: IDBDatabase | null) => {
      // A blocked open counts as failed, and failed is final: if the other
      // connection lets go later, the late success is closed, not taken.
      if (settled) {
        ok?.close();
        return;
      }
      settled = true;
      db = ok;
      state = ok ? 'open' : 'failed';
      const waiting = queue;
      queue = [];
      for (const q of waiting) ok ? q.run() : q.fail(new Error(STORE_UNAVAILABLE));
      resolve();
    };
    let factory: IDBFactory | null;
    try {
      factory = platform.indexedDB();
    } catch {
      factory = null;
    }
    if (!factory) return finish(null);
    let req: IDBOpenDBRequest;
    try {
      req = factory.open(DB_NAME, DB_VERSION);
    } catch {
      return finish(null);
    }
    req.onupgradeneeded = () => {
      const d = req.result;
      if (!d.objectStoreNames.contains('n')) d.createObjectStore('n', { keyPath: 'id' });
      if (!d.objectStoreNames.contains('id')) d.createObjectStore('id', { keyPath: 'k' });
    };
    req.onsuccess = () => finish(req.result);
    req.onerror = () => finish(null);
    req.onblocked = () => finish(null);
  });
  return opened;
}

export function storeState(): State {
  return state;
}

// Forget the connection so the next openStore opens afresh (a restart in tests).
export function closeStore(): void {
  db?.close();
  db = null;
  state = 'opening';
  opened = null;
  const waiting = queue;
  queue = [];
  inOrder = serialQueue<'store'>();
  for (const q of waiting) q.fail(new Error(STORE_UNAVAILABLE));
}

function whenOpen<T>(op: (d: IDBDatabase) => Promise<T>): Promise<T> {
  if (state === 'open' && db) return op(db);
  if (state === 'failed') return Promise.reject(new Error(STORE_UNAVAILABLE));
  return new Promise<T>((resolve, reject) => {
    queue.push({ run: () => op(db!).then(resolve, reject), fail: reject });
  });
}

// Operations run one after another in issue order, so each completes before
// the next starts, across both stores and across the awaits inside one
// (sealing a key before writing it).
let inOrder = serialQueue<'store'>();

function op<T>(fn: () => Promise<T>): Promise<T> {
  return whenOpen(() => inOrder('store', fn));
}

// One transaction on one store of the open database; resolves with the
// request's result once the transaction has committed (writes) or the request
// has succeeded (reads).
function tx<T>(name: 'n' | 'id', mode: IDBTransactionMode, make: (s: IDBObjectStore) => IDBRequest): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (!db) return reject(new Error(STORE_UNAVAILABLE));
    let t: IDBTransaction;
    let req: IDBRequest;
    try {
      t = db.transaction(name, mode);
      req = make(t.objectStore(name));
    } catch {
      return reject(new Error(STORE_FAILED));
    }
    const fail = () => reject(new Error(STORE_FAILED));
    t.onabort = fail;
    t.onerror = fail;
    if (mode === 'readonly') req.onsuccess = () => resolve(req.result as T);
    else t.oncomplete = () => resolve(req.result as T);
  });
}

export function hasNonce(id: string): Promise<boolean> {
  return op(async () => (await tx<number>('n', 'readonly', (s) => s.count(id))) > 0);
}

export function addNonce(id: string): Promise<void> {
  return op(async () => {
    const rec: NonceRecord = { id, ts: platform.clock() };
    await tx('n', 'readwrite', (s) => s.put(rec));
  });
}

export function saveIdentity(fields: IdentityFields): Promise<void> {
  return op(() => writeIdentity(fields));
}

async function writeIdentity(fields: IdentityFields): Promise<void> {
  const rec: Record<string, unknown> = { ...fields, k: 'main' };
  for (const f of PRIVATE_FIELDS) {
    const v = fields[f];
    if (typeof v === 'string' && v && !isSealed(v)) rec[f] = await sealPrivate(f, v, keyStoreOps);
  }
  await tx('id', 'readwrite', (s) => s.put(rec));
}

// The record under "main", or null. Sealed private fields come back as hex;
// a field that cannot be opened comes back null, which makes the identity
// unusable and has it rebuilt. A record still holding plain hex is written
// again sealed.
export function loadIdentity(): Promise<IdentityRecord | null> {
  return op(async () => {
    const rec = await tx<Record<string, unknown> | undefined>('id', 'readonly', (s) => s.get('main'));
    if (!rec) return null;
    const out = { ...rec } as Record<string, unknown>;
    let plain = false;
    for (const f of PRIVATE_FIELDS) {
      const v = rec[f];
      if (typeof v !== 'string' || !v) continue;
      if (isSealed(v)) out[f] = await openPrivate(f, v, keyStoreOps);
      else plain = true;
    }
    if (plain && typeof out.ecdhPub === 'string' && typeof out.ecdhPriv === 'string') {
      const { k: _k, ...fields } = out;
      await writeIdentity(fields as unknown as IdentityFields).catch(() => {});
    }
    return out as unknown as IdentityRecord;
  });
}

export function clearIdentity(): Promise<void> {
  return op(async () => {
    await tx('id', 'readwrite', (s) => s.delete('main'));
  });
}

// Raw access to the "id" store for the fallback key of ./protect, which
// lives beside the record it protects; used only inside an operation.
const keyStoreOps = {
  get: (k: string) => tx<Record<string, unknown> | undefined>('id', 'readonly', (s) => s.get(k)),
  put: (rec: Record<string, unknown>) => tx<void>('id', 'readwrite', (s) => s.put(rec)).then(() => {}),
};
export type KeyStoreOps = typeof keyStoreOps;

export const IDB = { hasNonce, addNonce, saveIdentity, loadIdentity, clearIdentity };
export const NDB = { has: hasNonce, add: addNonce };
