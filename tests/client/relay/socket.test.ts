import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { harness, conv, type Harness } from './fakes.ts';
import { FRAME_MAX } from '../../../client/relay/socket.ts';
import { deriveEndpoints, settleRelaySettings } from '../../../client/relay/endpoints.ts';

describe('endpoints', () => {
  const cases: [string, { clear: string; onion: string }, string, Partial<ReturnType<typeof deriveEndpoints>>][] = [
    ['clear endpoint on the desktop', { clear: 'wss://relay.example/ws', onion: 'ws://abc.onion' }, 'app',
      { RELAY_WS: 'wss://relay.example/ws', USE_ONION: false, IS_ONION: false, RELAY_API: 'https://relay.example/ws' }],
    ['empty clear setting served from localhost', { clear: '', onion: '' }, 'localhost',
      { RELAY_CLEAR: 'ws://localhost:8080', RELAY_WS: 'ws://localhost:8080', RELAY_API: 'http://localhost:8080' }],
    ['empty clear setting served from 127.0.0.1', { clear: '', onion: '' }, '127.0.0.1',
      { RELAY_WS: 'ws://127.0.0.1:8080', RELAY_API: 'http://127.0.0.1:8080' }],
    ['empty clear setting elsewhere', { clear: '', onion: '' }, 'example.org', { RELAY_WS: '', RELAY_API: '' }],
    ['onion host with onion setting', { clear: 'wss://relay.example', onion: 'ws://abc.onion/r' }, 'site.onion',
      { USE_ONION: true, RELAY_WS: 'ws://abc.onion/r', IS_ONION: true, RELAY_API: '' }],
    ['onion host without onion setting', { clear: 'wss://relay.example', onion: '' }, 'site.onion',
      { USE_ONION: false, RELAY_WS: 'wss://relay.example', IS_ONION: false }],
    ['clear setting that is an onion address', { clear: 'ws://xyz.onion', onion: '' }, 'app',
      { USE_ONION: false, IS_ONION: true, RELAY_API: '' }],
    ['plain ws keeps port and path', { clear: 'ws://10.0.0.5:9000/relay', onion: '' }, 'app',
      { RELAY_API: 'http://10.0.0.5:9000/relay' }],
    ['a trailing slash gives no double slash', { clear: 'ws://127.0.0.1:8080/', onion: '' }, 'app',
      { RELAY_API: 'http://127.0.0.1:8080' }],
  ];
  for (const [name, s, host, want] of cases) {
    test(name, () => {
      const got = deriveEndpoints(s, host);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k as keyof typeof got], v, k);
    });
  }

  test('settings come from the bridge, else from the defaults', async () => {
    const defaults = { clear: 'ws://127.0.0.1:8080', onion: '' };
    assert.deepEqual(await settleRelaySettings(Promise.resolve({ relay_url: 'wss://r.example', relay_onion: 'ws://o.onion', version: '1', app_identifier: 'x' }), defaults),
      { clear: 'wss://r.example', onion: 'ws://o.onion' });
    assert.deepEqual(await settleRelaySettings(Promise.resolve({ relay_url: '', relay_onion: '' }), defaults), { clear: '', onion: '' });
    assert.deepEqual(await settleRelaySettings(Promise.reject(new Error('kapot')), defaults), defaults);
    assert.deepEqual(await settleRelaySettings(Promise.resolve({ relay_url: 42 }), defaults), defaults);
    assert.deepEqual(await settleRelaySettings(null, defaults), defaults);
  });
});

describe('state display', () => {
  const table: [string, boolean, { dot: string; label: string; hint: string | null; onlineBadge: boolean; box: unknown; countdown: 'started' | 'stopped' }][] = [
    ['on', false, { dot: '#4ade80', label: '🟢 Online', hint: null, onlineBadge: true, box: null, countdown: 'stopped' }],
    ['on', true, { dot: '#c084fc', label: '🧅 Tor', hint: null, onlineBadge: true, box: null, countdown: 'stopped' }],
    ['con', false, { dot: '#facc15', label: '⏳ Verbinden…', hint: null, onlineBadge: false, box: { title: 'Relay verbindt… even geduld' }, countdown: 'started' }],
    ['con', true, { dot: '#facc15', label: '🧅 Tor…', hint: null, onlineBadge: false, box: { title: 'Relay verbindt… even geduld' }, countdown: 'started' }],
    ['err', false, { dot: '#ef4444', label: '❌ Relay fout', hint: '↑ klik opnieuw om te proberen', onlineBadge: false,
      box: { title: 'Relay verbinding mislukt', sub: '→ Klik op de relay-knop om opnieuw te proberen' }, countdown: 'stopped' }],
    ['off', false, { dot: '#475569', label: 'Offline', hint: '↑ klik om online te gaan', onlineBadge: false,
      box: { title: 'Klik "Offline" om online te gaan', sub: '→ Wordt 🟢 Online. Maximaal 30 sec.' }, countdown: 'stopped' }],
    ['bogus', false, { dot: '#475569', label: 'Offline', hint: '↑ klik om online te gaan', onlineBadge: false,
      box: { title: 'Klik "Offline" om online te gaan', sub: '→ Wordt 🟢 Online. Maximaal 30 sec.' }, countdown: 'stopped' }],
  ];
  for (const [state, onion, want] of table) {
    test(`${state}${onion ? ' in onion mode' : ''}`, () => {
      const h = harness(onion ? { clear: 'ws://x.onion' } : {});
      h.r.socket.setRelayUI(state);
      const v = h.states.at(-1)!;
      assert.deepEqual({ dot: v.dot, label: v.label, hint: v.hint, onlineBadge: v.onlineBadge, box: v.box },
        { dot: want.dot, label: want.label, hint: want.hint, onlineBadge: want.onlineBadge, box: want.box });
      assert.equal(h.countdowns.at(-1), want.countdown === 'started' ? '⏳ 30s' : null);
    });
  }

  test('"on" asks for statistics after 500 ms and announces presence after 1 s', async () => {
    const h = harness();
    h.setCore({ myBundle: () => '{"ecdh":"04"}' });
    h.r.socket.toggleRelay();
    h.last().open();
    const stats = () => h.gets.filter((u) => u === 'http://127.0.0.1:8080/api/stats').length;
    const presence = () => h.last().sent.filter((r) => (r.payload as { pType?: string } | undefined)?.pType === 'presence').length;
    assert.equal(stats(), 1);
    assert.equal(presence(), 1);
    await h.clock.advance(499);
    assert.equal(stats(), 1);
    await h.clock.advance(1);
    assert.equal(stats(), 2);
    await h.clock.advance(499);
    assert.equal(presence(), 1);
    await h.clock.advance(1);
    assert.equal(presence(), 2);
  });
});

describe('connecting', () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  test('opening joins the connected conversations in list order, then announces and asks for statistics', () => {
    h.convs = [conv(1, 'aaaaaaaaaaaaaaaa'), conv(2, null), conv(3, 'bbbbbbbbbbbbbbbb', false), conv(4, 'cccccccccccccccc')];
    h.setCore({ myBundle: () => '{"ecdh":"04"}' });
    h.r.socket.toggleRelay();
    assert.deepEqual(h.pings, ['http://127.0.0.1:8080/health']);
    assert.equal(h.last().url, 'ws://127.0.0.1:8080');
    assert.equal(h.state(), 'con');
    h.last().open();
    assert.equal(h.r.socket.isOn(), true);
    assert.equal(h.state(), 'on');
    const sent = h.last().sent.map((r) => `${r.type}:${r.chatHash}`);
    assert.deepEqual(sent, ['join:aaaaaaaaaaaaaaaa', 'join:cccccccccccccccc', 'join:__presence__', 'packet:__presence__']);
    assert.deepEqual(h.last().sent[0], { type: 'join', chatHash: 'aaaaaaaaaaaaaaaa', nick: 'Ik_Zelf1' });
    assert.deepEqual(h.gets, ['http://127.0.0.1:8080/api/stats']);
  });

  test('a wake-up sends a second health request 15 s later', async () => {
    h.r.socket.toggleRelay();
    await h.clock.advance(14_999);
    assert.equal(h.pings.length, 1);
    await h.clock.advance(1);
    assert.deepEqual(h.pings, ['http://127.0.0.1:8080/health', 'http://127.0.0.1:8080/health']);
  });

  test('an error followed by a close keeps exactly one retry pending, at 8 s', async () => {
    h.r.socket.toggleRelay();
    h.last().fail();
    assert.deepEqual(h.states.slice(-2).map((s) => s.state), ['err', 'con']);
    await h.clock.advance(7_999);
    assert.equal(h.sockets.length, 1);
    await h.clock.advance(1);
    assert.equal(h.sockets.length, 2);
    // A relay that stays unreachable: every attempt fails at once, and still
    // there is one attempt per 8 s, never more.
    for (let i = 0; i < 10; i++) {
      h.last().fail();
      await h.clock.advance(8_000);
    }
    assert.equal(h.sockets.length, 12);
    assert.ok(h.sockets.slice(0, -1).every((s) => s.readyState === 3));
  });

  test('a close without error retries after 4 s; a dropped connection comes back', async () => {
    h.r.socket.toggleRelay();
    h.last().open();
    h.last().drop();
    assert.equal(h.r.socket.isOn(), false);
    assert.equal(h.state(), 'con');
    await h.clock.advance(3_999);
    assert.equal(h.sockets.length, 1);
    await h.clock.advance(1);
    assert.equal(h.sockets.length, 2);
    h.last().open();
    assert.equal(h.state(), 'on');
  });

  test('a socket that throws when opened shows the error and retries after 8 s', async () => {
    let calls = 0;
    const h2 = h;
    h2.setEnv({ openSocket: () => { calls++; throw new Error('SyntaxError'); } });
    h.r.socket.toggleRelay();
    assert.equal(h2.state(), 'err');
    await h2.clock.advance(8_000);
    assert.equal(calls, 2);
  });

  test('late events of a closed or replaced socket change nothing', async () => {
    h.r.socket.toggleRelay();
    const old = h.last();
    h.r.socket.toggleRelay(); // off
    h.r.socket.toggleRelay(); // on again: a new socket
    const cur = h.last();
    assert.notEqual(old, cur);
    cur.open();
    old.lateError();
    old.lateClose();
    old.receive({ type: 'peer_joined', peers: 99 });
    assert.equal(h.r.socket.isOn(), true);
    assert.equal(h.state(), 'on');
    assert.ok(!h.counters.includes('99 actief'));
    await h.clock.advance(60_000);
    assert.equal(h.sockets.length, 2, 'no retry was scheduled by the old socket');
  });

  test('switching off while a retry is pending leaves the relay off', async () => {
    h.r.socket.toggleRelay();
    h.last().fail();
    h.r.socket.toggleRelay();
    assert.equal(h.r.socket.isWanted(), false);
    assert.equal(h.state(), 'off');
    await h.clock.advance(60_000);
    assert.equal(h.sockets.length, 1);
  });

  test('switching off closes the socket, forgets it and empties the presence list at once', () => {
    h.r.socket.toggleRelay();
    const s = h.last();
    s.open();
    h.r.socket.toggleRelay();
    assert.equal(s.closed, true);
    assert.equal(h.r.socket.isOn(), false);
    assert.deepEqual(h.presenceDraws.at(-1), []);
    assert.equal(h.state(), 'off');
    s.lateClose();
    assert.equal(h.state(), 'off');
  });

  test('connect while connecting or open makes no second socket', () => {
    h.r.socket.toggleRelay();
    h.r.socket.connectRelay();
    assert.equal(h.sockets.length, 1);
    h.last().open();
    h.r.socket.connectRelay();
    assert.equal(h.sockets.length, 1);
  });

  test('a frame above the relay\'s own limit closes the socket unread; it comes back as after a drop', async () => {
    h.r.socket.toggleRelay();
    const s = h.last();
    s.open();
    const pad = (n: number) => JSON.stringify({ type: 'peer_joined', peers: 7, pad: '' }).replace('""', `"${'x'.repeat(n)}"`);
    const base = pad(0).length;
    s.receive(pad(FRAME_MAX - base));
    assert.equal(h.counters.at(-1), '7 actief', 'a frame at the limit is read');
    s.receive(pad(FRAME_MAX - base + 1).replace('"peers":7', '"peers":8'));
    assert.equal(s.closed, true);
    assert.equal(h.r.socket.isOn(), false);
    assert.ok(!h.counters.includes('8 actief'));
    assert.equal(h.state(), 'con');
    s.lateClose();
    await h.clock.advance(4_000);
    assert.equal(h.sockets.length, 2, 'one retry, as after a lost connection');
    // Binary frames are measured by their size too.
    h.last().open();
    h.last().onmessage?.({ data: { size: FRAME_MAX + 1 } });
    assert.equal(h.last().closed, true);
  });

  test('frames that are not JSON and records the dispatcher cannot take keep the connection up', () => {
    h.r.socket.toggleRelay();
    h.last().open();
    for (const f of ['{nope', 'null', '[1,2]', '"text"', '{"type":"packet","payload":"x"}', '{"type":"packet"}']) h.last().receive(f);
    h.last().receive({ type: 'peer_joined', peers: 4 });
    assert.equal(h.counters.at(-1), '4 actief');
    assert.equal(h.state(), 'on');
  });
});

describe('without an endpoint, automatic start, timers', () => {
  test('no endpoint: toast, tip, relay not wanted, display unchanged', () => {
    const h = harness({ clear: '', host: 'example.org' });
    h.r.socket.toggleRelay();
    assert.deepEqual(h.toasts, [{ text: 'Geen relay geconfigureerd.\nOffline modus: kopieer pakketten handmatig.', bg: undefined }]);
    assert.equal(h.tips, 1);
    assert.equal(h.r.socket.isWanted(), false);
    assert.equal(h.states.length, 0);
    assert.equal(h.sockets.length, 0);
  });

  test('switching and the automatic start wait for the settled settings', async () => {
    const h = harness({ start: false });
    h.r.socket.autoStartRelay();
    await h.clock.advance(1000);
    assert.equal(h.sockets.length, 0);
    assert.equal(h.toasts.length, 0, 'no "no relay" toast before the settings are known');
    h.r.startRelay({ clear: 'ws://127.0.0.1:8080', onion: '' });
    assert.equal(h.sockets.length, 1);
    assert.equal(h.r.socket.isWanted(), true);
  });

  test('opening the app starts the relay after 300 ms, once', async () => {
    const h = harness();
    h.r.socket.autoStartRelay();
    h.r.socket.autoStartRelay();
    await h.clock.advance(299);
    assert.equal(h.sockets.length, 0);
    await h.clock.advance(1);
    assert.equal(h.sockets.length, 1);
    assert.equal(h.r.socket.isWanted(), true);
    assert.equal(h.pings.length, 1);
    h.r.socket.autoStartRelay();
    await h.clock.advance(1000);
    assert.equal(h.sockets.length, 1);
  });

  test('keep-warm every 10 minutes even while off; presence and statistics only while on', async () => {
    const h = harness();
    await h.clock.advance(600_000);
    assert.deepEqual(h.pings, ['http://127.0.0.1:8080/health']);
    assert.deepEqual(h.gets, []);
    await h.clock.advance(600_000);
    assert.equal(h.pings.length, 2);
  });

  test('the countdown counts from 30 to 0 and disappears at once when the socket opens', async () => {
    const h = harness();
    h.r.socket.toggleRelay();
    assert.equal(h.countdowns.at(-1), '⏳ 30s');
    await h.clock.advance(3000);
    assert.deepEqual(h.countdowns.slice(-3), ['⏳ 29s', '⏳ 28s', '⏳ 27s']);
    assert.equal(h.hintSubs.at(-1), '→ Server wekt op… nog ~27 seconden');
    h.last().open();
    assert.equal(h.countdowns.at(-1), null);
    const n = h.countdowns.length;
    await h.clock.advance(5000);
    assert.equal(h.countdowns.length, n, 'no tick after it stopped');
  });

  test('a countdown that runs out hides the badge and the attempt goes on', async () => {
    const h = harness();
    h.r.socket.toggleRelay();
    await h.clock.advance(30_000);
    assert.deepEqual(h.countdowns.slice(-2), ['⏳ 0s', null]);
    assert.equal(h.hintSubs.at(-1), '→ Server wekt op… nog ~0 seconden');
    assert.equal(h.state(), 'con');
    assert.equal(h.states.at(-1)!.label, '⏳ Verbinden…');
    h.last().open();
    assert.equal(h.state(), 'on');
  });
});

describe('onion mode', () => {
  test('no wake-up, keep-warm or statistics; Tor labels, toasts, 8 s retry and the diagnostic lines', async () => {
    const h = harness({ clear: 'wss://relay.example', onion: 'ws://abcdef.onion', host: 'site.onion' });
    h.r.socket.toggleRelay();
    assert.deepEqual(h.logs, ['[relay] Verbinden via Tor hidden service: ws://abcdef.onion']);
    assert.equal(h.states.at(-1)!.label, '🧅 Tor…');
    h.last().open();
    assert.equal(h.states.at(-1)!.label, '🧅 Tor');
    assert.deepEqual(h.toasts.at(-1), { text: '🧅 Verbonden via Tor — maximale anonimiteit', bg: '#581c87' });
    h.last().drop();
    await h.clock.advance(7_999);
    assert.equal(h.sockets.length, 1);
    await h.clock.advance(1);
    assert.equal(h.sockets.length, 2);
    h.last().fail();
    assert.deepEqual(h.toasts.at(-1), { text: '🧅 .onion verbinding mislukt. Gebruik Tor Browser.', bg: '#7c3aed' });
    await h.clock.advance(5000);
    assert.equal(h.logs.at(-1), '[relay] .onion fallback naar clearnet');
    await h.clock.advance(600_000);
    assert.deepEqual(h.pings, []);
    assert.deepEqual(h.gets, []);
  });
});
