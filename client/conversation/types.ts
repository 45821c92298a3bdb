// The in-memory record of one conversation and of its timeline entries.
// Nothing here is ever stored; chain keys are wiped when a conversation ends.
import type { RecvData, SentData } from '../ratchet/packet';

export interface SysData {
  text: string;
}

export type TimelineEntry =
  | { dir: 'sent'; data: SentData; t: string }
  | { dir: 'recv'; data: RecvData; t: string }
  | { dir: 'sys'; data: SysData; t: string };

export interface KemKeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

export interface Conversation {
  readonly id: number;
  readonly name: string;
  chatId: string | null;
  sendChainKey: Uint8Array | null;
  sendSeq: number;
  recvChainKey: Uint8Array | null;
  recvSeq: number;
  // Always sendChainKey: the "can this conversation send" test.
  readonly chainKey: Uint8Array | null;
  safetyNums: string[];
  msgs: TimelineEntry[];
  connected: boolean;
  tagsCnt: number;
  repCnt: number;
  kemCnt: number;
  kxType: string;
  peerMLKEM: string | null;
  myRatchetKEM: KemKeyPair | null;
  // Every ratchet key pair this side made that the peer may still
  // encapsulate to, oldest first; myRatchetKEM is the last of them.
  ratchetKeys: KemKeyPair[];
  destructTimer: number;
}
