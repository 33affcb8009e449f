// What the editor offers for the word being typed, from the text before the cursor on its line.
import { all_settings, type SettingChoice, type SettingType } from '../../../settings/schema';
import { OPTIONS, findOption, type CliOptionEntry } from './options';
import { tokenize } from './tokens';
import {
  CHANNEL_FIELDS,
  CHECK_PHRASES,
  DURATIONS,
  EVENT_PHRASES,
  FILL_INS,
  SCHEDULE_PHRASES,
  SCRIPT_WORDS,
  type Phrase,
} from './vocab';

export interface CompletionContext {
  nodes: { id: string; name: string }[];
  channels: { index: number; name: string }[];
}

export interface SuggestionItem {
  label: string;
  insert: string;
  detail: string;
  tag?: string;
  // Whether a space follows the insertion; unset leaves it to the accept rule.
  space?: boolean;
}

export interface EditorSetting {
  path: string;
  // The section's and the field's JSON names.
  section: string;
  name: string;
  type: SettingType;
  choices: SettingChoice[];
  label: string;
  help: string;
  sectionLabel: string;
  deprecated: boolean;
}

export const SUGGESTION_LIMIT = 60;

let settingsCache: EditorSetting[] | null = null;

export function editorSettings(): EditorSetting[] {
  settingsCache ??= all_settings.map((f) => ({
    path: f.path,
    section: f.sectionJson,
    name: f.json,
    type: f.type,
    choices: f.choices ?? [],
    label: f.label,
    help: f.help,
    sectionLabel: f.sectionLabel,
    deprecated: f.deprecated,
  }));
  return settingsCache;
}

export function findSetting(key: string, settings: EditorSetting[] = editorSettings()): EditorSetting | null {
  return settings.find((s) => s.path === key || `${s.section}.${s.name}` === key) ?? null;
}

const phrases = (list: readonly Phrase[], tag?: string): SuggestionItem[] =>
  list.map((p) => ({ label: p.insert, insert: p.insert, detail: p.about, ...(tag ? { tag } : {}) }));

const durations = (detail: string): SuggestionItem[] => DURATIONS.map((d) => ({ label: d, insert: d, detail }));

const fixed = (...pairs: [string, string][]): SuggestionItem[] =>
  pairs.map(([insert, detail]) => ({ label: insert, insert, detail }));

const nodeItems = (ctx: CompletionContext): SuggestionItem[] =>
  ctx.nodes.map((n) => ({ label: n.id, insert: n.id, detail: n.name, tag: 'node', space: true }));

const channelNames = (ctx: CompletionContext): SuggestionItem[] =>
  ctx.channels.map((c) => {
    const quoted = `"${c.name}"`;
    return { label: quoted, insert: quoted, detail: `Channel ${c.index}`, tag: 'channel', space: true };
  });

const channelNumbers = (ctx: CompletionContext, space?: boolean): SuggestionItem[] =>
  ctx.channels.map((c) => ({
    label: String(c.index),
    insert: String(c.index),
    detail: c.name,
    tag: 'channel',
    ...(space ? { space } : {}),
  }));

function optionTag(o: CliOptionEntry): string | undefined {
  if (o.status === 'notYet') return 'not yet';
  if (o.status === 'zorviOnly') return 'zorvi only';
  if (o.status === 'noEffect') return 'no effect';
  if (o.kind === 'danger') return 'restart/reset';
  if (o.kind === 'settings') return 'settings';
  return undefined;
}

export function optionItems(): SuggestionItem[] {
  return OPTIONS.filter((o) => o.status !== 'connection').map((o) => {
    const tag = optionTag(o);
    return {
      label: o.takes ? `${o.names[0]} ${o.takes}` : o.names[0],
      insert: o.names[0],
      detail: o.help,
      ...(tag ? { tag } : {}),
      space: true,
    };
  });
}

function settingItems(settings: EditorSetting[]): SuggestionItem[] {
  return settings
    .filter((s) => s.type !== 'unsupported' && !s.deprecated)
    .map((s) => ({
      label: s.path,
      insert: s.path,
      detail: `${s.sectionLabel} › ${s.label}` + (s.help ? `: ${s.help}` : ''),
      space: true,
    }));
}

function valueItems(setting: EditorSetting | null): SuggestionItem[] {
  if (!setting) return [];
  if (setting.type === 'bool') return fixed(['true', 'On'], ['false', 'Off']);
  if (setting.type === 'enum')
    return setting.choices.map((c) => ({
      label: c.name,
      insert: c.name,
      detail: c.help && c.help.toLowerCase() !== c.label.toLowerCase() ? `${c.label}: ${c.help}` : c.label,
    }));
  return [];
}

// Items that start with the typed word first, then those that mention it.
export function filterItems(items: SuggestionItem[], typed: string): SuggestionItem[] {
  const w = typed.toLowerCase();
  if (!w) return items.slice(0, SUGGESTION_LIMIT);
  const starts = (i: SuggestionItem) => i.label.toLowerCase().startsWith(w) || i.insert.toLowerCase().startsWith(w);
  const first = items.filter(starts);
  const rest = items.filter((i) => !starts(i) && (i.label.toLowerCase().includes(w) || i.detail.toLowerCase().includes(w)));
  return [...first, ...rest].slice(0, SUGGESTION_LIMIT);
}

function afterWhen(rest: string[], all: string[], ctx: CompletionContext): SuggestionItem[] {
  if (rest.length === 0) return phrases(EVENT_PHRASES, 'event');
  const last = rest[rest.length - 1];
  const beforeLast = rest[rest.length - 2];
  if (last === 'on' || last === 'in') return channelNames(ctx);
  if (last === 'from' || last === 'of' || (last === 'node' && rest.length === 1)) return nodeItems(ctx);
  if (beforeLast === 'node')
    return fixed(['appears', 'Heard for the first time'], ['silent for ', 'Not heard for a while: silent for 2h']);
  if (last === 'for') return durations('How long');
  if (beforeLast === 'of' && all.includes('battery')) return fixed(['below ', 'below 30']);
  if (all.includes('message') || all.includes('messages'))
    return fixed(['on ', 'On a channel'], ['from ', 'From a node'], ['contains ""', 'Containing some text']);
  return [];
}

function afterIf(rest: string[], ctx: CompletionContext): SuggestionItem[] {
  const last = rest[rest.length - 1];
  const beforeLast = rest[rest.length - 2];
  if (rest.length === 0 || last === 'and' || last === 'or' || last === 'not') return phrases(CHECK_PHRASES, 'check');
  if (last === 'of' || (last === 'node' && beforeLast !== 'message')) return nodeItems(ctx);
  if (beforeLast === 'of') return fixed(['below ', 'below 30'], ['above ', 'above 80']);
  if (beforeLast === 'node') return fixed(['heard within ', 'heard within 1h'], ['silent for ', 'silent for 2h']);
  if (last === 'within' || last === 'for') return durations('How long');
  if (last === 'from') return nodeItems(ctx);
  if (last === 'on') return channelNumbers(ctx);
  return [];
}

// After the last option of a command line; null when the list stays closed.
function afterOption(
  raw: string[],
  typed: string,
  ctx: CompletionContext,
  explicit: boolean,
  settings: EditorSetting[],
): SuggestionItem[] {
  let at = -1;
  for (let i = raw.length - 1; i >= 0; i--)
    if (raw[i].startsWith('--')) {
      at = i;
      break;
    }
  const word = at >= 0 ? raw[at] : '';
  const option = at >= 0 ? findOption(word) : null;
  const eq = word.indexOf('=');
  const values = raw.slice(at + 1);
  if (eq >= 0) values.unshift(word.slice(eq + 1));
  const count = values.length;
  const key = option?.dest;

  if ((key === 'set' || key === 'get') && count === 0) return settingItems(settings);
  if (key === 'set' && count === 1) return valueItems(findSetting(values[0], settings));
  if (key === 'ch_set' && count === 0) return phrases(CHANNEL_FIELDS, 'channel');
  if (key === 'ch_set' && count === 1) {
    const field = values[0].toLowerCase();
    if (field === 'psk')
      return ['random', 'none', 'default', 'simple1'].map((k) => ({ label: k, insert: k, detail: 'Channel key' }));
    if (field.endsWith('enabled') || field.endsWith('muted')) return valueItems(findSetting('bluetooth.enabled', settings));
    return [];
  }
  if (key === 'ch_index' && count === 0) return channelNumbers(ctx, true);
  if (option?.takes && count === 0) {
    const aboutNodes = /node|dest/i.test(option.takes) || /node|dest/i.test(option.dest);
    if (aboutNodes || key === 'dest' || key === 'traceroute') return nodeItems(ctx);
  }
  const asked = typed !== '' || explicit;
  if ((option && !option.takes && asked) || (!option && asked) || (option && explicit)) return optionItems();
  return [];
}

function candidates(
  raw: string[],
  typed: string,
  ctx: CompletionContext,
  explicit: boolean,
  settings: EditorSetting[],
): SuggestionItem[] {
  const prev = raw.map((w) => w.toLowerCase());
  if (prev.length === 0) {
    if (!typed && !explicit) return [];
    if (typed.startsWith('-')) return optionItems();
    return SCRIPT_WORDS.map((w) => ({
      label: w.word,
      insert: w.word,
      detail: w.about,
      tag: w.word === 'meshtastic' ? 'command' : 'word',
      space: w.word !== 'stop',
    }));
  }
  const first = prev[0];
  if (first === 'when') {
    const article = prev[1] === 'a' || prev[1] === 'an' ? prev[1] : null;
    const items = afterWhen(prev.slice(article ? 2 : 1), prev, ctx);
    if (!article) return items;
    // "when a " already holds the article that "a new node appears" starts with.
    return items.map((i) => (i.insert.startsWith(`${article} `) ? { ...i, insert: i.insert.slice(article.length + 1) } : i));
  }
  if (first === 'every') return prev.length === 1 ? phrases(SCHEDULE_PHRASES, 'schedule') : [];
  if (first === 'wait') return prev.length === 1 ? durations('How long to pause') : [];
  if (first === 'if') return afterIf(prev.slice(1), ctx);
  if (first === 'else' && prev[1] === 'if') return afterIf(prev.slice(2), ctx);
  if (first === 'else') return prev.length === 1 ? [{ label: 'if', insert: 'if ', detail: 'else if <check>' }] : [];
  if (first === 'log' || first === 'say' || first === 'stop' || first === 'at') return [];
  if (typed.startsWith('-')) return optionItems();
  return afterOption(raw, typed, ctx, explicit, settings);
}

export function suggest(
  before: string,
  ctx: CompletionContext,
  explicit: boolean,
  settings: EditorSetting[] = editorSettings(),
): { items: SuggestionItem[]; from: number } | null {
  if (before.trimStart().startsWith('#')) return null;

  const brace = /\{[a-z_]*$/.exec(before);
  if (brace) return shown(filterItems(phrases(FILL_INS, 'fills in'), brace[0]), brace[0], brace.index);

  const tokens = tokenize(before);
  const last = tokens[tokens.length - 1];
  // Inside a quote that is still open, whatever has been typed is text, not a word to complete.
  if (last && last.quoted && !last.closed) return null;
  const atGap = before === '' || /\s$/.test(before);
  const typed = atGap || !last ? '' : last.text;
  const from = atGap || !last ? before.length : last.start;
  const raw = (atGap ? tokens : tokens.slice(0, -1)).map((t) => t.text);
  return shown(filterItems(candidates(raw, typed, ctx, explicit, settings), typed), typed, from);
}

function shown(items: SuggestionItem[], typed: string, from: number) {
  if (items.length === 0) return null;
  if (items.length === 1 && items[0].insert === typed) return null;
  return { items, from };
}
