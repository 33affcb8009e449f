import { describe, expect, test } from 'vitest';
import { OPTIONS, findOption } from '../../src/views/scripts/editor/options';
import { tokenize } from '../../src/views/scripts/editor/tokens';
import { highlightLine, highlightText, type HlClass } from '../../src/views/scripts/editor/highlight';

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
