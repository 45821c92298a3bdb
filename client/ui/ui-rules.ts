// The interface's rules that need no document: what a pasted text must look
// like to count as a packet, what the navigation trail, the list preview and
// the audit bar show for a state, the clipboard text of the safety numbers,
// the size text of a file, and the offline worker's program. The DOM modules
// draw what these give; Node tests check them on their own.
import type { Conversation, Relayed, SysData } from '../base/records';

export type Screen = 'welcome' | 'connect' | 'chat';

export interface NavState {
  sep1: boolean;
  home: boolean;
  sep2: boolean;
  cur: boolean;
  label: string;
}

export function navState(screen: Screen, label = ''): NavState {
  const away = screen !== 'welcome';
  const named = screen === 'chat' && label !== '';
  return { sep1: away, home: away, sep2: named, cur: named, label: named ? label : '' };
}

// Only the shape is checked; the ratchet decides whether it really is one.
export function looksLikePacket(text: string): boolean {
  const t = text.trim();
  if (!t.startsWith('{')) return false;
  let o: unknown;
  try {
    o = JSON.parse(t);
  } catch {
    return false;
  }
  if (typeof o !== 'object' || o === null || Array.isArray(o)) return false;
  const r = o as Record<string, unknown>;
  const filled = (v: unknown): boolean => v !== undefined && v !== null && v !== '';
  return filled(r.v) && filled(r.iv) && filled(r.ct) && r.seq !== undefined && r.seq !== null;
}

// The nick a pasted contact address carries, or null.
export function nickFromAddress(text: string): string | null {
  try {
    const o: unknown = JSON.parse(text);
    if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
    const nick = (o as Record<string, unknown>).nick;
    return typeof nick === 'string' && nick !== '' ? nick : null;
  } catch {
    return null;
  }
}

// The time of the conversation's last sent or received message, '' before any.
export function lastMessageTime(c: Pick<Conversation, 'msgs'>): string {
  for (let i = c.msgs.length - 1; i >= 0; i--) if (c.msgs[i].dir !== 'sys') return c.msgs[i].t;
  return '';
}

export function listPreview(c: Pick<Conversation, 'msgs'>): string {
  const last = c.msgs[c.msgs.length - 1];
  if (!last) return 'Verbonden';
  if (last.dir === 'sent') return '📤 Verstuurd';
  if (last.dir === 'recv') return '📥 Ontvangen';
  return last.data.text;
}

export interface AuditView {
  kx: string;
  seq: string;
  tags: string;
  kem: string | null; // null: item hidden
  rep: string | null;
  id: string | null;
}

type AuditInput = Pick<Conversation, 'kxType' | 'sendSeq' | 'recvSeq' | 'tagsCnt' | 'kemCnt' | 'repCnt' | 'chatId'>;

export function auditView(c: AuditInput): AuditView {
  const n = (v: number | undefined): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    kx: c.kxType || '—',
    seq: `#${n(c.sendSeq)}/${n(c.recvSeq)}`,
    tags: String(n(c.tagsCnt)),
    kem: n(c.kemCnt) > 0 ? String(c.kemCnt) : null,
    rep: n(c.repCnt) > 0 ? String(c.repCnt) : null,
    id: c.chatId ? c.chatId.slice(0, 8) + '…' : null,
  };
}

export function snClipboardText(nums: readonly string[]): string {
  return 'VELOCRIN veiligheidsnummers:\n' + nums.join('  ');
}

export const PKT_PREVIEW = 55;

// A system line, with how often it came in a row when more than once.
export function sysLineText(d: Partial<SysData>): string {
  const text = String(d.text ?? '');
  return typeof d.count === 'number' && d.count > 1 ? `${text} (${d.count}×)` : text;
}

export function packetLine(relayed: Relayed, open: boolean): string {
  const mark = relayed === 'pending' ? '⏳ · ' : relayed ? '✓ · ' : '';
  return mark + (open ? '🔒 pakket verbergen ‹' : '🔒 pakket tonen ›');
}

// The mark beside a sent bubble's time: held in the outbox, taken by the
// relay, read by the peer; nothing when it went nowhere (copy by hand).
export function bubbleMark(relayed: Relayed, read: boolean): string {
  if (relayed === 'pending') return '⏳';
  if (relayed !== true) return '';
  return read ? '✓✓' : '✓';
}

export const CHAT_OK = 'Verbonden · quantum-veilig 🔒';

// The chat header's status line. peerIn: whether the relay has the peer in
// the conversation's room (null: not known).
export function chatStatus(s: { name: string; relayOn: boolean; peerIn: boolean | null; retentionMin: number }): string {
  if (!s.relayOn) return CHAT_OK;
  if (s.peerIn === false) return `${s.name} is offline — berichten blijven ${s.retentionMin} min op de relay`;
  return '📡 Relay · ' + CHAT_OK;
}

export function packetPreview(pkt: string): string {
  return pkt.slice(0, PKT_PREVIEW) + '…';
}

export const CACHE_NAME = 'vc-v3';

// The offline worker's program, written here rather than fetched, so the
// server can never hand the client a different one. Cache first, network as
// fallback; other caches go at activation.
export function offlineWorkerSource(cacheName = CACHE_NAME): string {
  const name = JSON.stringify(cacheName);
  return `
self.addEventListener('install', (e) => {
  e.waitUntil(caches.open(${name}).then((c) => c.add(self.location.href)).then(() => self.skipWaiting()));
});
self.addEventListener('activate', (e) => {
  e.waitUntil(caches.keys().then((ks) => Promise.all(ks.filter((k) => k !== ${name}).map((k) => caches.delete(k)))));
});
self.addEventListener('fetch', (e) => {
  e.respondWith(caches.match(e.request).then((r) => r || fetch(e.request)));
});
`;
}

// One cell set of the relay state table: the top bar's dot and label, the
// hint below it, the online badge and the welcome screen's hint box.
export interface RelayStateView {
  state: 'on' | 'con' | 'err' | 'off';
  dot: string;
  label: string;
  hint: string | null;          // relay hint text, null = hidden
  onlineBadge: boolean;
  box: { title: string; sub?: string } | null; // welcome hint box, null = hidden; sub absent = leave as is
}

export function relayStateView(state: string, onion: boolean): RelayStateView {
  switch (state) {
    case 'on':
      return { state: 'on', dot: onion ? '#c084fc' : '#4ade80', label: onion ? '🧅 Tor' : '🟢 Online', hint: null, onlineBadge: true, box: null };
    case 'con':
      return { state: 'con', dot: '#facc15', label: onion ? '🧅 Tor…' : '⏳ Verbinden…', hint: null, onlineBadge: false, box: { title: 'Relay verbindt… even geduld' } };
    case 'err':
      return {
        state: 'err', dot: '#ef4444', label: '❌ Relay fout', hint: '↑ klik opnieuw om te proberen', onlineBadge: false,
        box: { title: 'Relay verbinding mislukt', sub: '→ Klik op de relay-knop om opnieuw te proberen' },
      };
    default:
      return {
        state: 'off', dot: '#475569', label: 'Offline', hint: '↑ klik om online te gaan', onlineBadge: false,
        box: { title: 'Klik "Offline" om online te gaan', sub: '→ Wordt 🟢 Online. Maximaal 30 sec.' },
      };
  }
}
