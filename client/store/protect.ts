// Protection at rest of the identity's private key fields.
//
// The web view writes IndexedDB (CryptoKeys included) to disk in clear, so
// the key that seals ecdhPriv and mlkemPriv must come from outside it. In the
// shell, the shell's answer to `toShell('key')` is a per-user 32-byte key
// kept by the desktop's secret service (or a 0600 file); it is imported as a
// non-extractable AES-GCM key and never kept as bytes.
//
// Without the shell (a plain browser, the offline copy) the fallback is a
// non-extractable AES-GCM CryptoKey kept in the "id" store under "kek".
// What that protects: the record never holds the private keys as readable
// text, so a dump or copy of the record's fields, or a script that can read
// the fields but not use this origin's CryptoKeys, learns nothing. What it
// does not protect: anyone who can run script in this origin can use the key
// to unseal, and anyone with the profile's files can read the key material
// beside the sealed fields, since browsers store CryptoKeys unencrypted.
//
// Sealed form: "sealed:v1:" + source ("s" shell, "l" local) + ":" + hex of
// iv (12 bytes) and ciphertext; the field name is the associated data, so a
// sealed value cannot be moved to the other field.
import { toShell } from '../shell';
import { b2h, h2b, rnd, utf8, wipe } from '../crypto/primitives';

export const PRIVATE_FIELDS = ['ecdhPriv', 'mlkemPriv'] as const;
export type PrivateField = (typeof PRIVATE_FIELDS)[number];

const PREFIX = 'sealed:v1:';
const LOCAL_KEY_ID = 'kek';

interface KeyStore {
  get(k: string): Promise<Record<string, unknown> | undefined>;
  put(rec: Record<string, unknown>): Promise<void>;
}

let shellKey: Promise<CryptoKey | null> | null = null;
let localKey: Promise<CryptoKey> | null = null;

export function isSealed(v: string): boolean {
  return v.startsWith(PREFIX);
}

function getShellKey(): Promise<CryptoKey | null> {
  if (!shellKey) {
    shellKey = (async () => {
      const asked = toShell('key');
      if (!asked) return null;
      const hex = await asked;
      const raw = typeof hex === 'string' && /^[0-9a-fA-F]{64}$/.test(hex) ? h2b(hex) : null;
      if (!raw) throw new Error('Sleutel van de opslag ongeldig.');
      try {
        return await globalThis.crypto.subtle.importKey('raw', raw as BufferSource, 'AES-GCM', false, ['encrypt', 'decrypt']);
      } finally {
        wipe(raw);
      }
    })();
    // A failed hand-over is tried again next time rather than remembered.
    shellKey.catch(() => { shellKey = null; });
  }
  return shellKey;
}

function getLocalKey(ks: KeyStore): Promise<CryptoKey> {
  if (!localKey) {
    localKey = (async () => {
      const rec = await ks.get(LOCAL_KEY_ID);
      const found = rec?.key;
      if (found instanceof CryptoKey) return found;
      const key = await globalThis.crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      await ks.put({ k: LOCAL_KEY_ID, key });
      return key;
    })();
    localKey.catch(() => { localKey = null; });
  }
  return localKey;
}

export async function sealPrivate(field: PrivateField, hex: string, ks: KeyStore): Promise<string> {
  const sk = await getShellKey();
  const key = sk ?? (await getLocalKey(ks));
  const iv = rnd(12);
  const plain = utf8(hex);
  try {
    const ct = new Uint8Array(
      await globalThis.crypto.subtle.encrypt({ name: 'AES-GCM', iv: iv as BufferSource, additionalData: utf8(field) }, key, plain as BufferSource),
    );
    return PREFIX + (sk ? 's' : 'l') + ':' + b2h(iv) + b2h(ct);
  } finally {
    wipe(plain);
  }
}

// The hex text again, or null when it cannot be opened (sealed under another
// key, or damaged). A key source that fails (the shell's secret storage not
// answering) is an error instead, so the caller does not take a readable
// identity for a broken one and replace it.
export async function openPrivate(field: PrivateField, sealed: string, ks: KeyStore): Promise<string | null> {
  const src = sealed.slice(PREFIX.length, PREFIX.length + 1);
  const key = src === 's' ? await getShellKey() : src === 'l' ? await getLocalKey(ks) : null;
  const body = h2b(sealed.slice(PREFIX.length + 2));
  if (!key || !body || body.length < 12 + 16) return null;
  try {
    const pt = new Uint8Array(
      await globalThis.crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: body.subarray(0, 12) as BufferSource, additionalData: utf8(field) },
        key,
        body.subarray(12) as BufferSource,
      ),
    );
    const text = new TextDecoder().decode(pt);
    wipe(pt);
    return text;
  } catch {
    return null;
  }
}

// Forget the cached keys (a restart, or another shell key, in tests).
export function resetProtect(): void {
  shellKey = null;
  localKey = null;
}
