// The packet record and the timeline data the ratchet hands to the interface.
// Packets are JSON written without white space, members in the order below;
// a received packet may add "replayed" (set by the relay on stored copies).

export const KEM_IV = 8;
export const PACKET_VERSION = 'velocrin-v2';

export type PacketType = 'text' | 'file';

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
  relayed: boolean;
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
