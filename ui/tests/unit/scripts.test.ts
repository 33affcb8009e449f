import { describe, expect, test } from 'vitest';
import {
  EXAMPLES,
  appendRule,
  browse,
  defaultTrigger,
  duplicateOf,
  hasRule,
  newScript,
  remember,
  ruleText,
  saveName,
  sendStep,
  summary,
  type History,
  type Step,
  type Trigger,
} from '../../src/views/scripts/scripts';

describe('script text', () => {
  test.each([
    ['  when connected\n  log up', true],
    ['EVERY 5m\n  log tick', true],
    ['# a comment\nat 8:00\n  log morning', true],
    ['whenever\n  log no', false],
    ['log when connected', false],
    ['', false],
  ])('hasRule(%j) is %s', (source, rule) => {
    expect(hasRule(source)).toBe(rule);
  });

  test('the list line is the first trigger, else the first command, else Empty', () => {
    expect(summary('log a', ['when a radio connects', 'every 5m'])).toBe('when a radio connects');
    expect(summary('\n  # note\n  --info\nlog b', [])).toBe('--info');
    expect(summary('# only a comment\n\n', undefined)).toBe('Empty');
  });

  test('a duplicate drops the permissions and keeps the source', () => {
    const s = { ...newScript('Base', 'log x'), id: 's1', enabled: true, background: true, sendIntervalSecs: 300 };
    s.perms = { settings: true, danger: true };
    expect(duplicateOf(s)).toEqual(newScript('Base (copy)', 'log x'));
    expect(duplicateOf({ ...s, name: '' }).name).toBe('Untitled (copy)');
  });

  test.each([
    ['Auto-reply', 'Auto-reply.txt'],
    ['  a/b: c?  ', 'ab c.txt'],
    ['Ünïcode 1_2', 'Ünïcode 1_2.txt'],
    ['***', 'script.txt'],
  ])('saveName(%j) is %j', (name, file) => {
    expect(saveName(name)).toBe(file);
  });

  test('every example ends with a line break and the auto-reply answers on channel 1', () => {
    expect(EXAMPLES.map((e) => e.name)).toEqual([
      'Auto-reply',
      'Relay check-in',
      'Silent-node alert',
      'Morning roll call',
      'Welcome new nodes',
    ]);
    for (const e of EXAMPLES) expect(e.source.endsWith('\n')).toBe(true);
    expect(EXAMPLES[0].source).toContain('  meshtastic --sendtext "Base OK at {time}" --ch-index 1\n');
  });
});

describe('rule builder', () => {
  const t = (over: Partial<Trigger>): Trigger => ({ ...defaultTrigger(), ...over });
  const rows: [Partial<Trigger>, string][] = [
    [{}, 'when message on channel 1'],
    [{ text: 'say "hi"', node: '!0000abcd' }, `when message on channel 1 contains "say 'hi'" from !0000abcd`],
    [{ kind: 'direct', text: 'ping' }, 'when direct message contains "ping"'],
    [{ kind: 'silent' }, 'when node !a3f2c19e silent for 2h'],
    [{ kind: 'battery', node: '!00000001', percent: 20 }, 'when battery of !00000001 below 20'],
    [{ kind: 'appears' }, 'when a new node appears'],
    [{ kind: 'appears', node: '!00000002' }, 'when node !00000002 appears'],
    [{ kind: 'daily' }, 'every day at 20:00'],
    [{ kind: 'interval' }, 'every 30m'],
    [{ kind: 'connected' }, 'when connected'],
  ];
  test.each(rows)('trigger %j writes %j', (over, line) => {
    expect(ruleText(t(over), [sendStep('1')])).toBe(`${line}\n  meshtastic --sendtext "…" --ch-index 1\n`);
  });

  test('each step kind writes its line', () => {
    const steps: Step[] = [
      { kind: 'send', text: 'a "b"', channel: '2', node: '' },
      { kind: 'dm', text: '', channel: '0', node: '' },
      { kind: 'dm', text: 'x', channel: '0', node: '!00000009' },
      { kind: 'telemetry', text: '', channel: '0', node: '' },
      { kind: 'traceroute', text: '', channel: '0', node: '!00000003' },
      { kind: 'log', text: 'seen {node}', channel: '0', node: '' },
    ];
    expect(ruleText(t({ kind: 'connected' }), steps).split('\n')).toEqual([
      'when connected',
      `  meshtastic --sendtext "a 'b'" --ch-index 2`,
      '  meshtastic --sendtext "…" --dest {sender_id}',
      '  meshtastic --sendtext "x" --dest !00000009',
      '  meshtastic --request-telemetry --dest !a3f2c19e',
      '  meshtastic --traceroute !00000003',
      '  log seen {node}',
      '',
    ]);
  });

  test('a rule goes after a blank line, or alone into a blank source', () => {
    expect(appendRule('log a\n\n  \n', 'when connected\n')).toBe('log a\n\nwhen connected\n');
    expect(appendRule('  \n', 'when connected\n')).toBe('when connected\n');
  });
});

describe('command history', () => {
  test('a repeated line is kept once; Up walks back, Down returns to an empty input', () => {
    let h: History = { entries: [], position: -1 };
    expect(browse(h, 1)).toBeNull();
    h = remember(h, '--info');
    h = remember(h, '--info');
    h = remember(h, '--nodes');
    expect(h.entries).toEqual(['--nodes', '--info']);
    const texts: string[] = [];
    for (const step of [1, 1, 1, -1, -1, -1] as const) {
      const moved = browse(h, step)!;
      h = moved.history;
      texts.push(moved.text);
    }
    expect(texts).toEqual(['--nodes', '--info', '--info', '--nodes', '', '']);
    expect(remember({ entries: ['a'], position: 1 }, 'b')).toEqual({ entries: ['b', 'a'], position: -1 });
  });
});
