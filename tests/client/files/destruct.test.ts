// Auto-wipe cycle and expiry, and the export record, text and file name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resetPlatform, setPlatform } from '../../../client/platform.ts';
import { newConv } from '../../../client/conversation/conversation.ts';
import type { TimelineEntry } from '../../../client/base/records.ts';
import {
  DEST, destructLabel, destructNotice, exportFileName, exportRecord, exportText, nextDestruct, schedDestruct,
  type Fading,
} from '../../../client/ui/destruct-rules.ts';

test('the timer cycles 0 → 5 → 10 → 30 → 0 with its labels and notices', () => {
  assert.deepEqual([...DEST], [0, 5, 10, 30]);
  const seen: [number, string, string][] = [];
  let v = 0;
  for (let i = 0; i < 4; i++) {
    v = nextDestruct(v);
    seen.push([v, destructLabel(v), destructNotice(v)]);
  }
  assert.deepEqual(seen, [
    [5, '⏱ Wis na 5min', '🔥 Berichten verdwijnen na 5 minuten.'],
    [10, '⏱ Wis na 10min', '🔥 Berichten verdwijnen na 10 minuten.'],
    [30, '⏱ Wis na 30min', '🔥 Berichten verdwijnen na 30 minuten.'],
    [0, '⏱ Auto-wis', 'Auto-wis uitgeschakeld.'],
  ]);
  // a missing or foreign value counts as off
  assert.deepEqual([nextDestruct(undefined), nextDestruct(7)], [5, 5]);
});

test('an expiry fades the bubble after its minutes and removes it 700 ms later', () => {
  const timers: { fn: () => void; ms: number }[] = [];
  setPlatform({ setTimer: (fn, ms) => timers.push({ fn, ms }) });
  try {
    const log: string[] = [];
    const bubble: Fading = { style: { animation: '', transition: '', opacity: '', transform: '' }, remove: () => log.push('removed') };
    schedDestruct(() => bubble, 0, () => log.push('gone'));
    assert.equal(timers.length, 0, 'off: no timer');

    schedDestruct(() => bubble, 5, () => log.push('gone'));
    assert.deepEqual(timers.map((t) => t.ms), [300000]);
    timers[0]!.fn();
    assert.deepEqual(bubble.style, { animation: 'none', transition: 'opacity .6s, transform .5s', opacity: '0', transform: 'scale(0.9)' });
    assert.deepEqual(log, [], 'faded, not yet removed');
    assert.deepEqual(timers.map((t) => t.ms), [300000, 700]);
    timers[1]!.fn();
    assert.deepEqual(log, ['removed', 'gone']);
  } finally {
    resetPlatform();
  }
});

const T = Date.UTC(2026, 2, 1, 14, 5, 9, 123);

function convWith(name: string, msgs: TimelineEntry[]) {
  const c = newConv(1, name);
  c.msgs.push(...msgs);
  return c;
}

test('export text: exact bytes, own messages hidden, received files without text', () => {
  const c = convWith('Zoë & "Jan"', [
    { dir: 'sys', data: { text: '🎉 Verbonden met Jan!' }, t: '10:00' },
    {
      dir: 'sent', t: '10:01',
      data: { pkt: '{"v":"x"}', type: 'text', payload: 'geheim', seq: 0, t: '10:01', relayed: false, pq: false },
    },
    { dir: 'recv', t: '10:02', data: { text: 'héé <b>\n"x"', seq: 0, t: '10:02', pq: true } },
    {
      dir: 'recv', t: '10:03',
      data: { type: 'file', meta: { name: 'a.png', mime: 'image/png', size: 3, data: 'AQID' }, seq: 1, t: '10:03' },
    },
    {
      dir: 'sent', t: '10:04',
      data: { pkt: '{}', type: 'file', payload: { name: 'b', mime: '', size: 0, data: '' }, seq: 1, t: '10:04', relayed: true, pq: false },
    },
  ]);
  const want = [
    '{',
    '  "exported": "2026-03-01T14:05:09.123Z",',
    '  "name": "Zoë & \\"Jan\\"",',
    '  "msgs": [',
    '    {', '      "dir": "sys",', '      "t": "10:00",', '      "text": "🎉 Verbonden met Jan!"', '    },',
    '    {', '      "dir": "sent",', '      "t": "10:01",', '      "text": "[versleuteld]"', '    },',
    '    {', '      "dir": "recv",', '      "t": "10:02",', '      "text": "héé <b>\\n\\"x\\""', '    },',
    '    {', '      "dir": "recv",', '      "t": "10:03"', '    },',
    '    {', '      "dir": "sent",', '      "t": "10:04",', '      "text": "[versleuteld]"', '    }',
    '  ]',
    '}',
  ].join('\n');
  const text = exportText(exportRecord(c, T));
  assert.equal(text, want);
  for (const secret of ['geheim', 'AQID', 'pkt', 'seq']) assert.ok(!text.includes(secret), secret);

  assert.equal(
    exportText(exportRecord(convWith('Leeg', []), T)),
    '{\n  "exported": "2026-03-01T14:05:09.123Z",\n  "name": "Leeg",\n  "msgs": []\n}',
  );
});

test('export file name: every code unit outside A-Z a-z 0-9 _ becomes "-"', () => {
  const cases: [string, string][] = [
    ['Collega Jan', `velocrin-Collega-Jan-${T}.json`],
    ['Zoë', `velocrin-Zo--${T}.json`],
    ['🙂a', `velocrin---a-${T}.json`],
    ['a_b-c.d/../e', `velocrin-a_b-c-d----e-${T}.json`],
    ['', `velocrin--${T}.json`],
  ];
  for (const [name, want] of cases) assert.equal(exportFileName(name, T), want, name);
});
