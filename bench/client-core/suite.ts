// The measurements of the client core, run the same way in Node and in a
// browser engine: chain steps per second, one packet over a 10,000-number
// gap, and a file payload of 1 MB and 10 MiB from encPayload to the
// receiver's timeline entry, against raw WebCrypto AES-GCM of the same bytes.
import { setPlatform } from '../../client/platform';
import { openStore } from '../../client/store/store';
import { buildIdentity, identitySnapshot, useIdentity, resetIdentity } from '../../client/identity/identity';
import { connect, convs } from '../../client/conversation/conversation';
import { setRelay, type Conversation, type Packet } from '../../client/core-port';
import { decryptPacket, encPayload, ratchet } from '../../client/ratchet/ratchet';

const ms = (t0: number) => performance.now() - t0;
const fmt = (n: number) => n.toFixed(1);

async function setup(factory: IDBFactory) {
  setPlatform({ indexedDB: () => factory });
  await openStore();
  let last: Packet | null = null;
  setRelay({ relaySend: (_c, p) => { last = p; return false; } });
  const ids: ReturnType<typeof identitySnapshot>[] = [];
  for (let i = 0; i < 2; i++) { resetIdentity(); await buildIdentity(); ids.push(identitySnapshot()); }
  const conn = async (me: number, peer: number): Promise<Conversation> => {
    useIdentity(ids[me]);
    const c = await connect(ids[peer].bundle, '');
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

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export async function runCoreBench(factory: IDBFactory, log: (line: string) => void): Promise<void> {
  const { ids, ca, cb, lastPacket } = await setup(factory);

  const steps = 5000;
  let ck: Uint8Array = crypto.getRandomValues(new Uint8Array(32));
  let t0 = performance.now();
  for (let i = 0; i < steps; i++) ck = (await ratchet(ck)).nextCK;
  const stepMs = ms(t0);
  log(`chain steps: ${fmt(steps / (stepMs / 1000))} /s (${fmt((stepMs * 1000) / steps)} µs each)`);

  // The sender's chain moves 10,000 numbers on without sending.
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
  log(`one packet over a 10,000-number gap: ${fmt(ms(t0))} ms`);

  const enc = new TextEncoder();
  for (const [label, size] of [['1 MB', 1_000_000], ['10 MiB', 10 * 1024 * 1024]] as const) {
    const full = new Uint8Array(size);
    for (let i = 0; i < size; i += 65536) crypto.getRandomValues(full.subarray(i, Math.min(size, i + 65536)));
    const file = { name: 'b.bin', mime: 'application/octet-stream', size, data: base64(full) };
    const json = enc.encode(JSON.stringify(file));
    const raw = await rawAes(json);
    useIdentity(ids[0]);
    t0 = performance.now();
    await encPayload(ca, file, 'file');
    const e = ms(t0);
    useIdentity(ids[1]);
    t0 = performance.now();
    await decryptPacket(cb, lastPacket());
    const d = ms(t0);
    log(`${label} file (${json.length} bytes of JSON): encrypt ${fmt(e)} ms + decrypt ${fmt(d)} ms = ${fmt(e + d)} ms; ` +
      `raw AES-GCM of the same bytes ${fmt(raw)} ms; ratio ${fmt((e + d) / raw)}x`);
  }
}
