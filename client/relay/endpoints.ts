// Which relay endpoint the client uses: the settings (the shell's
// get_relay_config, else the build's defaults), settled once at start-up,
// and the values derived from them and the document's own host.
export interface RelaySettings {
  clear: string;
  onion: string;
}

export interface RelayEndpoints {
  RELAY_ONION: string;
  RELAY_CLEAR: string;
  USE_ONION: boolean;
  RELAY_WS: string;
  IS_ONION: boolean;
  RELAY_API: string;
}

const isLoopback = (host: string): boolean => host === 'localhost' || host === '127.0.0.1';

// "wss://" -> "https://", "ws://" -> "http://"; the rest of the URL stays.
export function httpFromWs(url: string): string {
  if (url.startsWith('wss://')) return 'https://' + url.slice(6);
  if (url.startsWith('ws://')) return 'http://' + url.slice(5);
  return url;
}

export function deriveEndpoints(s: RelaySettings, hostName: string): RelayEndpoints {
  const RELAY_ONION = s.onion || '';
  const RELAY_CLEAR = s.clear || (isLoopback(hostName) ? `ws://${hostName}:8080` : '');
  const USE_ONION = RELAY_ONION !== '' && hostName.endsWith('.onion');
  const RELAY_WS = USE_ONION ? RELAY_ONION : RELAY_CLEAR;
  const IS_ONION = RELAY_WS.includes('.onion');
  // A trailing "/" would give "//api/stats", which a server may not route.
  const RELAY_API = IS_ONION || !RELAY_WS ? '' : httpFromWs(RELAY_WS).replace(/\/+$/, '');
  return { RELAY_ONION, RELAY_CLEAR, USE_ONION, RELAY_WS, IS_ONION, RELAY_API };
}

// The shell's answer to get_relay_config (null without a shell) when it
// holds two texts, else the built-in defaults for both.
export async function settleRelaySettings(config: Promise<unknown> | null, defaults: RelaySettings): Promise<RelaySettings> {
  if (!config) return { ...defaults };
  try {
    const c = (await config) as { relay_url?: unknown; relay_onion?: unknown } | null;
    if (c && typeof c.relay_url === 'string' && typeof c.relay_onion === 'string') {
      return { clear: c.relay_url, onion: c.relay_onion };
    }
  } catch {
    // fall through to the defaults
  }
  return { ...defaults };
}

// One client's settings, and the endpoints derived from them.
export function createEndpoints() {
  let settings: RelaySettings = { clear: '', onion: '' };
  let ep: RelayEndpoints = deriveEndpoints(settings, '');
  return {
    useRelaySettings(s: RelaySettings, hostName: string): void {
      settings = { ...s };
      ep = deriveEndpoints(settings, hostName);
    },
    endpoints: (): RelayEndpoints => ep,
    relaySettings: (): RelaySettings => settings,
  };
}

export type Endpoints = ReturnType<typeof createEndpoints>;
