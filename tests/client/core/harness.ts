// Test rig for the client core: a fresh fake IndexedDB per test, recorders
// in the ports, and "clients" (an identity plus its conversations) that can
// take turns in one process.
import { IDBFactory } from 'fake-indexeddb';
import { resetPorts, setUi, setRelay, type Conversation } from '../../../client/core-port.ts';
import { resetPlatform, setPlatform } from '../../../client/platform.ts';
import { closeStore, openStore } from '../../../client/store/store.ts';
import { resetProtect } from '../../../client/store/protect.ts';
import {
  buildIdentity, identitySnapshot, resetIdentity, useIdentity, myBundle, type IdentitySnapshot,
} from '../../../client/identity/identity.ts';
import { connect as connectTo, convs, resetConvs } from '../../../client/conversation/conversation.ts';
import { getML, setML, type MlKem } from '../../../client/crypto/primitives.ts';

export interface Recorder {
  sys: { conv: number; text: string }[];
  audits: number;
  toasts: { text: string; bg?: string }[];
  identity: unknown[];
  failures: string[];
  sent: unknown[];
  timers: { fn: () => void; ms: number }[];
  confirmAnswer: boolean;
  questions: string[];
  relayOn: boolean;
  relayAccepts: boolean;
}

// The ML-KEM implementation as loaded, put back before every test.
const originalML: MlKem | null = getML();

// Installs recorders and a fresh database; returns the recorder.
export async function freshCore(factory: IDBFactory = new IDBFactory()): Promise<Recorder> {
  resetConvs();
  resetIdentity();
  resetPorts();
  resetPlatform();
  closeStore();
  resetProtect();
  setML(originalML);
  const rec: Recorder = {
    sys: [], audits: 0, toasts: [],
    identity: [], failures: [], sent: [], timers: [],
    confirmAnswer: false, questions: [],
    relayOn: false, relayAccepts: false,
  };
  setUi({
    entryAdded(c, e) { if (e.dir === 'sys') rec.sys.push({ conv: c.id, text: e.data.text }); },
    updateAudit: () => { rec.audits++; },
    showToast: (text, bg) => rec.toasts.push({ text, bg }),
    showIdentity: (v) => rec.identity.push(v),
    showIdentityFailure: (t) => rec.failures.push(t),
    confirm: (q) => { rec.questions.push(q); return rec.confirmAnswer; },
  });
  setRelay({
    relayOn: () => rec.relayOn,
    relaySend: (_c, p) => { rec.sent.push(p); return rec.relayAccepts; },
  });
  setPlatform({
    indexedDB: () => factory,
    setTimer: (fn, ms) => { rec.timers.push({ fn, ms }); return rec.timers.length; },
  });
  await openStore();
  return rec;
}

// One side of a two-party test: its identity and its own conversations.
export interface Client {
  id: IdentitySnapshot;
  convs: Conversation[];
}

export async function makeClient(): Promise<Client> {
  resetIdentity();
  await buildIdentity();
  return { id: identitySnapshot(), convs: [] };
}

// Makes `client` current: its identity and its conversation list.
export function become(client: Client): void {
  useIdentity(client.id);
  convs.splice(0, convs.length, ...client.convs);
}

export async function connect(_rec: Recorder, me: Client, peer: Client, address?: string, name = ''): Promise<Conversation> {
  become(me);
  const c = await connectTo(address ?? peer.id.bundle, name);
  me.convs = [...convs];
  return c;
}

export async function pair(rec: Recorder): Promise<{ a: Client; b: Client; ca: Conversation; cb: Conversation }> {
  const a = await makeClient();
  const b = await makeClient();
  const ca = await connect(rec, a, b);
  const cb = await connect(rec, b, a);
  return { a, b, ca, cb };
}

export { myBundle };

// Reads a record as it lies in the database, below the sealing layer.
export function rawGet(factory: IDBFactory, store: string, key: string): Promise<Record<string, unknown> | undefined> {
  return new Promise((resolve, reject) => {
    const req = factory.open('velocrin-v5', 2);
    req.onsuccess = () => {
      const g = req.result.transaction(store, 'readonly').objectStore(store).get(key);
      g.onsuccess = () => { req.result.close(); resolve(g.result); };
      g.onerror = () => reject(g.error);
    };
    req.onerror = () => reject(req.error);
  });
}

