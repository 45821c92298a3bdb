import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmtNl, fmtSize, fmtTime } from '../../../client/base/format.ts';

test('size text, the same on file cards, ledger rows, the ticker and the feed', () => {
  const cases: [unknown, string][] = [
    [0, '0B'], [undefined, '0B'], ['12', '0B'], [NaN, '0B'], [512, '512B'], [1023, '1023B'], [1024, '1.0KB'],
    [1536, '1.5KB'], [1048575, '1024.0KB'], [1048576, '1.0MB'], [10 * 1048576, '10.0MB'], [10 * 1048576 + 52429, '10.1MB'],
    // 1126.4 → 1.1, 1177.6 → 1.2: nearest tenth of the exact quotient
    [1126, '1.1KB'], [1127, '1.1KB'], [1178, '1.2KB'], [10485759, '10.0MB'], [1572864, '1.5MB'],
    // the packet of a 9 MB file: megabytes, not thousands of kilobytes
    [24_000_000, '22.9MB'],
  ];
  for (const [n, want] of cases) assert.equal(fmtSize(n), want, String(n));
});

test('Dutch digit grouping and local two-digit time', () => {
  const cases: [number, string][] = [[0, '0'], [999, '999'], [12345, '12.345'], [1234567, '1.234.567'], [-1500.7, '-1.500'], [Infinity, '0']];
  for (const [n, want] of cases) assert.equal(fmtNl(n), want, String(n));
  assert.equal(fmtTime(new Date(2026, 0, 2, 9, 5, 7).getTime()), '09:05:07');
});
