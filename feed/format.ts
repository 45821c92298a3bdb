// The relay feed's own time formats (sizes, counts and clock times are the
// client's, in client/base/format.ts). Pure functions of their input and the
// clock, so they read the same in the page and in a test.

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
