// Client core in Node: chain steps per second, one packet that steps over a
// 10,000-number gap, and a file payload of 1 MB and 10 MiB from encPayload to
// the receiver's timeline entry, each against raw WebCrypto AES-GCM of the
// same bytes. Run: node --import tsx bench/client-core/core.bench.ts
import { IDBFactory } from 'fake-indexeddb';
import { setPlatform } from '../../client/platform.ts';
import { openStore } from '../../client/store/store.ts';
import { buildIdentity, identitySnapshot, useIdentity, resetIdentity } from '../../client/identity/identity.ts';
import { doConnect, convs } from '../../client/conversation/conversation.ts';
import { setRelay, setUi, type Conversation, type Packet } from '../../client/port.ts';
import { decryptPacket, encPayload, ratchet } from '../../client/ratchet/ratchet.ts';

const ms = (t0: number) => performance.now() - t0;
const fmt = (n: number) => n.toFixed(1);

async function setup() {
  setPlatform({ indexedDB: () => new IDBFactory() });
  await openStore();
  let last: Packet | null = null;
  setRelay({ relaySend: (_c, p) => { last = p; return false; } });
  let address = '';
  setUi({ connectInput: () => ({ address, name: '' }) });
  const ids: ReturnType<typeof identitySnapshot>[] = [];
  for (let i = 0; i < 2; i++) { resetIdentity(); await buildIdentity(); ids.push(identitySnapshot()); }
  const conn = async (me: number, peer: number): Promise<Conversation> => {
    useIdentity(ids[me]);
    address = ids[peer].bundle;
    const c = (await doConnect())!;
    convs.length = 0;
    return c;
  };
  const ca = await conn(0, 1);
  const cb = await conn(1, 0);
  return { ids, ca, cb, lastPacket: () => last! };
}

async function rawAes(bytes: Uint8Array<ArrayBuffer>): Promise<number> {
  const key = await crypto.subtle.importKey('raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, ['encrypt', 'decrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const t0 = performance.now();
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes);
  await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, ct);
  return ms(t0);
}

async function main() {
  const { ids, ca, cb, lastPacket } = await setup();

  const steps = 5000;
  let ck: Uint8Array = crypto.getRandomValues(new Uint8Array(32));
  let t0 = performance.now();
  for (let i = 0; i < steps; i++) ck = (await ratchet(ck)).nextCK;
  const stepMs = ms(t0);
  console.log(`chain steps: ${fmt(steps / (stepMs / 1000))} /s (${fmt((stepMs * 1000) / steps)} µs each)`);

  // Gap: the sender's chain moves 10,000 numbers on without sending.
  useIdentity(ids[0]);
  for (let i = 0; i < 10000; i++) {
    const r = await ratchet(ca.sendChainKey!);
    r.msgKey.fill(0);
    ca.sendChainKey = r.nextCK;
  }
  ca.sendSeq = 10000;
  await encPayload(ca, 'na het gat', 'text');
  useIdentity(ids[1]);
  t0 = performance.now();
  await decryptPacket(cb, lastPacket());
  console.log(`one packet over a 10,000-number gap: ${fmt(ms(t0))} ms`);

  for (const [label, size] of [['1 MB', 1_000_000], ['10 MiB', 10 * 1024 * 1024]] as const) {
    const bytes = crypto.getRandomValues(new Uint8Array(size).subarray(0, Math.min(size, 65536)));
    const full = new Uint8Array(size);
    for (let i = 0; i < size; i += bytes.length) full.set(bytes.subarray(0, Math.min(bytes.length, size - i)), i);
    const data = Buffer.from(full).toString('base64');
    const file = { name: 'b.bin', mime: 'application/octet-stream', size, data };
    const plainLen = Buffer.byteLength(JSON.stringify(file));
    const raw = await rawAes(new Uint8Array(Buffer.from(JSON.stringify(file))));
    useIdentity(ids[0]);
    t0 = performance.now();
    await encPayload(ca, file, 'file');
    const enc = ms(t0);
    useIdentity(ids[1]);
    t0 = performance.now();
    await decryptPacket(cb, lastPacket());
    const dec = ms(t0);
    console.log(`${label} file (${plainLen} bytes of JSON): encrypt ${fmt(enc)} ms + decrypt ${fmt(dec)} ms = ${fmt(enc + dec)} ms; raw AES-GCM of the same bytes ${fmt(raw)} ms; ratio ${fmt((enc + dec) / raw)}x`);
  }
}

await main();
