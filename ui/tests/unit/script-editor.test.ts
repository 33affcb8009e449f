import { describe, expect, test } from 'vitest';
import { OPTIONS, findOption } from '../../src/views/scripts/editor/options';
import { tokenize } from '../../src/views/scripts/editor/tokens';
import { highlightLine, highlightText, type HlClass } from '../../src/views/scripts/editor/highlight';
import {
  editorSettings,
  findSetting,
  suggest,
  type CompletionContext,
  type SuggestionItem,
} from '../../src/views/scripts/editor/suggest';
import { acceptSuggestion, enterKey, insertAtCursor, tabKey } from '../../src/views/scripts/editor/edit';
import {
  CHANNEL_FIELDS,
  CHECK_PHRASES,
  DURATIONS,
  EVENT_PHRASES,
  FILL_INS,
  SCHEDULE_PHRASES,
  SCRIPT_WORDS,
} from '../../src/views/scripts/editor/vocab';

describe('the option list', () => {
  test('holds 100 options with keys made from their main spelling', () => {
    expect(OPTIONS).toHaveLength(100);
    for (const o of OPTIONS) {
      const key = o.names[0] === '--subnet' ? 'tunnel_net' : o.names[0].slice(2).replace(/-/g, '_');
      expect(o.dest, o.names[0]).toBe(key);
      expect(o.help, o.names[0]).toMatch(/^[A-Z].*\.$/);
    }
    expect(new Set(OPTIONS.flatMap((o) => o.names)).size).toBe(OPTIONS.flatMap((o) => o.names).length);
  });

  test.each([
    ['--ch-longmod', '--ch-longmod'],
    ['--ch-longmoderate', '--ch-longmod'],
    ['--ch-long', null],
    ['--setl', null],
    ['--setla', '--setlat'],
    ['--seturl', '--ch-set-url'],
    ['--sendt=hi there', '--sendtext'],
    ['--set=lora.region', '--set'],
    ['--nosuch', null],
    ['--', null],
    ['', null],
  ])('%j names %s', (word, main) => {
    expect(findOption(word)?.names[0] ?? null).toBe(main);
  });
});

describe('tokens', () => {
  const shape = (line: string) => tokenize(line).map((t) => [t.text, t.start, t.quoted, t.closed]);
  test.each<[string, (string | number | boolean)[][]]>([
    ['', []],
    ['   ', []],
    ['  when  connected', [['when', 2, false, true], ['connected', 8, false, true]]],
    [
      'meshtastic --sendtext "Base up" --ch-index 1',
      [
        ['meshtastic', 0, false, true],
        ['--sendtext', 11, false, true],
        ['"Base up"', 22, true, true],
        ['--ch-index', 32, false, true],
        ['1', 43, false, true],
      ],
    ],
    ['log "say \\"hi\\"" x', [['log', 0, false, true], ['"say \\"hi\\""', 4, true, true], ['x', 17, false, true]]],
    ["x 'a \\' b", [['x', 0, false, true], ["'a \\'", 2, true, true], ['b', 8, false, true]]],
    ['when message contains "open ', [['when', 0, false, true], ['message', 5, false, true], ['contains', 13, false, true], ['"open ', 22, true, false]]],
    ["say 'never closed", [['say', 0, false, true], ["'never closed", 4, true, false]]],
    ['x "ends in \\', [['x', 0, false, true], ['"ends in \\', 2, true, false]]],
    ['--name="a b"', [['--name="a', 0, false, true], ['b"', 10, false, true]]],
    ['"a"b\tc', [['"a"', 0, true, true], ['b', 3, false, true], ['c', 5, false, true]]],
  ])('%j', (line, expected) => {
    expect(shape(line)).toEqual(expected);
  });
});

describe('highlighting', () => {
  const classes = (line: string) =>
    highlightLine(line)
      .filter((s) => s.text.trim() !== '')
      .map((s) => [s.text, s.cls]);

  test.each<[string, [string, HlClass][]]>([
    [
      'when a new node appears',
      [['when', 'keyword'], ['a', 'keyword2'], ['new', 'keyword2'], ['node', 'keyword2'], ['appears', 'keyword2']],
    ],
    ['meshtastic --ch-long', [['meshtastic', 'command'], ['--ch-long', 'option-bad']]],
    ['meshtastic --ch-longmod', [['meshtastic', 'command'], ['--ch-longmod', 'option-settings']]],
    ['--noproto', [['--noproto', 'option-bad']]],
    ['meshtastic --test --reboot --set lora.region EU_868', [
      ['meshtastic', 'command'], ['--test', 'option-bad'], ['--reboot', 'option-danger'], ['--set', 'option-settings'],
      ['lora.region', 'plain'], ['EU_868', 'plain'],
    ]],
    ['zorvi --info --dest=!a3f2c19e --nosuch', [
      ['zorvi', 'command'], ['--info', 'option'], ['--dest=!a3f2c19e', 'option'], ['--nosuch', 'option-bad'],
    ]],
    ['  --sendtext "Hi {sender}, it is {time}" --ch-index 1', [
      ['--sendtext', 'option'], ['"Hi ', 'string'], ['{sender}', 'fill'], [', it is ', 'string'], ['{time}', 'fill'],
      ['"', 'string'], ['--ch-index', 'option'], ['1', 'number'],
    ]],
    ['log Battery {battery}% at {time} from !a3f2c19e', [
      ['log', 'keyword'], ['Battery', 'plain'], ['{battery}', 'fill'], ['%', 'plain'], ['at', 'plain'],
      ['{time}', 'fill'], ['from', 'plain'], ['!a3f2c19e', 'plain'],
    ]],
    ['SAY "{text}" {Bad}', [['SAY', 'keyword'], ['"', 'plain'], ['{text}', 'fill'], ['"', 'plain'], ['{Bad}', 'plain']]],
    ['if battery of !A3F2C19E below 30%', [
      ['if', 'keyword'], ['battery', 'keyword2'], ['of', 'keyword2'], ['!A3F2C19E', 'node'], ['below', 'keyword2'],
      ['30%', 'number'],
    ]],
    ['when node ^all silent for 2h', [
      ['when', 'keyword'], ['node', 'keyword2'], ['^all', 'node'], ['silent', 'keyword2'], ['for', 'keyword2'], ['2h', 'number'],
    ]],
    ['every Mondays at 9:00am', [['every', 'keyword'], ['Mondays', 'keyword2'], ['at', 'keyword2'], ['9:00am', 'number']]],
    ['wait 1.5minutes', [['wait', 'keyword'], ['1.5minutes', 'number']]],
    ['if time between 22:00 and 6pm', [
      ['if', 'keyword'], ['time', 'keyword2'], ['between', 'keyword2'], ['22:00', 'number'], ['and', 'keyword2'], ['6pm', 'number'],
    ]],
    ['meshtastic --dest !123456789 message 123:4 10x', [
      ['meshtastic', 'command'], ['--dest', 'option'], ['!123456789', 'plain'], ['message', 'plain'], ['123:4', 'plain'],
      ['10x', 'plain'],
    ]],
    ['when message contains "{sender', [
      ['when', 'keyword'], ['message', 'keyword2'], ['contains', 'keyword2'], ['"{sender', 'string'],
    ]],
    ['hello world', [['hello', 'plain'], ['world', 'plain']]],
  ])('%j', (line, expected) => {
    expect(classes(line)).toEqual(expected);
  });

  test.each(['# when a new node appears every day at 8:00 --reboot', '   #  when connected'])(
    'a comment line is one comment span: %j',
    (line) => {
      expect(highlightLine(line)).toEqual([{ text: line, cls: 'comment' }]);
    },
  );

  test('the spans of each line give back the text exactly', () => {
    const text =
      '  when message on "Storm Ops"  contains \'x\'\t \n\n# note\n    meshtastic --sendtext "{text} \\" ok" --ch-index 2   \nlog {sender}!';
    const lines = highlightText(text);
    expect(lines).toHaveLength(5);
    expect(lines.map((spans) => spans.map((s) => s.text).join('')).join('\n')).toBe(text);
    expect(lines[1]).toEqual([]);
    for (const spans of lines) for (const s of spans) expect(s.text).not.toBe('');
  });
});

describe('suggestions', () => {
  const ctx: CompletionContext = {
    nodes: [
      { id: '!a3f2c19e', name: 'Rooftop 1' },
      { id: '!0badcafe', name: 'Hill' },
    ],
    channels: [
      { index: 0, name: 'LongFast' },
      { index: 1, name: 'Storm Ops' },
    ],
  };
  const labels = (before: string, explicit = false) => suggest(before, ctx, explicit)?.items.map((i) => i.label) ?? null;
  const events = EVENT_PHRASES.map((p) => p.insert);
  const checks = CHECK_PHRASES.map((p) => p.insert);

  test.each<[string, boolean, string[] | null]>([
    [
      '--se',
      false,
      [
        '--set FIELD VALUE', '--set-canned-message SET_CANNED_MESSAGE', '--set-ringtone RINGTONE', '--set-owner SET_OWNER',
        '--set-owner-short SET_OWNER_SHORT', '--set-ham SET_HAM', '--set-is-unmessageable SET_IS_UNMESSAGEABLE',
        '--setalt SETALT', '--setlat SETLAT', '--setlon SETLON', '--sendtext TEXT', '--set-favorite-node !xxxxxxxx',
        '--set-ignored-node !xxxxxxxx', '--set-time TIMESTAMP', '--seriallog LOG_DESTINATION',
        // These only mention it in their help.
        '--private', '--ack',
      ],
    ],
    ['when ', false, events],
    ['when a ', false, events],
    ['when an ', false, events],
    ['when dis', false, ['disconnected']],
    ['when message in ', false, ['"LongFast"', '"Storm Ops"']],
    ['when message on ', false, ['"LongFast"', '"Storm Ops"']],
    ['when message on "Storm Ops" ', false, ['on ', 'from ', 'contains ""']],
    ['when message from ', false, ['!a3f2c19e', '!0badcafe']],
    ['when node ', false, ['!a3f2c19e', '!0badcafe']],
    ['when a node ', false, ['!a3f2c19e', '!0badcafe']],
    ['when node !a3f2c19e ', false, ['appears', 'silent for ']],
    ['when node !a3f2c19e silent for ', false, DURATIONS.slice()],
    ['when battery of ', false, ['!a3f2c19e', '!0badcafe']],
    ['when battery of !a3f2c19e ', false, ['below ']],
    ['when connected ', false, null],
    ['if battery of !a3f2c19e ', false, ['below ', 'above ']],
    ['if ', false, checks],
    ['if node !a3f2c19e heard within 1h and ', false, checks],
    ['if not ', false, checks],
    ['if node ', false, ['!a3f2c19e', '!0badcafe']],
    ['if node !a3f2c19e ', false, ['heard within ', 'silent for ']],
    ['if node !a3f2c19e heard within ', false, DURATIONS.slice()],
    ['if message from ', false, ['!a3f2c19e', '!0badcafe']],
    ['if message on ', false, ['0', '1']],
    ['else ', false, ['if']],
    ['else if ', false, checks],
    ['else if battery of !0badcafe ', false, ['below ', 'above ']],
    ['else stop ', true, null],
    ['every ', false, SCHEDULE_PHRASES.map((p) => p.insert)],
    ['every mo', false, ['monday at 9:00']],
    ['every day at ', true, null],
    ['wait ', false, DURATIONS.slice()],
    ['wait 5m ', true, null],
    ['log ', true, null],
    ['say hello {', false, FILL_INS.map((f) => f.insert)],
    ['at ', true, null],
    ['stop ', true, null],
    ['', false, null],
    ['', true, SCRIPT_WORDS.map((w) => w.word)],
    ['meshtastic --set lora.region ', false, editorSettings().find((s) => s.path === 'lora.region')!.choices.map((c) => c.name)],
    ['--set lora.modemPreset LONG', false, ['LONG_FAST', 'LONG_SLOW', 'LONG_MODERATE', 'LONG_TURBO', 'VERY_LONG_SLOW']],
    ['--set=lora.use_preset ', false, ['true', 'false']],
    ['--set bluetooth.enabled ', false, ['true', 'false']],
    ['--set lora.hop_limit ', false, null],
    ['--set lora.region EU_868 ', false, null],
    ['--ch-set ', false, CHANNEL_FIELDS.map((f) => f.insert)],
    ['--ch-set psk ', false, ['random', 'none', 'default', 'simple1']],
    ['--ch-set module_settings.is_muted ', false, ['true', 'false']],
    ['--ch-set name ', false, null],
    ['--ch-index ', false, ['0', '1']],
    ['--dest ', false, ['!a3f2c19e', '!0badcafe']],
    ['meshtastic --sendtext hi --dest ', false, ['!a3f2c19e', '!0badcafe']],
    ['--traceroute ', false, ['!a3f2c19e', '!0badcafe']],
    ['--remove-node ', false, ['!a3f2c19e', '!0badcafe']],
    ['--dest !a3f2c19e ', false, null],
    ['--info ', false, null],
    ['meshtastic ', false, null],
    ['meshtastic --sendtext hi ', false, null],
    ['{sen', false, ['{sender}', '{sender_id}']],
    ['when message contains "st', true, null],
    ['when message contains "still open ', true, null],
    ["log 'open", true, null],
    ['# when ', true, null],
    ['   # meshtastic --se', true, null],
  ])('%j (explicit %s)', (before, explicit, expected) => {
    expect(labels(before, explicit)).toEqual(expected);
  });

  test('each list replaces from the start of the word, or from the brace of a fill-in', () => {
    expect(suggest('  meshtastic --set lora.re', ctx, false)?.from).toBe(19);
    expect(suggest('  meshtastic --set ', ctx, false)?.from).toBe(19);
    expect(suggest('meshtastic --sendtext "Hi {se', ctx, false)?.from).toBe(26);
    expect(suggest('log at {', ctx, false)?.from).toBe(7);
  });

  test('items carry their detail, tag and space', () => {
    const first = (before: string, explicit = false) => suggest(before, ctx, explicit)!.items[0];
    expect(first('', true)).toEqual({ label: 'meshtastic', insert: 'meshtastic', detail: SCRIPT_WORDS[0].about, tag: 'command', space: true });
    expect(first('st')).toMatchObject({ insert: 'stop', tag: 'word', space: false });
    expect(first('when message on ')).toEqual({ label: '"LongFast"', insert: '"LongFast"', detail: 'Channel 0', tag: 'channel', space: true });
    expect(first('when node ')).toEqual({ label: '!a3f2c19e', insert: '!a3f2c19e', detail: 'Rooftop 1', tag: 'node', space: true });
    expect(first('if message on ')).toEqual({ label: '0', insert: '0', detail: 'LongFast', tag: 'channel' });
    expect(first('--ch-index ')).toMatchObject({ insert: '0', space: true });
    expect(first('{t')).toEqual({ label: '{text}', insert: '{text}', detail: 'The message', tag: 'fills in' });
    expect(first('wait ').detail).toBe('How long to pause');
    expect(first('--set bluetooth.enabled ')).toEqual({ label: 'true', insert: 'true', detail: 'On' });
    const tags = (typed: string) => suggest(typed, ctx, false)!.items[0];
    expect(tags('--noprot')).toMatchObject({ label: '--noproto', tag: 'not yet', space: true });
    expect(tags('--liste')).toMatchObject({ tag: 'zorvi only' });
    expect(tags('--debugl')).toMatchObject({ insert: '--debuglib', tag: 'no effect' });
    expect(tags('--factory-reset-d')).toMatchObject({ tag: 'restart/reset' });
    expect(tags('--ch-add-')).toMatchObject({ label: '--ch-add-url URL', tag: 'settings' });
    expect(tags('--node')).not.toHaveProperty('tag');
  });

  test('the settings after --set and --get leave out deprecated and unsupported ones', () => {
    const settings = editorSettings();
    const hidden = settings.filter((s) => s.deprecated || s.type === 'unsupported').map((s) => s.path);
    expect(hidden).toEqual(expect.arrayContaining(['display.gps_format', 'network.ipv4_config']));
    const offered = labels('meshtastic --set ')!;
    expect(offered).toHaveLength(60);
    expect(offered.slice(0, 2)).toEqual(['device.role', 'device.serial_enabled']);
    expect(offered).toContain('display.units');
    for (const typed of ['', 'display.', 'network.', 'gps']) {
      const items = suggest('--get ' + typed, ctx, false)!.items;
      expect(items.length).toBeGreaterThan(0);
      for (const i of items) expect(hidden).not.toContain(i.insert);
    }
    const role = suggest('--set ', ctx, false)!.items[0];
    expect(role).toMatchObject({ insert: 'device.role', space: true });
    expect(role.detail).toMatch(/^Device › Role: ./);
    expect(suggest('--set device.serial_en', ctx, false)!.items[0].detail).toBe('Device › Serial enabled');
  });

  test('a choice shows its help only when it says more than its label', () => {
    const settings = [
      {
        path: 'lora.region', section: 'lora', name: 'region', type: 'enum' as const, label: 'Region', help: '',
        sectionLabel: 'LoRa', deprecated: false,
        choices: [
          { name: 'EU_868', label: 'EU 868', help: 'Europe, 868 MHz' },
          { name: 'US', label: 'US', help: 'us' },
          { name: 'CN', label: 'China', help: '' },
        ],
      },
    ];
    expect(suggest('--set lora.region ', ctx, false, settings)!.items.map((i) => i.detail)).toEqual([
      'EU 868: Europe, 868 MHz', 'US', 'China',
    ]);
    expect(findSetting('lora.region', settings)?.name).toBe('region');
    expect(findSetting('lora.modemPreset')?.path).toBe('lora.modem_preset');
    expect(findSetting('lora.nosuch')).toBe(null);
  });

  test('an explicit request lists the options where a typed word would', () => {
    const options = OPTIONS.filter((o) => o.status !== 'connection');
    expect(options).toHaveLength(96);
    for (const before of ['meshtastic ', '--info ', '--sendtext hi ', '--dest !a3f2c19e ']) {
      expect(labels(before, true)).toHaveLength(60);
      expect(labels(before, true)![0]).toBe('--version');
    }
    expect(labels('meshtastic --', false)).toHaveLength(60);
    expect(labels('--info sup')![0]).toBe('--support');
    expect(labels('meshtastic --port')).toEqual(null);
  });

  test('one item equal to the typed word hides the list', () => {
    expect(labels('wait 1d')).toBe(null);
    expect(labels('--ch-longmod')).toBe(null);
    expect(labels('--ch-longmoderate')).toBe(null);
    expect(labels('{sender_id}')).toBe(null);
    expect(labels('wait 1')).toEqual(['1m', '10m', '1h', '1d']);
    expect(labels('--reboot')).toEqual(['--reboot', '--reboot-ota']);
  });
});

describe('accepting a suggestion', () => {
  const item = (insert: string, space?: boolean): SuggestionItem => ({ label: insert, insert, detail: '', ...(space === undefined ? {} : { space }) });
  // The cursor is at the end of the text, or at its "|".
  test.each<[string, string, number, SuggestionItem, string, number]>([
    ['the cursor lands between two quotes', 'when mes', 5, item('message contains ""'), 'when message contains ""', 23],
    ['an option takes a space', 'meshtastic --se', 11, item('--set', true), 'meshtastic --set ', 17],
    ['no space after a space', 'when ', 5, item('message on '), 'when message on ', 16],
    ['no space after "="', 'meshtastic --de', 11, item('--dest=', true), 'meshtastic --dest=', 18],
    ['no space before white space', 'meshtastic --se| --ch-index 1', 11, item('--set', true), 'meshtastic --set --ch-index 1', 16],
    ['no space when the item says so', 'st', 0, item('stop', false), 'stop', 4],
    ['no space for a plain insert left open', 'wait 3', 5, item('30s'), 'wait 30s', 8],
    ['a space for an insert that starts a command', '  mesh', 2, item('meshtastic'), '  meshtastic ', 13],
    ['a space for a word that starts a rule', 'wh', 0, item('when'), 'when ', 5],
  ])('%s', (_, marked, from, it, expected, cursor) => {
    const at = marked.includes('|') ? marked.indexOf('|') : marked.length;
    expect(acceptSuggestion(marked.replace('|', ''), at, from, it)).toEqual({ text: expected, cursor });
  });

  test('after "when a " the new-node event does not repeat the article', () => {
    for (const typed of ['when a ', 'when a ne']) {
      const found = suggest(typed, { nodes: [], channels: [] }, false)!;
      const it = found.items.find((i) => i.label === 'a new node appears')!;
      expect(acceptSuggestion(typed, typed.length, found.from, it).text).toBe('when a new node appears');
    }
  });

  test('the word is replaced on the cursor line only, up to the cursor', () => {
    const text = 'log a\n  when mes\nstop';
    const cursor = text.indexOf('mes') + 3;
    expect(acceptSuggestion(text, cursor, 7, item('message contains ""'))).toEqual({
      text: 'log a\n  when message contains ""\nstop',
      cursor: 'log a\n  when message contains "'.length,
    });
    expect(acceptSuggestion('--sefoo', 4, 0, item('--set', true))).toEqual({ text: '--set foo', cursor: 6 });
  });
});

describe('keys and outside inserts', () => {
  const at = (marked: string) => {
    const start = marked.indexOf('|');
    const rest = marked.slice(start + 1);
    const end = rest.indexOf('|');
    return end < 0
      ? { text: marked.replace('|', ''), selStart: start, selEnd: start }
      : { text: marked.slice(0, start) + rest.replace('|', ''), selStart: start, selEnd: start + end };
  };
  const show = (e: { text: string; cursor: number }) => e.text.slice(0, e.cursor) + '|' + e.text.slice(e.cursor);

  test.each([
    ['  if battery of !a3f2c19e below 30|', '  if battery of !a3f2c19e below 30\n    |'],
    ['  meshtastic --info|', '  meshtastic --info\n  |'],
    ['when connected|\nlog x', 'when connected\n  |\nlog x'],
    ['  ELSE|', '  ELSE\n    |'],
    ['\tevery 5m|', '\tevery 5m\n\t  |'],
    ['at 8:00|', 'at 8:00\n  |'],
    ['whenever|', 'whenever\n|'],
    ['  # if|', '  # if\n  |'],
    ['  log a|b', '  log a\n  |b'],
    ['  if x |and more|', '  if x \n    |'],
    [' | if x', ' \n | if x'],
  ])('Enter on %j', (before, after) => {
    const { text, selStart, selEnd } = at(before);
    expect(show(enterKey(text, selStart, selEnd))).toBe(after);
  });

  test.each([
    ['log|', 'log  |'],
    ['a|bc|d', 'a  |d'],
  ])('Tab on %j', (before, after) => {
    const { text, selStart, selEnd } = at(before);
    expect(show(tabKey(text, selStart, selEnd))).toBe(after);
  });

  test.each([
    ['|', 'meshtastic --info', 'meshtastic --info|'],
    ['log x\n   |', 'wait 2m', 'log x\n   wait 2m|'],
    ['  meshtastic|', '--info', '  meshtastic --info|'],
    ['meshtastic |', '--info', 'meshtastic --info|'],
    ['log hi|\nstop', '{time}', 'log hi {time}|\nstop'],
    ['log |old| x', '{date}', 'log {date}| x'],
  ])('inserting into %j', (before, ins, after) => {
    const { text, selStart, selEnd } = at(before);
    expect(show(insertAtCursor(text, selStart, selEnd, ins))).toBe(after);
  });
});
