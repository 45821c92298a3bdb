// A relay client's one socket: which endpoint, when to open it, retries, and
// the state shown in the top bar and on the welcome screen.
//
// Promises kept here:
// - a client has at most one socket, and at most one retry is pending at a
//   time (a failed attempt reports an error and then a close; only the first
//   of the two schedules);
// - events of a socket that was closed or replaced are ignored, so a late
//   close of an old socket never touches the current one;
// - relay work never throws to its callers.
//
// It knows nothing of the records it carries: what happens on open, on a
// record and when the socket goes down is handed in by the relay client's
// start (setSocketHandlers).
import { WS_CONNECTING, WS_OPEN, type RelayPorts, type RelaySocket } from './outside';
import type { Endpoints, RelaySettings } from './endpoints';

export interface SocketHandlers {
  // The socket opened (isOn() is true, the state shows "on").
  open(): void;
  // One frame's text parsed as JSON, and the text's length.
  record(r: unknown, size: number): void | Promise<void>;
  // The socket closed or was switched off.
  down(): void;
}

export const RETRY_MS = 4000;
export const RETRY_ONION_MS = 8000;
export const RETRY_ERROR_MS = 8000;
export const AUTOSTART_MS = 300;
export const WAKE_AGAIN_MS = 15_000;
export const KEEP_WARM_MS = 600_000;
export const COUNTDOWN_S = 30;
export const ONION_CHECK_MS = 5000;
// The relay takes frames of up to 32 MiB and adds a few fields to what it
// passes on; anything larger comes from a relay that is not ours to trust.
export const FRAME_MAX = 32 * 1024 * 1024 + 64 * 1024;

const noop = (): void => {};

// One client's socket, its state and its timers.
export function createSocket(ports: RelayPorts, ep: Endpoints) {
  const { env, view } = ports;
  const { endpoints, useRelaySettings } = ep;

  // ---- state --------------------------------------------------------------

  let handlers: SocketHandlers = { open: noop, record: noop, down: noop };

  function setSocketHandlers(h: SocketHandlers): void {
    handlers = h;
  }

  let relayWant = false;
  let relayOn = false;
  let relayWS: RelaySocket | null = null;
  // Counts the sockets opened, so what belongs to one socket (its rooms) can
  // tell when a new one took its place.
  let socketNumber = 0;
  let relayCountdownTimer: unknown = null;
  let countdownLeft = 0;
  let retryTimer: unknown = null;
  let autoStartPending = false;
  let running: unknown[] = [];
  // Switching and the automatic start wait until the settings are settled.
  let started = false;
  let waiting: (() => void)[] = [];

  function whenStarted(fn: () => void): void {
    if (started) fn();
    else waiting.push(fn);
  }

  // Wanted: switched on (by hand or the automatic start); on: its socket is open.
  function isWanted(): boolean {
    return relayWant;
  }

  function isOn(): boolean {
    return relayOn;
  }

  function currentSocket(): number {
    return socketNumber;
  }

  function socketOpen(): boolean {
    return relayWS !== null && relayWS.readyState === WS_OPEN;
  }

  // Bytes the socket has not yet handed to the network.
  function socketBuffered(): number {
    const n = relayWS?.bufferedAmount;
    return typeof n === 'number' ? n : 0;
  }

  // Sends one record on the open socket; false when there is none or send throws.
  function socketSend(record: unknown): boolean {
    return socketSendText(JSON.stringify(record));
  }

  // The same for a record's JSON text written by the caller.
  function socketSendText(text: string): boolean {
    if (!socketOpen()) return false;
    try {
      relayWS!.send(text);
      return true;
    } catch {
      return false;
    }
  }

  // Computes the endpoints from settled settings and starts the keep-warm and
  // the given recurring timers, which run until the client stops.
  function startRelayClient(s: RelaySettings, timers: readonly [number, () => void][] = []): void {
    const queued = waiting;
    stopRelayClient();
    useRelaySettings(s, env.hostName());
    running = [
      env.setInterval(() => {
        const api = endpoints().RELAY_API;
        if (api) env.ping(api + '/health');
      }, KEEP_WARM_MS),
      ...timers.map(([ms, fn]) => env.setInterval(fn, ms)),
    ];
    started = true;
    for (const fn of queued) fn();
  }

  // Forgets the socket before closing it, so its close event finds it no longer
  // current; a socket that is already gone is no error.
  function closeSocket(): void {
    const ws = relayWS;
    relayWS = null;
    if (!ws) return;
    try {
      ws.close();
    } catch {
      // already gone
    }
  }

  // Drops the socket and every timer without touching the display; for tests
  // and for a document that is going away.
  function stopRelayClient(): void {
    for (const h of running) env.clearInterval(h);
    running = [];
    cancelRetry();
    stopRelayCountdown();
    closeSocket();
    relayWant = false;
    relayOn = false;
    autoStartPending = false;
    started = false;
    waiting = [];
  }

  // ---- switching ----------------------------------------------------------

  function toggleRelay(): void {
    if (!started) return whenStarted(toggleRelay);
    relayWant = !relayWant;
    if (relayWant) {
      wakeupRelay();
      connectRelay();
    } else {
      disconnectRelay();
    }
  }

  // The messenger view was opened: start the relay by itself unless it is wanted.
  function autoStartRelay(): void {
    if (relayWant || autoStartPending) return;
    autoStartPending = true;
    env.setTimeout(() => whenStarted(() => {
      autoStartPending = false;
      if (relayWant) return;
      relayWant = true;
      wakeupRelay();
      connectRelay();
    }), AUTOSTART_MS);
  }

  function wakeupRelay(): void {
    if (endpoints().IS_ONION || !endpoints().RELAY_API) return;
    const url = endpoints().RELAY_API + '/health';
    env.ping(url);
    env.setTimeout(() => env.ping(url), WAKE_AGAIN_MS);
  }

  function cancelRetry(): void {
    if (retryTimer !== null) env.clearTimeout(retryTimer);
    retryTimer = null;
  }

  function scheduleRetry(ms: number): void {
    if (retryTimer !== null) return;
    retryTimer = env.setTimeout(() => {
      retryTimer = null;
      if (relayWant) connectRelay();
    }, ms);
  }

  function connectRelay(): void {
    if (!endpoints().RELAY_WS) {
      view.showToast('Geen relay geconfigureerd.\nOffline modus: kopieer pakketten handmatig.');
      relayWant = false;
      showRelayConfigTip();
      return;
    }
    if (relayWS && (relayWS.readyState === WS_CONNECTING || relayWS.readyState === WS_OPEN)) return;
    cancelRetry();
    setRelayUI('con');
    if (endpoints().IS_ONION) env.log('[relay] Verbinden via Tor hidden service: ' + endpoints().RELAY_WS);
    let ws: RelaySocket;
    try {
      ws = env.openSocket(endpoints().RELAY_WS);
    } catch {
      relayWS = null;
      setRelayUI('err');
      if (relayWant) scheduleRetry(RETRY_ERROR_MS);
      return;
    }
    relayWS = ws;
    socketNumber++;
    ws.onopen = () => {
      if (ws === relayWS) onOpen();
    };
    ws.onclose = () => {
      if (ws === relayWS) onClose();
    };
    ws.onerror = () => {
      if (ws === relayWS) onError();
    };
    ws.onmessage = (ev) => {
      if (ws !== relayWS) return;
      if (frameSize(ev.data) > FRAME_MAX) socketDead();
      else onMessage(ev.data);
    };
  }

  function onOpen(): void {
    cancelRetry();
    relayOn = true;
    setRelayUI('on');
    handlers.open();
    if (endpoints().IS_ONION) view.showToast('🧅 Verbonden via Tor — maximale anonimiteit', '#581c87');
  }

  function onClose(): void {
    relayWS = null;
    relayOn = false;
    handlers.down();
    if (relayWant) {
      setRelayUI('con');
      scheduleRetry(endpoints().IS_ONION ? RETRY_ONION_MS : RETRY_MS);
    } else {
      setRelayUI('off');
    }
  }

  function onError(): void {
    relayOn = false;
    setRelayUI('err');
    if (endpoints().IS_ONION) {
      view.showToast('🧅 .onion verbinding mislukt. Gebruik Tor Browser.', '#7c3aed');
      env.setTimeout(() => {
        if (relayWant && !socketOpen() && endpoints().RELAY_CLEAR) env.log('[relay] .onion fallback naar clearnet');
      }, ONION_CHECK_MS);
    }
    if (relayWant) scheduleRetry(RETRY_ERROR_MS);
  }

  function frameSize(data: unknown): number {
    if (typeof data === 'string') return data.length;
    const d = data as { size?: unknown; byteLength?: unknown } | null;
    const n = d?.size ?? d?.byteLength;
    return typeof n === 'number' ? n : 0;
  }

  function onMessage(data: unknown): void {
    let record: unknown;
    const text = String(data);
    try {
      record = JSON.parse(text);
    } catch {
      return;
    }
    try {
      const r = handlers.record(record, text.length) as unknown;
      if (r instanceof Promise) r.catch(() => {});
    } catch {
      // a record the dispatcher cannot take is dropped
    }
  }

  // A fresh socket in place of the open one, for when it holds more rooms
  // than the relay allows: the relay forgets a socket's rooms only when it
  // closes. The new socket joins only the rooms still needed.
  function renewSocket(): void {
    if (!relayWant) return;
    closeSocket();
    relayOn = false;
    connectRelay();
  }

  // The socket looks open but the relay stopped answering, or it sent a frame
  // too large to parse (which is dropped unread, so a relay sending such
  // frames holds no more of them): it counts as down now, as if it had
  // closed, and a fresh one is tried after the usual wait.
  function socketDead(): void {
    if (!relayWS) return;
    closeSocket();
    onClose();
  }

  function disconnectRelay(): void {
    relayWant = false;
    cancelRetry();
    closeSocket();
    relayOn = false;
    handlers.down();
    setRelayUI('off');
  }

  // ---- state display ------------------------------------------------------

  function setRelayUI(state: string): void {
    view.relayState(state, endpoints().IS_ONION);
    if (state === 'con') startRelayCountdown();
    else stopRelayCountdown();
  }

  function startRelayCountdown(): void {
    stopRelayCountdown();
    countdownLeft = COUNTDOWN_S;
    view.countdown(`⏳ ${COUNTDOWN_S}s`);
    const timer = env.setInterval(() => {
      if (timer !== relayCountdownTimer) return;
      countdownLeft -= 1;
      const n = Math.max(0, countdownLeft);
      view.countdown(`⏳ ${n}s`);
      if (!relayOn) view.relayHintSub(`→ Server wekt op… nog ~${n} seconden`);
      if (countdownLeft <= 0 || relayOn) stopRelayCountdown();
    }, 1000);
    relayCountdownTimer = timer;
  }

  function stopRelayCountdown(): void {
    if (relayCountdownTimer !== null) env.clearInterval(relayCountdownTimer);
    relayCountdownTimer = null;
    view.countdown(null);
  }

  function showRelayConfigTip(): void {
    view.showConfigTip();
  }

  return {
    setSocketHandlers,
    isWanted,
    isOn,
    currentSocket,
    socketOpen,
    socketBuffered,
    socketSend,
    socketSendText,
    startRelayClient,
    stopRelayClient,
    toggleRelay,
    autoStartRelay,
    wakeupRelay,
    connectRelay,
    renewSocket,
    socketDead,
    disconnectRelay,
    setRelayUI,
    startRelayCountdown,
    stopRelayCountdown,
    showRelayConfigTip,
  };
}

export type Socket = ReturnType<typeof createSocket>;
