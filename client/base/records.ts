// The records every layer shares: the packet and what the ratchet hands to
// the timeline, the in-memory conversation and its timeline entries, and a
// row of the local ledger. Types and constants only; nothing here runs.
//
// Packets are JSON written without white space, members in the order of
// Packet; a received packet may add "replayed" (set by the relay on stored
// copies). Nothing of a conversation is ever stored; its chain keys are
// wiped when it ends.
export const KEM_IV = 8;
export const PACKET_VERSION = 'velocrin-v2';
// The "pType" of a read receipt in a conversation room.
export const RECEIPT_TYPE = 'receipt';

export type PacketType = 'text' | 'file';
export type Relayed = boolean | 'pending';

export interface Packet {
  v: string;
  type: string;
  seq: number;
  iv: string;
  ct: string;
  kemCt?: string;
  kemPub?: string;
  replayed?: boolean;
}

// The plaintext of a "file" packet; members in this order when written.
export interface FilePayload {
  name: string;
  mime: string;
  size: number;
  data: string;
}

// Entry data handed to addMsg.
export interface SentData {
  pkt: string;
  type: PacketType;
  payload: string | FilePayload;
  seq: number;
  t: string;
  // true: the relay took it; 'pending': held until the relay is back.
  relayed: Relayed;
  pq: boolean;
}

export interface RecvTextData {
  text: string;
  seq: number;
  t: string;
  pq: boolean;
}

export interface RecvFileData {
  type: 'file';
  meta: FilePayload;
  seq: number;
  t: string;
}

export type RecvData = RecvTextData | RecvFileData;

export interface SysData {
  text: string;
  // How many times the same warning came in a row (absent: once).
  count?: number;
}

export type TimelineEntry =
  | { dir: 'sent'; data: SentData; t: string }
  | { dir: 'recv'; data: RecvData; t: string }
  | { dir: 'sys'; data: SysData; t: string };

export interface KemKeyPair {
  publicKey: Uint8Array;
  secretKey: Uint8Array;
}

// What the handshake gave: the state a new conversation with the same peer
// starts from. Kept so that this side can start again when the peer did.
export interface ConvStart {
  sendChainKey: Uint8Array;
  recvChainKey: Uint8Array;
  peerMLKEM: string | null;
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
  // Null until the handshake and after the end; its keys are wiped then.
  start: ConvStart | null;
  // A KEM secret went into the send chain since it last started: a peer
  // that starts again can no longer follow it.
  sendMixed: boolean;
}

// One row of the local ledger: the room's ledger tag (12 hex digits of a
// digest of its id, never the id; see ledgerTag), the sequence number, the
// packet's size in characters and the time.
export interface LedgerEntry {
  h: string;
  s: number;
  b: number;
  t: number;
}
