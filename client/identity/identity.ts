// The one identity of this installation: ECDH P-256 key pair, optional
// ML-KEM-768 key pair, nickname and avatar parameters from the digest of the
// public key, and the contact address (KeyBundle) handed to peers.
//
// The state below is empty until initIdentity has restored or built it. The
// nickname, avatar and "ecdh" member never change for the life of an
// identity; "mlkem" is added once when ML-KEM becomes usable.
import {
  b2h, h2b, sha256, ecdhGenerate, ecdhRawPub, ecdhPkcs8, ecdhImportPub, ecdhImportPriv,
  kemKeygen, mlOK, wipe, KEM_PUB_LEN, KEM_SEC_LEN,
} from '../crypto/primitives';
import { IDB, type IdentityFields, type IdentityRecord } from '../store/store';
import { ui, type IdentityView } from '../core-port';
import { platform } from '../platform';
import { emitCoreEvent } from '../events';
import type { KemKeyPair } from '../base/records';

export const NADJ = [
  'Stil', 'Snel', 'Slim', 'Wild', 'Koud', 'Vrij', 'Nacht', 'Diep', 'Scherp', 'Nevel',
  'Vlug', 'Zwart', 'Goud', 'Stout', 'Zeker', 'Fel', 'Grijs', 'Hoog', 'Fijn', 'Raak',
  'Koel', 'Helder', 'Ijzer', 'Sterk', 'Vast', 'Blauw', 'Rood', 'Flink', 'Handig', 'Rustig',
];
export const NNOUN = [
  'Vos', 'Kat', 'Wolf', 'Ster', 'Rots', 'Golf', 'Pijl', 'Haai', 'Lynx', 'Uil',
  'Kraai', 'Maan', 'Kever', 'Tijger', 'Adelaar', 'Cobra', 'Arend', 'Zeehond', 'Ibis', 'Zalm',
  'Beer', 'Das', 'Raaf', 'Eland', 'Slang', 'Haas', 'Aap', 'Krab', 'Mug', 'Gier',
];
export const NSYM = ['_', '-', '.', '!', '@', '~', '#', '+'];
export const NPFX = ['x', 'z', 'k', 'q', 'v', 'h', 'j', 'm', 'r', ''];

export const RELOAD_TEXT = 'Herlaad pagina';
export const RESTORED_TIP = 'Identiteit geladen uit lokale opslag';
export const REGEN_QUESTION = 'Nieuwe identiteit aanmaken? Alle gesprekken worden beëindigd.';
export const OFFLINE_NAME = 'velocrin-lokaal.html';
export const OFFLINE_NOTICE = '🔒 Lokale kluis opgeslagen — open velocrin-lokaal.html in elke browser, volledig offline.';
export const LATE_KEM_MS = 2500;

export let myKP: CryptoKeyPair | null = null;
export let myMLK: KemKeyPair | null = null;
export let myIdentityHash: Uint8Array | null = null;
export let myNick = '';
export let myFractalParams: unknown = null;
export let myBundle = '';
let myPubRaw: Uint8Array | null = null;
let restored = false;

export function myPublicRaw(): Uint8Array | null {
  return myPubRaw;
}

export function nickFromHash(h: Uint8Array): string {
  const form = h[16] % 5;
  const adj = NADJ[(h[17] * 256 + h[18]) % 30];
  const noun = NNOUN[(h[19] * 256 + h[20]) % 30];
  const sym = NSYM[h[21] % 8];
  const num = String(((h[22] * 256 + h[23]) % 900) + 100);
  const num2 = num.slice(0, 2);
  const pfx = NPFX[h[24] % 10];
  const adj2 = NADJ[(h[25] * 256 + h[26]) % 30];
  const parts = [
    [adj, sym, noun, num2],
    [pfx, noun, adj.slice(0, 3), num2],
    [noun, sym, adj2],
    [pfx, noun, num2],
    [adj.slice(0, 4), noun, num2],
  ][form];
  return parts.join('').slice(0, 15);
}

// Sets "mlkem" in a bundle text: replaced where it stands, else appended.
export function bundleWithKem(bundle: string, kemPubHex: string, fallback: Record<string, string>): string {
  let obj: Record<string, unknown>;
  try {
    const parsed = JSON.parse(bundle);
    obj = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : { ...fallback };
  } catch {
    obj = { ...fallback };
  }
  obj.mlkem = kemPubHex;
  return JSON.stringify(obj);
}

function setIdentity(kp: CryptoKeyPair, pubRaw: Uint8Array, hash: Uint8Array): void {
  myKP = kp;
  myPubRaw = pubRaw;
  myIdentityHash = hash;
  myNick = nickFromHash(hash);
  myFractalParams = ui.fractalParams(hash);
}

function clearIdentityState(): void {
  if (myMLK) wipe(myMLK.secretKey);
  myKP = null;
  myMLK = null;
  myPubRaw = null;
  myIdentityHash = null;
  myNick = '';
  myFractalParams = null;
  myBundle = '';
  restored = false;
}

export async function buildIdentity(): Promise<void> {
  const kp = await ecdhGenerate();
  const pubRaw = await ecdhRawPub(kp.publicKey);
  const pkcs8 = await ecdhPkcs8(kp.privateKey);
  setIdentity(kp, pubRaw, await sha256(pubRaw));
  const bundle: Record<string, string> = { ecdh: b2h(pubRaw), nick: myNick };
  myMLK = kemKeygen();
  if (myMLK) bundle.mlkem = b2h(myMLK.publicKey);
  myBundle = JSON.stringify(bundle);
  restored = false;
  const privHex = b2h(pkcs8);
  wipe(pkcs8);
  await IDB.saveIdentity({
    ecdhPub: b2h(pubRaw),
    ecdhPriv: privHex,
    mlkemPub: myMLK ? b2h(myMLK.publicKey) : null,
    mlkemPriv: myMLK ? b2h(myMLK.secretKey) : null,
    nick: myNick,
    bundle: myBundle,
  });
}

// True when the stored identity is in use. A store that cannot be read is an
// error (the caller must not replace an identity it could not see); a record
// that cannot be used is false, and the caller builds a new one.
export async function restoreIdentity(): Promise<boolean> {
  const rec = await IDB.loadIdentity();
  if (!rec) return false;
  try {
    return await useRecord(rec);
  } catch {
    clearIdentityState();
    return false;
  }
}

async function useRecord(rec: IdentityRecord): Promise<boolean> {
  const pubRaw = typeof rec.ecdhPub === 'string' ? h2b(rec.ecdhPub) : null;
  const pkcs8 = typeof rec.ecdhPriv === 'string' ? h2b(rec.ecdhPriv) : null;
  if (!pubRaw || !pkcs8) return false;
  let kp: CryptoKeyPair;
  try {
    kp = { publicKey: await ecdhImportPub(pubRaw), privateKey: await ecdhImportPriv(pkcs8) };
  } finally {
    wipe(pkcs8);
  }
  setIdentity(kp, pubRaw, await sha256(pubRaw));
  myBundle = typeof rec.bundle === 'string' && rec.bundle ? rec.bundle : JSON.stringify({ ecdh: rec.ecdhPub, nick: myNick });
  myMLK = null;
  if (rec.mlkemPub && rec.mlkemPriv && mlOK()) {
    myMLK = storedKem(rec);
    if (!myMLK) return false;
  }
  restored = true;
  if (!myMLK && mlOK()) await addKem(rec).catch(() => { myMLK = null; });
  return true;
}

// The record's own ML-KEM key pair, when it holds a usable one.
function storedKem(rec: IdentityFields): KemKeyPair | null {
  const pk = rec.mlkemPub ? h2b(rec.mlkemPub) : null;
  const sk = rec.mlkemPriv ? h2b(rec.mlkemPriv) : null;
  return pk && sk && pk.length === KEM_PUB_LEN && sk.length === KEM_SEC_LEN ? { publicKey: pk, secretKey: sk } : null;
}

// Gives the identity its ML-KEM key pair and stores the record again with
// every other field as it was.
async function addKem(base: IdentityFields | null): Promise<void> {
  const kp = kemKeygen();
  if (!kp) throw new Error('ML-KEM niet beschikbaar');
  const bundle = bundleWithKem(myBundle, b2h(kp.publicKey), { ecdh: b2h(myPubRaw!), nick: myNick });
  if (base) {
    await IDB.saveIdentity({
      ecdhPub: base.ecdhPub, ecdhPriv: base.ecdhPriv, nick: base.nick,
      mlkemPub: b2h(kp.publicKey), mlkemPriv: b2h(kp.secretKey), bundle,
    });
  }
  myMLK = kp;
  myBundle = bundle;
}

function view(): IdentityView {
  return {
    nick: myNick, bundle: myBundle, pq: !!myMLK, restored,
    identityHash: myIdentityHash!, fractalParams: myFractalParams,
  };
}

function showIdentity(): void {
  ui.showIdentity(view());
}

export async function initIdentity(): Promise<void> {
  try {
    if (!(await restoreIdentity())) await buildIdentity();
    showIdentity();
  } catch {
    clearIdentityState();
    ui.showIdentityFailure(RELOAD_TEXT);
    return;
  }
  if (!myMLK) platform.setTimer(() => void lateKem(), LATE_KEM_MS);
}

async function lateKem(): Promise<void> {
  if (myMLK || !mlOK() || !myKP) return;
  const kp = myKP;
  try {
    const rec = await IDB.loadIdentity().catch(() => null);
    if (myKP !== kp || myMLK) return; // replaced or extended meanwhile
    const own = rec && rec.ecdhPub === b2h(myPubRaw!) ? rec : null;
    // A pair restored while ML-KEM was missing is still the one the address
    // hands out (peers may hold it): take it up rather than replace it, which
    // would leave their KEM steps to a key we no longer have.
    const kept = own ? storedKem(own) : null;
    if (kept) {
      const bundle = bundleWithKem(myBundle, own!.mlkemPub!, { ecdh: b2h(myPubRaw!), nick: myNick });
      if (bundle !== own!.bundle) await IDB.saveIdentity({ ...own!, bundle });
      myMLK = kept;
      myBundle = bundle;
    } else {
      await addKem(own);
    }
    showIdentity();
  } catch {
    // ML-KEM stays absent; the client works with ECDH alone.
  }
}

export async function copyMyKey(): Promise<void> {
  try {
    await ui.copyText(myBundle);
  } catch {
    // A refused clipboard write is not the user's problem to read about.
  }
}

// Asks first when conversations are open; they end with the old identity.
export async function regenIdentity(openConversations: number): Promise<boolean> {
  if (openConversations > 0 && !(await ui.confirm(REGEN_QUESTION))) return false;
  emitCoreEvent('identityReplaced');
  // The build below replaces the record anyway; a failed delete only matters
  // if the build fails too, and that is reported there.
  await IDB.clearIdentity().catch(() => {});
  clearIdentityState();
  ui.renderList();
  ui.showWelcome();
  try {
    await buildIdentity();
    showIdentity();
  } catch {
    clearIdentityState();
    ui.showIdentityFailure(RELOAD_TEXT);
  }
  return true;
}

export async function dlPage(): Promise<void> {
  ui.download(OFFLINE_NAME, await ui.pageSnapshot(), 'text/html');
  platform.setTimer(() => ui.showToast(OFFLINE_NOTICE, '#0f4c3a'), 600);
}

// Tests: forget the identity state (a restart).
export function resetIdentity(): void {
  useIdentity({ kp: null, mlk: null, hash: null, nick: '', fractal: null, bundle: '', pub: null, restored: false });
}

// The whole identity state as one value, and putting one back; lets tests
// run two clients in one process, one at a time.
export interface IdentitySnapshot {
  kp: CryptoKeyPair | null;
  mlk: KemKeyPair | null;
  hash: Uint8Array | null;
  nick: string;
  fractal: unknown;
  bundle: string;
  pub: Uint8Array | null;
  restored: boolean;
}

export function identitySnapshot(): IdentitySnapshot {
  return { kp: myKP, mlk: myMLK, hash: myIdentityHash, nick: myNick, fractal: myFractalParams, bundle: myBundle, pub: myPubRaw, restored };
}

export function useIdentity(s: IdentitySnapshot): void {
  myKP = s.kp;
  myMLK = s.mlk;
  myIdentityHash = s.hash;
  myNick = s.nick;
  myFractalParams = s.fractal;
  myBundle = s.bundle;
  myPubRaw = s.pub;
  restored = s.restored;
}
