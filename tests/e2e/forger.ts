// A peer with a relay socket of its own, run in the test's process from the
// client's own core: it talks to a messenger under test through the real
// relay as a conforming peer would, and it can also send what no conforming
// peer sends (records in the lobby, numbers far ahead).
import { WebSocket } from 'ws';
import { freshCore, makeClient, connect, become, type Client, type Recorder } from '../client/core/harness.ts';
import { encPayload } from '../../client/ratchet/ratchet.ts';
import { packetPayload } from '../../client/relay/protocol.ts';
import type { Conversation, Packet } from '../../client/core-port.ts';

export const LOBBY = '__presence__';

export interface Forger {
  bundle: string;
  conv: Conversation;
  room: string;
  // Encrypts the next text of the conversation; nothing is sent.
  seal(text: string): Promise<Packet>;
  send(room: string, seq: number, payload: Record<string, unknown>): void;
  sendPacket(pkt: Packet, room?: string): void;
  // Resolves once the messenger under test has joined the room.
  peerJoined: Promise<void>;
  close(): void;
}

function open(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Joins each room and waits for the relay's "joined" of each.
async function joinAll(ws: WebSocket, nick: string, rooms: string[]): Promise<void> {
  const waiting = new Set(rooms);
  const done = new Promise<void>((resolve) => {
    const onMsg = (data: Buffer) => {
      const r = JSON.parse(data.toString()) as { type?: string; chatHash?: string };
      if (r.type === 'joined' && r.chatHash) waiting.delete(r.chatHash);
      if (waiting.size === 0) {
        ws.off('message', onMsg);
        resolve();
      }
    };
    ws.on('message', onMsg);
  });
  for (const room of rooms) ws.send(JSON.stringify({ type: 'join', chatHash: room, nick }));
  await done;
}

// A conversation with the owner of `address`, without ML-KEM steps (so a
// receiver may step over any of its numbers), and a socket in its room and
// the lobby.
export async function forger(relayWs: string, address: string): Promise<Forger> {
  const rec: Recorder = await freshCore();
  const me: Client = await makeClient();
  const conv = await connect(rec, me, me, address);
  conv.peerMLKEM = null;
  const room = conv.chatId!;
  const ws = await open(relayWs);
  await joinAll(ws, me.id.nick, [room, LOBBY]);
  const peerJoined = new Promise<void>((resolve) => {
    ws.on('message', (data: Buffer) => {
      const r = JSON.parse(data.toString()) as { type?: string; chatHash?: string };
      if (r.type === 'peer_joined' && r.chatHash === room) resolve();
    });
  });
  const send = (r: string, seq: number, payload: Record<string, unknown>) =>
    ws.send(JSON.stringify({ type: 'packet', chatHash: r, seq, payload }));
  return {
    bundle: me.id.bundle,
    conv,
    room,
    async seal(text) {
      become(me);
      if (!(await encPayload(conv, text, 'text'))) throw new Error('encryption failed');
      return rec.sent.at(-1) as Packet;
    },
    send,
    sendPacket: (pkt, r = room) => send(r, pkt.seq, packetPayload(pkt)),
    peerJoined,
    close: () => ws.close(),
  };
}

// A well-formed packet nobody can open: it fails, after its chain steps.
export const junk = (replayed = false): Record<string, unknown> => ({
  iv: '00'.repeat(12), ct: 'ab'.repeat(48), type: 'text', ...(replayed ? { replayed: true } : {}),
});
