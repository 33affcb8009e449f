// Colour classes for each part of a script line.
import { findOption } from './options';
import { tokenize } from './tokens';

export type HlClass =
  | 'comment'
  | 'keyword'
  | 'keyword2'
  | 'command'
  | 'option'
  | 'option-settings'
  | 'option-danger'
  | 'option-bad'
  | 'string'
  | 'fill'
  | 'node'
  | 'number'
  | 'plain';

export interface Span {
  text: string;
  cls: HlClass;
}

const KEYWORDS = new Set(['when', 'every', 'at', 'if', 'else', 'wait', 'log', 'say', 'stop']);
const COMMAND_WORDS = new Set(['meshtastic', 'zorvi']);
const DAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
const SECOND_LEVEL = new Set([
  ...('message messages on in from contains containing node silent for battery of below above appears direct ' +
    'day and or not between time heard within a an new any connected disconnected at channel if').split(' '),
  ...DAYS,
  ...DAYS.map((d) => d + 's'),
]);

const NODE_REF = /^(?:![0-9a-f]{1,8}|\^all)$/i;
const NUMBER =
  /^(?:\d+(?:\.\d+)?(?:s|m|h|d|%|sec|min|secs|mins|hour|hours|day|days|second|seconds|minute|minutes)?|\d{1,2}(?::\d{2})?(?:am|pm)?)$/i;
const FILL_IN = /\{[a-z_]+\}/g;

export function optionClass(word: string): HlClass {
  const option = findOption(word);
  if (!option || option.status === 'notYet') return 'option-bad';
  if (option.kind === 'danger') return 'option-danger';
  if (option.kind === 'settings') return 'option-settings';
  return 'option';
}

// `text` in class `cls`, with every fill-in in it split out.
function withFills(text: string, cls: HlClass, out: Span[]) {
  let at = 0;
  for (const m of text.matchAll(FILL_IN)) {
    const i = m.index ?? 0;
    if (i > at) out.push({ text: text.slice(at, i), cls });
    out.push({ text: m[0], cls: 'fill' });
    at = i + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), cls });
}

function firstClass(word: string): HlClass {
  if (KEYWORDS.has(word.toLowerCase())) return 'keyword';
  if (COMMAND_WORDS.has(word)) return 'command';
  if (word.startsWith('-')) return optionClass(word);
  return 'plain';
}

export function highlightLine(line: string): Span[] {
  if (line.trimStart().startsWith('#')) return line ? [{ text: line, cls: 'comment' }] : [];
  const out: Span[] = [];
  const tokens = tokenize(line);
  let at = 0;
  const first = tokens[0]?.text.toLowerCase() ?? '';
  const textLine = first === 'log' || first === 'say';
  const keywordLine = KEYWORDS.has(first);
  tokens.forEach((t, n) => {
    if (t.start > at) out.push({ text: line.slice(at, t.start), cls: 'plain' });
    at = t.start + t.text.length;
    if (n === 0) {
      out.push({ text: t.text, cls: firstClass(t.text) });
    } else if (textLine) {
      withFills(t.text, 'plain', out);
    } else if (t.quoted) {
      withFills(t.text, 'string', out);
    } else if (t.text.startsWith('--')) {
      out.push({ text: t.text, cls: optionClass(t.text) });
    } else if (NODE_REF.test(t.text)) {
      out.push({ text: t.text, cls: 'node' });
    } else if (keywordLine && SECOND_LEVEL.has(t.text.toLowerCase())) {
      out.push({ text: t.text, cls: 'keyword2' });
    } else if (NUMBER.test(t.text)) {
      out.push({ text: t.text, cls: 'number' });
    } else {
      withFills(t.text, 'plain', out);
    }
  });
  if (at < line.length) out.push({ text: line.slice(at), cls: 'plain' });
  return out;
}

export function highlightText(text: string): Span[][] {
  return text.split('\n').map(highlightLine);
}
