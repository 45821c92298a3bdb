// The JSON text of a packet and of the records around it, written without
// scanning and copying its ciphertext again: a file's ct is some 28 million
// hex digits, which JSON has nothing to escape in.
import type { Packet } from './records';

const HEX = /^[0-9a-fA-F]*$/;

// JSON.stringify(record) where record holds `key` once with the value ""
// (its place), the hex text `long` joined in there: the rest goes through
// JSON.stringify, the long text is only joined. The first `"key":""` of the
// text is that member: inside a JSON string every quote is escaped.
export function joinedJson(record: unknown, key: string, long: string): string {
  const text = JSON.stringify(record);
  const at = text.indexOf(`"${key}":""`) + key.length + 4;
  return text.slice(0, at) + long + text.slice(at);
}

// JSON.stringify(pkt) for a packet as encrypt makes it, its ct written by b2h.
export function packetText(pkt: Packet): string {
  return joinedJson({ ...pkt, ct: '' }, 'ct', pkt.ct);
}

// The iv of a text packetText wrote, read from the members before its ct,
// so the ct is neither scanned nor copied; null when there is none there.
export function packetIv(text: string): string | null {
  const at = text.indexOf('"ct":"');
  if (at < 0) return null;
  try {
    const head: unknown = JSON.parse(text.slice(0, at) + '"ct":""}');
    const iv = (head as { iv?: unknown } | null)?.iv;
    return typeof iv === 'string' ? iv : null;
  } catch {
    return null;
  }
}

// The length of JSON.stringify(pkt), for any packet read from outside,
// without writing the text of a hex ct.
export function packetChars(pkt: Packet): number {
  const ct: unknown = pkt.ct;
  if (typeof ct !== 'string' || !HEX.test(ct)) return JSON.stringify(pkt).length;
  return JSON.stringify({ ...pkt, ct: '' }).length + ct.length;
}
