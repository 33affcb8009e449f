import { describe, expect, test, vi } from 'vitest';
import {
  aboutOwn,
  arrivalText,
  confirmedShare,
  diagFileName,
  fileNamePart,
  ownPacketIds,
  radioLogText,
  recentRadioLines,
  recordedLines,
  dayBar,
  estimateText,
  findingText,
  packetLines,
  pickerNodes,
  privateChannels,
  runNodeFix,
  sortFindings,
  stepText,
  testEstimateSeconds,
  testHopLimit,
  testSetupLines,
  type Finding,
  type TestPacket,
} from '../../src/lib/diag';

const finding = (id: string, level: Finding['level']): Finding => ({
  id, level, title: id, detail: null, fix: null, fixLabel: null, commands: [], link: null,
});
const packet = (over: Partial<TestPacket>): TestPacket => ({
  packetId: 1, to: 5, outcome: 'confirmed', title: '', ms: null, hops: null, code: null, ...over,
});

describe('findings', () => {
  test('worst first, equal levels in their given order', () => {
    const list = [
      finding('a', 'ok'), finding('b', 'warn'), finding('c', 'info'), finding('d', 'problem'),
      finding('e', 'warn'), finding('f', 'ok'), finding('g', 'problem'),
    ];
    expect(sortFindings(list).map((f) => f.id)).toEqual(['d', 'g', 'b', 'e', 'c', 'a', 'f']);
    expect(list.map((f) => f.id).join('')).toBe('abcdefg');
  });

  test('the copied text has the detail on a line of its own, only when there is one', () => {
    expect(findingText({ title: 'Weak signal', detail: 'You hear Bob at -13.0 dB.' })).toBe(
      'Weak signal\nYou hear Bob at -13.0 dB.',
    );
    expect(findingText({ title: 'Favourite', detail: null })).toBe('Favourite');
    expect(findingText({ title: 'Favourite', detail: '' })).toBe('Favourite');
  });
});

describe('the connection test', () => {
  test.each([
    // hop limit, packets, channel, seconds, text
    [3, 3, false, 198, 'up to about 4 minutes'],
    [3, 3, true, 336, 'up to about 6 minutes'],
    [1, 1, false, 70, 'up to about 2 minutes'],
    [7, 5, false, 490, 'up to about 9 minutes'],
  ])('hop limit %i, %i packets, channel %s: %i s, %s', (h, p, c, seconds, text) => {
    expect(testEstimateSeconds(h, p, c)).toBe(seconds);
    expect(estimateText(seconds)).toBe(text);
  });

  test('a minute is singular up to 60 seconds', () => {
    expect(estimateText(52)).toBe('up to about 1 minute');
    expect(estimateText(60)).toBe('up to about 1 minute');
    expect(estimateText(61)).toBe('up to about 2 minutes');
  });

  test('the hop limit is the radio’s own, 3 when it has none', () => {
    expect(testHopLimit({ hopLimit: 5 })).toBe(5);
    expect(testHopLimit({ region: 'EU_868' })).toBe(3);
    expect(testHopLimit({ hopLimit: 0 })).toBe(3);
    expect(testHopLimit(undefined)).toBe(3);
  });

  test('the set-up says what goes out and that the packets show in the chat', () => {
    expect(testSetupLines(1, 'Bob', null, 106)).toEqual([
      "This transmits: one traceroute (the way there and back), then 1 small test packet that Bob's radio must acknowledge.",
      'Test packets are short numbered messages ("Zorvi connection test 1/1"), so they show in your chat with Bob. ' +
        'It takes up to about 2 minutes.',
    ]);
    const [first, second] = testSetupLines(3, 'Bob', 'Hikers', 336);
    expect(first).toBe(
      "This transmits: one traceroute (the way there and back), then 3 small test packets that Bob's radio must acknowledge, and as many on Hikers.",
    );
    expect(second).toBe(
      'Test packets are short numbered messages ("Zorvi connection test 1/3"), so they show in your chat with Bob and on Hikers. ' +
        'It takes up to about 6 minutes.',
    );
  });

  test('only channels in use with a key of 16 bytes or more are offered', () => {
    const key16 = btoa('0123456789abcdef');
    expect(
      privateChannels([
        { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } },
        { index: 1, role: 'SECONDARY', settings: { name: 'Hikers', psk: key16 } },
        { index: 2, role: 'SECONDARY', settings: { psk: key16 } },
        { index: 3, role: 'DISABLED', settings: { psk: key16 } },
        { index: 4, settings: { psk: key16 } },
        { index: 5, role: 'SECONDARY', settings: { psk: btoa('0123456789abcde') } },
        { index: 6, role: 'SECONDARY', settings: { psk: 'not base64!' } },
      ]),
    ).toEqual([
      { index: 1, name: 'Hikers' },
      { index: 2, name: 'Channel 2' },
    ]);
  });

  test('progress steps set the status; other steps keep it', () => {
    expect(stepText({ step: 'trace' }, 'Starting…')).toBe('Traceroute: asking the way there and back…');
    expect(stepText({ step: 'packet', i: 1, of: 3 }, 'x')).toBe('Test packet 1 of 3…');
    expect(stepText({ step: 'channel', i: 2, of: 3 }, 'x')).toBe('Channel packet 2 of 3…');
    expect(stepText({ step: 'packetDone', i: 1 }, 'Test packet 1 of 3…')).toBe('Test packet 1 of 3…');
    expect(stepText(null, 'Starting…')).toBe('Starting…');
  });

  test('packet lines number direct and channel packets apart, with outcome, code, time and hops', () => {
    const lines = packetLines(
      [
        packet({ ms: 4250, hops: 1 }),
        packet({ outcome: 'failed', code: 'PKI_FAILED' }),
        packet({ outcome: 'repeated', ms: 1000 }),
      ],
      [packet({ to: 4294967295, outcome: 'repeated', ms: 800 }), packet({ to: 4294967295, outcome: 'odd', ms: 0, hops: 2 })],
    );
    expect(lines).toEqual([
      { label: 'Direct 1', outcome: 'Confirmed', tone: 'ok', time: '4.3 s, 1 hop' },
      { label: 'Direct 2', outcome: 'Failed (PKI_FAILED)', tone: 'bad', time: null },
      { label: 'Direct 3', outcome: 'Passed on, no answer', tone: 'warn', time: '1.0 s' },
      { label: 'Channel 1', outcome: 'Passed on, no answer', tone: 'warn', time: '0.8 s' },
      { label: 'Channel 2', outcome: 'odd', tone: 'warn', time: '0.0 s, 2 hops' },
    ]);
    expect(packetLines([packet({ outcome: 'unconfirmed' }), packet({ outcome: 'waiting' })], []).map((l) => l.outcome)).toEqual([
      'No answer',
      'No answer yet',
    ]);
  });
});

describe('the history', () => {
  test('the confirmed share is rounded, low below 50, and absent when nothing concluded', () => {
    expect(confirmedShare({ sent: 6, confirmed: 3, unconfirmed: 1, failed: 2 })).toEqual({ percent: 50, low: false });
    expect(confirmedShare({ sent: 3, confirmed: 1, unconfirmed: 2, failed: 0 })).toEqual({ percent: 33, low: true });
    expect(confirmedShare({ sent: 200, confirmed: 99, unconfirmed: 101, failed: 0 })).toEqual({ percent: 50, low: false });
    expect(confirmedShare({ sent: 2, confirmed: 0, unconfirmed: 0, failed: 0 })).toBeNull();
  });

  test.each([
    // sent, confirmed, height, tone
    [1, 1, 6, 'ok'],
    [3, 0, 10, 'bad'],
    [5, 2, 14, 'warn'],
    [9, 9, 16, 'ok'],
  ])('a day with %i sent and %i confirmed is %i px, %s', (sent, confirmed, height, tone) => {
    const bar = dayBar([86_400_000, sent, confirmed], () => 'the day');
    expect(bar).toEqual({ day: 86_400_000, height, tone, tip: `the day: ${confirmed} of ${sent} confirmed` });
  });
});

describe('the node picker', () => {
  test('leaves out the own radio and sorts by name', () => {
    const names: Record<number, string> = { 1: 'Base camp', 5: 'bob', 7: 'Alice', 9: 'Carl' };
    expect(pickerNodes([1, 5, 7, 9], 1, (n) => names[n]).map((c) => c.num)).toEqual([7, 5, 9]);
  });
});

describe('node fixes', () => {
  const hooks = () => ({ call: vi.fn(async () => true as unknown), openTest: vi.fn(), showRadioTab: vi.fn(), note: vi.fn() });

  test('radioCheck works without a node; the others need one', async () => {
    const h = hooks();
    expect(await runNodeFix('radioCheck', null, h)).toBeNull();
    expect(h.showRadioTab).toHaveBeenCalledOnce();
    for (const fix of ['exchangeKeys', 'favourite', 'acceptKey', 'testConnection']) {
      expect(await runNodeFix(fix, null, h)).toBeNull();
    }
    expect(h.call).not.toHaveBeenCalled();
    expect(h.openTest).not.toHaveBeenCalled();
  });

  test('each fix calls its command and answers its note', async () => {
    const h = hooks();
    expect(await runNodeFix('exchangeKeys', 5, h)).toBe('They answered with their node info: keys exchanged.');
    expect(h.note).toHaveBeenCalledWith('Sending your node info and asking for theirs…');
    h.call.mockResolvedValueOnce(false);
    expect(await runNodeFix('exchangeKeys', 5, h)).toBe(
      'Sent yours; no answer from them yet. Their key arrives with their next node info.',
    );
    expect(await runNodeFix('favourite', 5, h)).toBe('Favourited on your radio. Ask them to favourite you too.');
    expect(await runNodeFix('acceptKey', 5, h)).toBe('Accepted.');
    expect(await runNodeFix('testConnection', 5, h)).toBeNull();
    expect(h.openTest).toHaveBeenCalledOnce();
    expect(h.call.mock.calls).toEqual([
      ['exchange_keys', { node: 5 }],
      ['exchange_keys', { node: 5 }],
      ['node_action', { node: 5, action: 'favorite' }],
      ['accept_key', { node: 5 }],
    ]);
  });

  test('a failing command rejects with its sentence', async () => {
    const h = hooks();
    h.call.mockRejectedValueOnce('No radio connected');
    await expect(runNodeFix('acceptKey', 5, h)).rejects.toBe('No radio connected');
  });
});

describe('the Compare tab', () => {
  test.each([
    ["Ridge's Relay #2", 'Ridges-Relay-2'],
    ['  Base   camp\t1 ', 'Base-camp1'],
    ['under_score-dash', 'under_score-dash'],
    ['Zoë 🚀 Ñandú', 'Zo-and'],
    ['#!?*', 'radio'],
    ['', 'radio'],
  ])('the file name part of %j is %j', (name, part) => {
    expect(fileNamePart(name)).toBe(part);
  });

  test('the proposed file name names both radios', () => {
    expect(diagFileName('Base 1', "Ridge's Relay #2")).toBe('zorvi-diagnostics-Base-1-for-Ridges-Relay-2.json');
  });

  test.each([
    [true, 'arrived', 'ok'],
    [false, 'never arrived', 'bad'],
    [null, "can't tell (their Zorvi wasn't connected)", null],
    [undefined, "can't tell (their Zorvi wasn't connected)", null],
  ])('arrived %s reads %j', (arrived, text, tone) => {
    expect(arrivalText(arrived)).toEqual({ text, tone });
  });
});

describe('the Radio log tab', () => {
  const start = 1_000_000;
  const msg = (packetId: number, time: number, outgoing = true) => ({ packetId, time, outgoing });

  test('own packet ids: outgoing, sent up to 5 s before the start, as 8 hex digits', () => {
    const ids = ownPacketIds(
      {
        'dm:5': [msg(0xab, start - 4000), msg(0xcd, start - 6000), msg(0xdeadbeef, start + 10)],
        'ch:0': [msg(0x1234, start + 20, false), msg(0x5678, start - 5000)],
      },
      start,
    );
    expect([...ids].sort()).toEqual(['000000ab', '00005678', 'deadbeef']);
  });

  test('a line is about the user when its text holds an id in any case', () => {
    const ids = new Set(['deadbeef']);
    expect(aboutOwn('[Router] Enqueued local (id=0xDEADBEEF fr=0x9)', ids)).toBe(true);
    expect(aboutOwn('[Router] Enqueued local (id=0xdeadbee0)', ids)).toBe(false);
    expect(aboutOwn('anything', new Set())).toBe(false);
  });

  const line = (t: number, source = 'radio', text = `at ${t}`) => ({ t, source, text });
  const log = [line(9), line(10), line(11, 'app'), line(15), line(20), line(21)];

  test.each([
    [null, null, []],
    [10, null, [10, 15, 20, 21]],
    [10, 20, [10, 15, 20]],
  ])('recorded from %s to %s', (from, to, times) => {
    expect(recordedLines(log, from, to).map((l) => l.t)).toEqual(times);
  });

  test('recent lines count only the radio in the last two minutes', () => {
    expect(recentRadioLines([line(0), line(1000), line(1000, 'app'), line(121_000)], 121_000)).toBe(2);
  });

  test('saved lines carry ISO UTC times', () => {
    expect(radioLogText([line(Date.UTC(2026, 0, 2, 3, 4, 5, 6), 'radio', 'one'), line(0, 'radio', 'two')])).toBe(
      '2026-01-02T03:04:05.006Z one\n1970-01-01T00:00:00.000Z two',
    );
  });
});
