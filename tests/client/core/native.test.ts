// The client's primitives against the shell's native commands, through the
// real command table: both sides must agree letter for letter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { BUILD_DIR } from '../../support/paths.ts';
import { freshCore, pair, become } from './harness.ts';
import { aesEnc, b2h, ecdhImportPub, ecdhShared, h2b, hkdf, pad32, sha256, safetyNums, utf8, LABEL } from '../../../client/crypto/primitives.ts';
import { adText, decryptPacket, encPayload, ratchet } from '../../../client/ratchet/ratchet.ts';
import type { Packet } from '../../../client/core-port.ts';

const DISPATCH = join(BUILD_DIR, 'tests', 'native', 'client-core', 'velocrin-dispatch');

function native() {
  const child = spawn(DISPATCH, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! })[Symbol.asyncIterator]();
  return {
    async call(name: string, args: object): Promise<{ ok: boolean; value: any }> {
      child.stdin!.write(JSON.stringify({ name, args }) + '\n');
      const { value } = await lines.next();
      return JSON.parse(String(value));
    },
    close: () => child.stdin!.end(),
  };
}

test('client and native commands agree', { skip: existsSync(DISPATCH) ? false : 'native build missing' }, async () => {
  const n = native();
  try {
    const rec = await freshCore();
    const { a, b, ca, cb } = await pair(rec);

    // derive_master_key of the ECDH secret is the client's master secret.
    const shared = await ecdhShared(a.id.kp!.privateKey, await ecdhImportPub(h2b(JSON.parse(b.id.bundle).ecdh)!));
    const master = await hkdf(shared, LABEL.master);
    const r = await n.call('derive_master_key', { ecdhHex: b2h(shared), kemHex: '' });
    assert.deepEqual(r, { ok: true, value: b2h(master) });
    assert.deepEqual(await safetyNums(master), ca.safetyNums);

    for (const label of Object.values(LABEL)) {
      const out = await n.call('hkdf_derive', { ikmHex: b2h(master), info: label, length: 32 });
      assert.equal(out.value, b2h(await hkdf(master, label)), label);
    }
    assert.equal((await n.call('sha256_hash', { dataHex: b2h(master) })).value, b2h(await sha256(master)));

    // A packet sealed by aes_encrypt under the chain's message key, with the
    // same seq and type, opens in the receiving client.
    for (const [seq, text] of [[0, 'via de shell'], [1, 'é€ nog één']] as const) {
      const { msgKey, nextCK } = await ratchet(ca.sendChainKey!.slice());
      ca.sendChainKey = nextCK;
      ca.sendSeq++;
      const padded = new TextDecoder().decode(pad32(utf8(text)));
      const enc = await n.call('aes_encrypt', { keyHex: b2h(msgKey), plaintext: padded, seq, msgType: 'text' });
      assert.equal(enc.ok, true, JSON.stringify(enc));
      const pkt: Packet = { v: 'velocrin-v2', type: 'text', seq, iv: enc.value.nonce, ct: enc.value.ciphertext };
      become(b);
      assert.equal(await decryptPacket(cb, pkt), 'shown');
      assert.equal((cb.msgs.at(-1)!.data as { text: string }).text, text);
    }

    // And the other way: aes_decrypt opens what aesEnc sealed, and refuses it
    // under other associated data.
    const key = crypto.getRandomValues(new Uint8Array(32));
    const { iv, ct } = await aesEnc(key.slice(), pad32(utf8('terug')), adText(4, 'file'));
    const dec = await n.call('aes_decrypt', { keyHex: b2h(key), nonce: b2h(iv), ciphertext: b2h(ct), seq: 4, msgType: 'file' });
    assert.deepEqual(dec, { ok: true, value: new TextDecoder().decode(pad32(utf8('terug'))) });
    const wrong = await n.call('aes_decrypt', { keyHex: b2h(key), nonce: b2h(iv), ciphertext: b2h(ct), seq: 4, msgType: 'text' });
    assert.equal(wrong.ok, false);

    // A client packet opens with aes_decrypt under the receiver's message key.
    become(a);
    await encPayload(ca, 'naar de shell', 'text');
    const p = rec.sent.at(-1) as Packet;
    const { msgKey } = await ratchet(cb.recvChainKey!.slice());
    const opened = await n.call('aes_decrypt', { keyHex: b2h(msgKey), nonce: p.iv, ciphertext: p.ct, seq: p.seq, msgType: p.type });
    assert.deepEqual(opened, { ok: true, value: new TextDecoder().decode(pad32(utf8('naar de shell'))) });
  } finally {
    n.close();
  }
});
