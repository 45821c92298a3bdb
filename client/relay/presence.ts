// Who is online, and connection requests, over the lobby room.
//
// Announcements and requests are clear JSON from anyone in the lobby: a
// payload is believed only when its nickname and avatar hint both follow
// from the public key it carries, and a request is acted on only when it is
// addressed to this user's hint (exact text) and does not come from a peer
// this user already has a connected conversation with.
//
// The relay's "peer_left" names the nick a leaving socket claimed, which any
// socket can claim: it ends no entry. An entry ends when its announcements
// stop (PRESENCE_TTL_MS after the last one; they come every 10 s).
import type { PresenceEntry, RelayPorts } from './outside';
import type { Socket } from './socket';
import { PRESENCE_ROOM, sameRoom, type Protocol } from './protocol';
import type { EarlyBuffer } from './early';
import { serialQueue } from '../base/serial';
import { b2h, h2b } from '../crypto/primitives';

export const PRESENCE_RENDER_MS = 600;
export const REQUEST_REPEATS_MS = [0, 2000, 5000];
export const REQUEST_DIALOG_MS = 60_000;
export const QUICK_CONNECT_MS = 60;
export const ACCEPT_FILL_MS = 80;
// Anyone in the lobby can mint keys and announce them, and nothing ages the
// list out: past this many names the one stored longest ago makes room.
export const PRESENCE_MAX = 100;
// A contact address with an ML-KEM key is about 2,540 characters; a frame
// may be megabytes, and every listed address is kept.
export const BUNDLE_MAX = 8192;
export const PRESENCE_TTL_MS = 35_000;
export const PRESENCE_SWEEP_MS = 5000;
// Pre-joins started from requests, per minute: each takes one of the
// socket's rooms at the relay, and requests from fresh keys cost an attacker
// nothing. Past the rate a request still shows its dialog; its early packets
// come from the relay's store when the conversation joins.
export const PREJOINS_PER_MINUTE = 8;

// The 65 bytes of a P-256 key written as exactly 130 hex digits, or null.
function keyOfHex(text: string): Uint8Array | null {
  return /^[0-9a-fA-F]{130}$/.test(text) ? h2b(text) : null;
}

// The 65-byte key of a contact address text, or null; "ecdh" must be
// exactly 130 hex digits.
export function bundleKey(bundle: unknown): Uint8Array | null {
  if (typeof bundle !== 'string' || bundle.length > BUNDLE_MAX) return null;
  let b: unknown;
  try {
    b = JSON.parse(bundle);
  } catch {
    return null;
  }
  if (typeof b !== 'object' || b === null) return null;
  const ecdh = (b as { ecdh?: unknown }).ecdh;
  return typeof ecdh === 'string' ? keyOfHex(ecdh) : null;
}

// One client's lobby: who is listed, the peers in its rooms, the request dialog.
export function createPresence(ports: RelayPorts, relaySocket: Socket, protocol: Protocol, early: EarlyBuffer) {
  const { core, env, view } = ports;
  const { isOn, socketOpen, socketSend } = relaySocket;
  const { joinWhenOpen, relayJoin } = protocol;
  const { notePrejoin, prejoinedRooms } = early;
  const presenceMap = new Map<string, PresenceEntry>();
  // When each listed nick was last heard, by the local clock.
  const heard = new Map<string, number>();
  let sweepTimer: unknown = null;
  let prejoinTimes: number[] = [];
  let renderTimer: unknown = null;
  // Bumped whenever the list is emptied, so an announcement whose hashing
  // finishes after a close is not listed for the next connection.
  let generation = 0;
  let dialogToken = 0;
  let dialogShown = false;

  // The nick and a non-empty hint must both be derived from the key.
  async function ownsKey(key: Uint8Array, nick: unknown, hint: unknown): Promise<boolean> {
    const digest = await core.sha256(key);
    if (nick !== core.nickFromHash(digest)) return false;
    if (typeof hint === 'string' && hint !== '' && hint !== b2h(digest.subarray(0, 8))) return false;
    if (hint !== undefined && typeof hint !== 'string') return false;
    return true;
  }

  // ---- the peers in conversation rooms -------------------------------------

  // What the relay last said of each conversation room it told us about:
  // "peers" counts the sockets in the room, ours included. Known only while
  // the socket that heard it is open.
  const roomPeers = new Map<string, number>();

  // room: as roomOf gives it.
  function noteRoomPeers(room: string, peers: number): void {
    if (!room || room === PRESENCE_ROOM) return;
    const id = [...roomPeers.keys()].find((k) => sameRoom(k, room)) ?? room;
    if (roomPeers.get(id) === peers) return;
    roomPeers.set(id, peers);
    view.roomPresence();
  }

  // Whether someone besides us is in the conversation's room; null while the
  // relay has not said.
  function peerInRoom(chatId: string | null): boolean | null {
    if (!chatId) return null;
    for (const [id, peers] of roomPeers) if (sameRoom(id, chatId)) return peers > 1;
    return null;
  }

  function forgetRooms(): void {
    if (roomPeers.size === 0) return;
    roomPeers.clear();
    view.roomPresence();
  }

  // ---- announcing ---------------------------------------------------------

  function broadcastPresence(): void {
    if (!isOn() || !socketOpen() || !core.myBundle()) return;
    relayJoin(PRESENCE_ROOM);
    socketSend({
      type: 'packet',
      chatHash: PRESENCE_ROOM,
      seq: env.clock(),
      payload: { pType: 'presence', nick: core.myNick(), bundle: core.myBundle(), avatarHint: core.myAvatarHint(), ts: env.clock() },
    });
  }

  // Key checks finish asynchronously; the list changes they make take effect
  // in arrival order.
  const lobbyOrder = serialQueue<'lobby'>();

  function inArrivalOrder(job: () => Promise<void>): Promise<void> {
    return lobbyOrder('lobby', job).catch(() => {});
  }

  function handlePresence(p: Record<string, unknown>): Promise<void> {
    return inArrivalOrder(() => checkPresence(p));
  }

  function handleConnRequest(p: Record<string, unknown>): Promise<void> {
    return inArrivalOrder(() => checkConnRequest(p));
  }

  async function checkPresence(p: Record<string, unknown>): Promise<void> {
    if (!core.validNick(p.nick)) return;
    const key = bundleKey(p.bundle);
    if (!key) return;
    const gen = generation;
    if (!(await ownsKey(key, p.nick, p.avatarHint))) return;
    if (gen !== generation) return;
    const entry: PresenceEntry = { nick: p.nick as string, bundle: p.bundle as string, ts: typeof p.ts === 'number' ? p.ts : 0 };
    if (typeof p.avatarHint === 'string') entry.avatarHint = p.avatarHint;
    listPresence(entry);
    renderPresenceDebounced();
  }

  // A replaced entry moves to the newest place, so the eviction order is the
  // order of last arrival.
  function listPresence(e: PresenceEntry): void {
    presenceMap.delete(e.nick);
    presenceMap.set(e.nick, e);
    heard.set(e.nick, env.clock());
    if (presenceMap.size > PRESENCE_MAX) dropPresence(presenceMap.keys().next().value!);
    if (sweepTimer === null) sweepTimer = env.setInterval(sweepPresence, PRESENCE_SWEEP_MS);
  }

  function dropPresence(nick: string): void {
    presenceMap.delete(nick);
    heard.delete(nick);
  }

  function stopSweep(): void {
    if (sweepTimer !== null) env.clearInterval(sweepTimer);
    sweepTimer = null;
  }

  // Entries whose announcements stopped go; the timer runs while any is listed.
  function sweepPresence(): void {
    const oldest = env.clock() - PRESENCE_TTL_MS;
    let dropped = false;
    for (const [nick, at] of heard) {
      if (at > oldest) continue;
      dropPresence(nick);
      dropped = true;
    }
    if (presenceMap.size === 0) stopSweep();
    if (dropped) renderPresenceDebounced();
  }

  // Empties the list and draws it at once (connection closed or switched off).
  function clearPresence(): void {
    forgetRooms();
    generation++;
    presenceMap.clear();
    heard.clear();
    stopSweep();
    if (renderTimer !== null) env.clearTimeout(renderTimer);
    renderTimer = null;
    renderPresence();
  }

  function renderPresenceDebounced(): void {
    if (renderTimer !== null) env.clearTimeout(renderTimer);
    renderTimer = env.setTimeout(() => {
      renderTimer = null;
      renderPresence();
    }, PRESENCE_RENDER_MS);
  }

  // Rows go in newest first, each directly below the header, so on screen they
  // read oldest first.
  function presenceRows(): PresenceEntry[] {
    const newestFirst = [...presenceMap.values()].sort((a, b) => b.ts - a.ts);
    return newestFirst.reverse();
  }

  // What the list on screen was drawn from; a peer announcing itself again
  // changes nothing there and costs no redraw.
  let shownRows: string | null = null;

  function renderPresence(): void {
    const rows = presenceRows();
    const key = JSON.stringify(rows.map((e) => [e.nick, e.bundle, e.avatarHint]));
    if (key === shownRows) return;
    shownRows = key;
    view.renderPresence(rows);
  }

  function quickConnect(e: PresenceEntry): void {
    if (!view.showConnect()) return;
    env.setTimeout(() => {
      let name: string | null = null;
      try {
        const b = JSON.parse(e.bundle) as unknown;
        if (typeof b === 'object' && b !== null && 'nick' in b) name = String((b as { nick: unknown }).nick);
      } catch {
        // not JSON: the address alone
      }
      view.fillConnect(e.bundle, name);
    }, QUICK_CONNECT_MS);
  }

  // ---- requests -----------------------------------------------------------

  function broadcastConnRequest(bundleJson: string): void {
    if (!isOn() || !socketOpen() || !core.myBundle()) return;
    for (const ms of REQUEST_REPEATS_MS) {
      if (ms === 0) void sendConnRequest(bundleJson);
      else env.setTimeout(() => void sendConnRequest(bundleJson), ms);
    }
  }

  async function sendConnRequest(bundleJson: string): Promise<void> {
    try {
      const b = JSON.parse(bundleJson) as { ecdh?: unknown };
      if (typeof b?.ecdh !== 'string') return;
      const key = keyOfHex(b.ecdh.replace(/\s+/g, ''));
      if (!key) return;
      const targetHash = b2h((await core.sha256(key)).subarray(0, 8));
      if (!socketOpen()) return;
      socketSend({
        type: 'packet',
        chatHash: PRESENCE_ROOM,
        seq: env.clock(),
        payload: {
          pType: 'conn_request', nick: core.myNick(), bundle: core.myBundle(), avatarHint: core.myAvatarHint(),
          targetHash, ts: env.clock(),
        },
      });
    } catch {
      // a send that cannot be made is skipped
    }
  }

  async function checkConnRequest(p: Record<string, unknown>): Promise<void> {
    if (!core.validNick(p.nick)) return;
    const gen = generation;
    const mine = core.myAvatarHint();
    if (!mine) return;
    if (p.targetHash !== mine) return;
    const key = bundleKey(p.bundle);
    if (!key) return;
    if (!(await ownsKey(key, p.nick, p.avatarHint))) return;
    const nick = p.nick as string;
    const bundle = p.bundle as string;
    const hint = typeof p.avatarHint === 'string' ? p.avatarHint : '';
    // The chat id is what recognises a peer we already talk to; without it
    // (a key that is no P-256 point) there is nothing to pre-join either.
    let chatId: string | null = null;
    try {
      chatId = await core.chatIdForPeer(key);
    } catch {
      chatId = null;
    }
    if (chatId && core.convs().some((c) => c.connected && c.chatId === chatId)) return;
    if (chatId && mayPrejoin(chatId)) joinWhenOpen(chatId);
    if (gen === generation) {
      listPresence({ nick, bundle, avatarHint: hint, ts: env.clock() });
      renderPresenceDebounced();
    }
    showIncomingRequest(nick, bundle, hint);
  }

  // A room already awaited is joined again (the requester's repeats); a new
  // one only within the rate.
  function mayPrejoin(chatId: string): boolean {
    if (prejoinedRooms().includes(chatId)) {
      notePrejoin(chatId);
      return true;
    }
    const since = env.clock() - 60_000;
    prejoinTimes = prejoinTimes.filter((t) => t > since);
    if (prejoinTimes.length >= PREJOINS_PER_MINUTE) return false;
    prejoinTimes.push(env.clock());
    notePrejoin(chatId);
    return true;
  }

  function showIncomingRequest(nick: string, bundle: string, hint: string): void {
    if (dialogShown) view.hideIncomingRequest(false);
    dialogShown = true;
    const token = ++dialogToken;
    view.showIncomingRequest(nick, bundle, hint);
    env.setTimeout(() => {
      if (token === dialogToken && dialogShown) dismissIncomingRequest(true);
    }, REQUEST_DIALOG_MS);
  }

  // "✕", "Later", the 60 seconds, or accepting.
  function dismissIncomingRequest(fade = false): void {
    if (!dialogShown) return;
    dialogShown = false;
    dialogToken++;
    view.hideIncomingRequest(fade);
  }

  function acceptIncomingRequest(bundle: string, nick: string): void {
    dismissIncomingRequest();
    if (!view.showConnect()) return;
    env.setTimeout(() => {
      view.fillConnect(bundle, nick);
      view.doConnect();
    }, ACCEPT_FILL_MS);
  }

  return {
    presenceMap,
    noteRoomPeers,
    peerInRoom,
    broadcastPresence,
    handlePresence,
    handleConnRequest,
    clearPresence,
    renderPresenceDebounced,
    presenceRows,
    renderPresence,
    quickConnect,
    broadcastConnRequest,
    showIncomingRequest,
    dismissIncomingRequest,
    acceptIncomingRequest,
  };
}

export type Presence = ReturnType<typeof createPresence>;
