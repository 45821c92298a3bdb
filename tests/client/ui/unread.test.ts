// The title a notification gets from a conversation's name: the shell takes
// plain text of 1 to 64 characters only, and peers choose their own names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noticeTitle } from '../../../client/ui/unread.ts';

test('a name becomes a title the shell accepts: no control characters, at most 64 code points', () => {
  const cases: [string, string][] = [
    ['Kraai49', 'Kraai49'],
    ['Collega Jan', 'Collega Jan'],
    ['\u0007Collega\u0000 Jan\n', 'Collega Jan'],
    ['Zoë\u007f\u0085\u009f', 'Zoë'],
    ['ë'.repeat(70), 'ë'.repeat(64)],
    ['😀'.repeat(65), '😀'.repeat(64)],
    ['a'.repeat(63) + ' b', 'a'.repeat(63)],
    ['\ud800Vos\udfff', 'Vos'],
    ['\u0001\u0002', 'VELOCRIN'],
    ['   ', 'VELOCRIN'],
    // format characters turn or hide text, separators break the line
    ['\u202eJan\u202c', 'Jan'],
    ['Ja\u200bn\u200d\u2060\ufeff', 'Jan'],
    ['\u2066Vos\u2069\u2028Uil\u2029', 'VosUil'],
    ['Zoë\u00a0van\u3000Dijk', 'Zoë van Dijk'],
    ['\u200b\u202e', 'VELOCRIN'],
  ];
  for (const [name, title] of cases) assert.equal(noticeTitle(name), title, JSON.stringify(name));
});
