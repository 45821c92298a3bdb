// Start-up of the relay client in the document: settle the endpoints (the
// shell's get_relay_config, else the build's defaults), expose them, connect
// the relay modules to the core on one side and to the core's relay port on
// the other, and start the recurring timers and the landing ticker.
import { BUILD } from '../build-config';
import { setRelay, ui } from '../port';
import { platform } from '../platform';
import { convs, chatIdForPeer } from '../conversation/conversation';
import { myBundle, myIdentityHash, myNick, nickFromHash } from '../identity/identity';
import { b2h, sha256, validNick } from '../crypto/primitives';
import { decryptPacket } from '../ratchet/ratchet';
import { setRelayCore } from './port';
import { relayOn, settleRelaySettings, startRelayClient } from './lifecycle';
import { relayJoin, relaySend } from './protocol';
import { broadcastConnRequest } from './presence';
import { replayBuffered } from './routing';
import { addLedgerEntry, fetchStats, startTicker } from './ledger';

function connectCore(): void {
  setRelayCore({
    convs: () => convs,
    myNick: () => myNick,
    myBundle: () => myBundle,
    myAvatarHint: () => (myIdentityHash ? b2h(myIdentityHash.subarray(0, 8)) : ''),
    nickFromHash,
    validNick,
    sha256,
    chatIdForPeer,
    decryptPacket: async (c, p) => void (await decryptPacket(c, p)),
    sysMsg: (c, text) => ui.sysMsg(c, text),
  });
  setRelay({
    relayOn: () => relayOn,
    relayJoin,
    broadcastConnRequest,
    replayBuffered,
    relaySend,
    addLedgerEntry,
    fetchStats: () => void fetchStats(),
  });
}

// Resolves once the settings are settled and the client runs. Switching and
// the automatic start made before that wait for it.
export async function initRelayClient(): Promise<void> {
  connectCore();
  const settings = await settleRelaySettings(platform.shell(), { clear: BUILD.relayUrl, onion: BUILD.relayOnion });
  const g = globalThis as unknown as { _VELOCRIN_RELAY?: string; _VELOCRIN_RELAY_ONION?: string };
  g._VELOCRIN_RELAY = settings.clear;
  g._VELOCRIN_RELAY_ONION = settings.onion;
  startRelayClient(settings);
  startTicker();
}
