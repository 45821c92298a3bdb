// Sizes, counts and clock times as the client and the relay feed show them.
// Imports nothing, so any layer of either document may use it.

/** Dutch digit grouping: a point between groups of three digits (12345 → "12.345"). */
export function fmtNl(n: number): string {
  const v = Number.isFinite(n) ? Math.trunc(n) : 0;
  const digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+$)/g, '.');
  return v < 0 ? `-${digits}` : digits;
}

/**
 * 512 → "512B", 1536 → "1.5KB", 9437184 → "9.0MB": one decimal of the exact
 * quotient, halves upward, in integers so nothing is rounded twice; no blank
 * before the unit. Anything but a finite number reads as 0.
 */
export function fmtSize(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n < 1024) return n + 'B';
  const [unit, d] = n < 1048576 ? ['KB', 1024] : ['MB', 1048576];
  const tenths = Math.floor((20 * n + d) / (2 * d));
  return `${Math.floor(tenths / 10)}.${tenths % 10}${unit}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time of ts as HH:MM:SS. */
export function fmtTime(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
