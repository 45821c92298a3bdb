// A peer written from the protocol alone, none of the client's ratchet code:
// the handshake's chains and role, the chain step, the packet, the KEM step
// every 8th packet, rising order with gaps stepped over, the nonce log. What
// the protocol leaves open is settled the plainest way: a "kemCt" opens with
// the ratchet key pair of its own latest KEM step when that key fits (FIPS
// 203's implicit rejection tells), else with the identity key, and the
// ratchet key is given up once used. It knows nothing of a peer that starts
// again: whatever lies below its expected number it ignores.
import { shake256 } from '@noble/hashes/sha3.js';
import {
  LABEL, aesDec, aesEnc, b2h, ecdhImportPub, ecdhShared, getML, h2b, hkdf, pad32, unpad32, utf8,
} from '../../../client/crypto/primitives.ts';
import type { Client } from './harness.ts';
import type { KemKeyPair, Packet } from '../../../client/base/records.ts';

export interface SpecPeer {
  seal(text: string): Promise<Packet>;
  // 'shown' or 'skipped'; throws when the packet fails.
  open(p: Packet): Promise<'shown' | 'skipped'>;
  texts: string[];
  sendSeq: () => number;
  recvSeq: () => number;
}

const join = (a: Uint8Array, b: Uint8Array) => {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
};

async function step(ck: Uint8Array, k: Uint8Array | null): Promise<{ next: Uint8Array; msg: Uint8Array }> {
  return {
    next: await hkdf(k ? join(ck, k) : ck, k ? LABEL.kemRatchet : LABEL.chain),
    msg: await hkdf(ck, LABEL.msg),
  };
}

const ad = (seq: number, type: string) => utf8(`velocrin:${seq}:${type}`);

function fits(ss: Uint8Array, ct: Uint8Array, sk: Uint8Array): boolean {
  const j = shake256(join(sk.subarray(sk.length - 32), ct), { dkLen: 32 });
  return !j.every((x, i) => x === ss[i]);
}

// A new conversation of `me` with the owner of `peerBundle`. `log` is the
// nonce log, which outlives the conversation as a stored one does.
export async function specPeer(me: Client, peerBundle: string, log: Set<string>): Promise<SpecPeer> {
  const ml = getML()!;
  const record = JSON.parse(peerBundle) as { ecdh: string; mlkem?: string };
  const theirs = h2b(record.ecdh)!;
  const mine = h2b(JSON.parse(me.id.bundle).ecdh)!;
  const master = await hkdf(await ecdhShared(me.id.kp!.privateKey, await ecdhImportPub(theirs)), LABEL.master);
  const i = mine.findIndex((x, n) => x !== theirs[n]);
  const initiator = i >= 0 && mine[i]! < theirs[i]!;
  const chainA = await hkdf(master, LABEL.chainA);
  const chainB = await hkdf(master, LABEL.chainB);
  let send = initiator ? chainA : chainB;
  let recv = initiator ? chainB : chainA;
  let sendSeq = 0;
  let recvSeq = 0;
  let peerMLKEM: string | null = record.mlkem || null;
  let myRatchet: KemKeyPair | null = null;
  const identity = me.id.mlk!;
  const texts: string[] = [];

  return {
    texts,
    sendSeq: () => sendSeq,
    recvSeq: () => recvSeq,
    async seal(text) {
      const seq = sendSeq;
      let k: Uint8Array | null = null;
      const pkt: Packet = { v: 'velocrin-v2', type: 'text', seq, iv: '', ct: '' };
      if (peerMLKEM && seq > 0 && seq % 8 === 0) {
        const enc = ml.encapsulate(h2b(peerMLKEM)!);
        k = enc.sharedSecret;
        myRatchet = ml.keygen();
        pkt.kemCt = b2h(enc.cipherText);
        pkt.kemPub = b2h(myRatchet.publicKey);
      }
      const { next, msg } = await step(send, k);
      send = next;
      sendSeq++;
      const { iv, ct } = await aesEnc(msg, pad32(utf8(text)), ad(seq, 'text'));
      log.add(`s:${seq}:${b2h(iv).slice(0, 8)}`);
      const { kemCt, kemPub } = pkt;
      return { v: pkt.v, type: 'text', seq, iv: b2h(iv), ct: b2h(ct), ...(kemCt ? { kemCt, kemPub } : {}) };
    },
    async open(p) {
      const type = p.type ?? 'text';
      if (p.seq < recvSeq) return 'skipped';
      const nonce = `r:${p.seq}:${p.iv.slice(0, 8)}`;
      if (log.has(nonce)) {
        if (p.replayed) return 'skipped';
        throw new Error('Dit pakket is al gelezen (replay-bescherming).');
      }
      let k: Uint8Array | null = null;
      let usedRatchet = false;
      if (p.kemCt) {
        const ct = h2b(p.kemCt)!;
        if (myRatchet) {
          const ss = ml.decapsulate(ct, myRatchet.secretKey);
          if (fits(ss, ct, myRatchet.secretKey)) {
            k = ss;
            usedRatchet = true;
          }
        }
        k ??= ml.decapsulate(ct, identity.secretKey);
      }
      let ck = recv;
      for (let s = recvSeq; s < p.seq; s++) ck = (await step(ck, null)).next;
      const { next, msg } = await step(ck, k);
      const plain = await aesDec(msg, h2b(p.iv)!, h2b(p.ct)!, ad(p.seq, type));
      recv = next;
      recvSeq = p.seq + 1;
      if (p.kemPub) peerMLKEM = p.kemPub;
      if (usedRatchet) myRatchet = null;
      log.add(nonce);
      texts.push(new TextDecoder().decode(unpad32(plain)));
      return 'shown';
    },
  };
}
