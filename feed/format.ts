// Number and time formats of the relay feed. Pure functions of their input
// (and of the clock or time zone where the format is about "now" or local
// time), so they read the same in the page and in a test.

/** Dutch digit grouping: a point between groups of three digits (12345 → "12.345"). */
export function fmtNl(n: number): string {
  const v = Number.isFinite(n) ? Math.trunc(n) : 0;
  const digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+$)/g, '.');
  return v < 0 ? `-${digits}` : digits;
}

/** 512 → "512B", 1536 → "1.5KB", 3145728 → "3.0MB"; no blank before the unit. */
export function fmtBytes(b: number): string {
  if (b < 1024) return `${b}B`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)}KB`;
  return `${(b / 1048576).toFixed(1)}MB`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time of ts as HH:MM:SS. */
export function fmtTime(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/**
 * Age of a time in ms: "30s", "1m", "2u". A time a little ahead of our clock
 * (the relay's clock runs fast) reads "0s" rather than a negative age.
 */
export function fmtAge(ts: number, now = Date.now()): string {
  const s = Math.max(0, Math.floor((now - ts) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}u`;
}

/** Uptime in seconds: "59m", "1u 0m", "2u 5m". */
export function fmtUptime(s: number): string {
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}u ${Math.floor((s % 3600) / 60)}m`;
}
