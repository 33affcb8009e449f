// The plain parts of the Scripts view: the templates, the rule builder's text, and the command
// box's history.
import type { ScriptDef } from '../../stores/scripts.svelte';

const lines = (...l: string[]) => l.map((x) => x + '\n').join('');

export interface Example {
  name: string;
  about: string;
  source: string;
}

export const EXAMPLES: readonly Example[] = [
  {
    name: 'Auto-reply',
    about: 'Answer "status" on a channel, for a base station or relay.',
    source: lines(
      '# Answers anyone who asks for "status" on channel 1.',
      'when message on channel 1 contains "status"',
      '  meshtastic --sendtext "Base OK at {time}" --ch-index 1',
    ),
  },
  {
    name: 'Relay check-in',
    about: "Every evening, ask a relay for its battery and warn the group if it's low.",
    source: lines(
      "# Replace !a3f2c19e with your relay's ID (Nodes screen).",
      'every day at 20:00',
      '  meshtastic --request-telemetry --dest !a3f2c19e',
      '  wait 2m',
      '  if battery of !a3f2c19e below 30',
      '    meshtastic --sendtext "Relay battery is below 30%" --ch-index 1',
    ),
  },
  {
    name: 'Silent-node alert',
    about: "Tell the group when a node hasn't been heard for a while.",
    source: lines(
      '# Replace "Rooftop 1" with the node\'s name or ID.',
      'when node "Rooftop 1" silent for 2h',
      '  meshtastic --sendtext "Rooftop 1 hasn\'t been heard for 2 hours" --ch-index 1',
    ),
  },
  {
    name: 'Morning roll call',
    about: 'Send a check-in prompt at the same time every day.',
    source: lines('at 8:00', '  meshtastic --sendtext "Morning check-in: reply with your name and status" --ch-index 1'),
  },
  {
    name: 'Welcome new nodes',
    about: "Log every new radio that appears, so you know who's around.",
    source: lines('when a new node appears', '  log New node: {node} ({node_id})'),
  },
];

export const BLANK_SOURCE = lines('# One meshtastic command per line, e.g.', '# meshtastic --sendtext "Hello" --ch-index 1');

export function newScript(name: string, source: string): ScriptDef {
  return {
    id: '',
    name,
    source,
    enabled: false,
    background: null,
    perms: { settings: false, danger: false },
    sendIntervalSecs: 30,
    updated: 0,
  };
}

/** A copy under "{name} (copy)" with the new-script defaults: no permissions carry over. */
export function duplicateOf(s: ScriptDef): ScriptDef {
  return newScript(`${s.name || 'Untitled'} (copy)`, s.source);
}

/** A line whose first word is when, every or at (any case, any indentation). */
export function hasRule(source: string): boolean {
  return source.split('\n').some((l) => /^(when|every|at)$/i.test(l.trim().split(/\s+/)[0] ?? ''));
}

/** The list's second line: the first trigger, else the first line that is not blank or a comment. */
export function summary(source: string, triggers: string[] | undefined): string {
  if (triggers?.length) return triggers[0];
  const line = source.split('\n').find((l) => l.trim() !== '' && !l.trim().startsWith('#'));
  return line?.trim() ?? 'Empty';
}

export function saveName(name: string): string {
  const kept = name.replace(/[^\p{L}\p{N}_\- ]+/gu, '').trim();
  return (kept || 'script') + '.txt';
}

export const INTERVALS = [
  { value: 10, label: '10 s' },
  { value: 30, label: '30 s' },
  { value: 60, label: '1 min' },
  { value: 300, label: '5 min' },
  { value: 900, label: '15 min' },
] as const;

export type TriggerKind = 'message' | 'direct' | 'silent' | 'battery' | 'appears' | 'daily' | 'interval' | 'connected';
export type StepKind = 'send' | 'dm' | 'telemetry' | 'traceroute' | 'log';

export const TRIGGERS: readonly { kind: TriggerKind; label: string }[] = [
  { kind: 'message', label: 'A message arrives on a channel' },
  { kind: 'direct', label: 'A direct message arrives' },
  { kind: 'silent', label: 'A node goes quiet' },
  { kind: 'battery', label: "A node's battery runs low" },
  { kind: 'appears', label: 'A node appears' },
  { kind: 'daily', label: 'Every day at a time' },
  { kind: 'interval', label: 'Every so often' },
  { kind: 'connected', label: 'The radio connects' },
];

export const STEPS: readonly { kind: StepKind; label: string }[] = [
  { kind: 'send', label: 'Send to a channel' },
  { kind: 'dm', label: 'Send a direct message' },
  { kind: 'telemetry', label: 'Ask for battery' },
  { kind: 'traceroute', label: 'Trace route' },
  { kind: 'log', label: 'Write to the log' },
];

export const EVERY = [
  { value: '5m', label: 'Every 5 minutes' },
  { value: '15m', label: 'Every 15 minutes' },
  { value: '30m', label: 'Every 30 minutes' },
  { value: '1h', label: 'Every 1 hour' },
  { value: '3h', label: 'Every 3 hours' },
  { value: '6h', label: 'Every 6 hours' },
  { value: '12h', label: 'Every 12 hours' },
] as const;

export interface Trigger {
  kind: TriggerKind;
  channel: string;
  text: string;
  node: string;
  duration: string;
  percent: number;
  time: string;
  every: string;
}

export interface Step {
  kind: StepKind;
  text: string;
  channel: string;
  node: string;
}

export const defaultTrigger = (): Trigger => ({
  kind: 'message',
  channel: '1',
  text: '',
  node: '',
  duration: '2h',
  percent: 30,
  time: '20:00',
  every: '30m',
});

export const sendStep = (channel: string): Step => ({ kind: 'send', text: '', channel, node: '' });

const SAMPLE = '!a3f2c19e';
export const quote = (text: string) => `"${text.replaceAll('"', "'")}"`;
const filled = (text: string) => quote(text === '' ? '…' : text);

export function ruleLine(t: Trigger): string {
  const endings = (t.text ? ` contains ${quote(t.text)}` : '') + (t.node ? ` from ${t.node}` : '');
  switch (t.kind) {
    case 'message':
      return `when message on channel ${t.channel}${endings}`;
    case 'direct':
      return `when direct message${endings}`;
    case 'silent':
      return `when node ${t.node || SAMPLE} silent for ${t.duration}`;
    case 'battery':
      return `when battery of ${t.node || SAMPLE} below ${t.percent}`;
    case 'appears':
      return t.node ? `when node ${t.node} appears` : 'when a new node appears';
    case 'daily':
      return `every day at ${t.time}`;
    case 'interval':
      return `every ${t.every}`;
    case 'connected':
      return 'when connected';
  }
}

export function stepLine(s: Step): string {
  switch (s.kind) {
    case 'send':
      return `meshtastic --sendtext ${filled(s.text)} --ch-index ${s.channel}`;
    case 'dm':
      return `meshtastic --sendtext ${filled(s.text)} --dest ${s.node || '{sender_id}'}`;
    case 'telemetry':
      return `meshtastic --request-telemetry --dest ${s.node || SAMPLE}`;
    case 'traceroute':
      return `meshtastic --traceroute ${s.node || SAMPLE}`;
    case 'log':
      return `log ${s.text}`;
  }
}

export function ruleText(t: Trigger, steps: Step[]): string {
  return [ruleLine(t), ...steps.map((s) => '  ' + stepLine(s))].join('\n') + '\n';
}

/** The source with the rule appended after a blank line. */
export function appendRule(source: string, rule: string): string {
  const kept = source.trimEnd();
  return kept === '' ? rule : kept + '\n\n' + rule;
}

/** The command box's history, newest first, and where Up and Down have got to (−1: not browsing). */
export interface History {
  entries: string[];
  position: number;
}

export function remember(h: History, line: string): History {
  const entries = h.entries[0] === line ? h.entries : [line, ...h.entries];
  return { entries, position: -1 };
}

/** Up (+1) or Down (−1): the new position and the text for the input. */
export function browse(h: History, step: 1 | -1): { history: History; text: string } | null {
  if (step === 1) {
    if (h.entries.length === 0) return null;
    const position = Math.min(h.position + 1, h.entries.length - 1);
    return { history: { ...h, position }, text: h.entries[position] };
  }
  const position = Math.max(h.position - 1, -1);
  return { history: { ...h, position }, text: position === -1 ? '' : h.entries[position] };
}

const two = (n: number) => String(n).padStart(2, '0');
export function clock(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
