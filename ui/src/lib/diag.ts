// The Diagnostics view's rules: the order of findings, the connection test's channels, estimate,
// texts and packet lines, and the History tab's shares and day bars.
import { isPrivateKey } from './chat-rules';
import { BROADCAST } from './naming';

export type Level = 'ok' | 'info' | 'warn' | 'problem';

export interface Finding {
  id: string;
  level: Level;
  title: string;
  detail: string | null;
  fix: string | null;
  fixLabel: string | null;
  commands: string[];
  link: string | null;
}

export type Tone = 'ok' | 'warn' | 'bad';

const LEVEL_RANK: Record<string, number> = { problem: 0, warn: 1, info: 2, ok: 3 };

/** Worst first; equal levels keep their order (a level of another name goes last). */
export function sortFindings(findings: readonly Finding[]): Finding[] {
  return findings
    .map((f, i) => ({ f, i, rank: LEVEL_RANK[f.level] ?? 4 }))
    .sort((a, b) => a.rank - b.rank || a.i - b.i)
    .map((x) => x.f);
}

/** What "Copy this finding" copies. */
export function findingText(f: Pick<Finding, 'title' | 'detail'>): string {
  return f.detail ? `${f.title}\n${f.detail}` : f.title;
}

const OUTCOME_WORDS: Record<string, string> = {
  confirmed: 'Confirmed',
  repeated: 'Passed on, no answer',
  failed: 'Failed',
  unconfirmed: 'No answer',
  waiting: 'No answer yet',
};

export function outcomeWord(outcome: string): string {
  return OUTCOME_WORDS[outcome] ?? outcome;
}

export const TAB_IDS = ['radio', 'node', 'history', 'compare', 'log'] as const;
export type TabId = (typeof TAB_IDS)[number];
export const TABS: { id: TabId; label: string }[] = [
  { id: 'radio', label: 'This radio' },
  { id: 'node', label: 'A node' },
  { id: 'history', label: 'History' },
  { id: 'compare', label: 'Compare' },
  { id: 'log', label: 'Radio log' },
];

/** Tabs that work without a radio; the others ask for one. */
export function tabNeedsRadio(tab: string): boolean {
  return tab !== 'radio' && tab !== 'compare';
}

// ---- the connection test

export const MAX_TEST_PACKETS = 5;
export const DEFAULT_TEST_PACKETS = 3;

export interface TestChannel {
  index: number;
  name: string;
}

/** Channels the test may compare with: in use and with a key of their own. */
export function privateChannels(channels: readonly Record<string, any>[]): TestChannel[] {
  return channels
    .filter((c) => c?.role && c.role !== 'DISABLED' && isPrivateKey(c.settings?.psk))
    .map((c) => ({ index: c.index ?? 0, name: c.settings?.name || `Channel ${c.index ?? 0}` }));
}

/** The hop limit the test waits by: the radio's own, 3 when it has none (0 is never set). */
export function testHopLimit(lora: Record<string, any> | null | undefined): number {
  const h = lora?.hopLimit;
  return typeof h === 'number' && h > 0 ? h : 3;
}

/** The longest the test can take, in seconds. */
export function testEstimateSeconds(hopLimit: number, packets: number, withChannel: boolean): number {
  return 30 + 10 * hopLimit + packets * (22 + 8 * hopLimit) * (withChannel ? 2 : 1);
}

export function estimateText(seconds: number): string {
  const minutes = Math.ceil(seconds / 60);
  return `up to about ${minutes} ${seconds > 60 ? 'minutes' : 'minute'}`;
}

/** The set-up's two lines: what the test transmits, and where its packets show and how long it takes. */
export function testSetupLines(packets: number, name: string, channel: string | null, seconds: number): [string, string] {
  const first =
    'This transmits: one traceroute (the way there and back), then ' +
    `${packets} small test ${packets === 1 ? 'packet' : 'packets'} that ${name}'s radio must acknowledge` +
    (channel ? `, and as many on ${channel}` : '') +
    '.';
  const second =
    `Test packets are short numbered messages ("Zorvi connection test 1/${packets}"), so they show in your chat with ${name}` +
    (channel ? ` and on ${channel}` : '') +
    `. It takes ${estimateText(seconds)}.`;
  return [first, second];
}

export interface ConnTestStep {
  step?: string;
  i?: number;
  of?: number;
}

/** The running card's status after a progress event; steps it doesn't name keep the text. */
export function stepText(e: ConnTestStep | null | undefined, current: string): string {
  switch (e?.step) {
    case 'trace':
      return 'Traceroute: asking the way there and back…';
    case 'packet':
      return `Test packet ${e.i} of ${e.of}…`;
    case 'channel':
      return `Channel packet ${e.i} of ${e.of}…`;
    default:
      return current;
  }
}

export interface TestPacket {
  packetId: number;
  to: number;
  outcome: string;
  title: string;
  ms: number | null;
  hops: number | null;
  code: string | null;
}

export interface PacketLine {
  label: string;
  outcome: string;
  tone: Tone;
  time: string | null;
}

/** One line per test packet, direct ones first; each kind is numbered from 1. */
export function packetLines(packets: readonly TestPacket[], channelPackets: readonly TestPacket[]): PacketLine[] {
  let direct = 0;
  let channel = 0;
  return [...packets, ...channelPackets].map((p) => {
    const onChannel = p.to === BROADCAST;
    const n = onChannel ? ++channel : ++direct;
    const word = outcomeWord(p.outcome) + (p.code ? ` (${p.code})` : '');
    const tone: Tone = p.outcome === 'confirmed' ? 'ok' : p.outcome === 'failed' ? 'bad' : 'warn';
    let time: string | null = null;
    if (p.ms != null) {
      time = `${(p.ms / 1000).toFixed(1)} s`;
      if (p.hops != null) time += `, ${p.hops} ${p.hops === 1 ? 'hop' : 'hops'}`;
    }
    return { label: `${onChannel ? 'Channel' : 'Direct'} ${n}`, outcome: word, tone, time };
  });
}

// ---- the History tab

export const PERIODS = [
  { days: 1, label: 'Last day' },
  { days: 7, label: 'Last week' },
  { days: 30, label: 'Last month' },
] as const;

export interface Tally {
  sent: number;
  confirmed: number;
  unconfirmed: number;
  failed: number;
}

export interface HistoryRow {
  node: number;
  tally: Tally;
  oneWay: boolean;
  days: [number, number, number][];
}

/** The confirmed share in whole percent, none when nothing concluded; low below 50. */
export function confirmedShare(t: Tally): { percent: number; low: boolean } | null {
  const concluded = t.confirmed + t.unconfirmed + t.failed;
  if (concluded === 0) return null;
  const percent = Math.round((t.confirmed * 100) / concluded);
  return { percent, low: percent < 50 };
}

export interface DayBar {
  day: number;
  height: number;
  tone: Tone;
  tip: string;
}

export function dayBar([day, sent, confirmed]: [number, number, number], dateText: (t: number) => string): DayBar {
  const height = Math.min(16, Math.max(4, 4 + 2 * sent));
  const tone: Tone = confirmed >= sent ? 'ok' : confirmed === 0 ? 'bad' : 'warn';
  return { day, height, tone, tip: `${dateText(day)}: ${confirmed} of ${sent} confirmed` };
}

// ---- the node picker and the fixes

/** Every node but the radio's own, by display name. */
export function pickerNodes(nums: readonly number[], own: number | null, name: (n: number) => string) {
  return nums
    .filter((n) => n !== own)
    .map((num) => ({ num, name: name(num) }))
    .sort((a, b) => a.name.localeCompare(b.name) || a.num - b.num);
}

export interface FixHooks {
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  openTest: () => void;
  showRadioTab: () => void;
  /** A note shown while the fix runs. */
  note: (text: string) => void;
}

/**
 * Runs a node finding's fix and answers the note to show under it (null: none). Without a node
 * only "radioCheck" can run. A failure rejects with the back end's sentence.
 */
export async function runNodeFix(fix: string, node: number | null, hooks: FixHooks): Promise<string | null> {
  if (fix === 'radioCheck') {
    hooks.showRadioTab();
    return null;
  }
  if (node == null) return null;
  switch (fix) {
    case 'exchangeKeys': {
      hooks.note('Sending your node info and asking for theirs…');
      const answered = await hooks.call('exchange_keys', { node });
      return answered
        ? 'They answered with their node info: keys exchanged.'
        : 'Sent yours; no answer from them yet. Their key arrives with their next node info.';
    }
    case 'favourite':
      await hooks.call('node_action', { node, action: 'favorite' });
      return 'Favourited on your radio. Ask them to favourite you too.';
    case 'acceptKey':
      await hooks.call('accept_key', { node });
      return 'Accepted.';
    case 'testConnection':
      hooks.openTest();
      return null;
    default:
      return null;
  }
}

// ---- the Compare tab

/** A name as it goes into a file name: ASCII letters, digits, "_", "-" and spaces kept, runs of space as one "-". */
export function fileNamePart(name: string): string {
  const kept = name
    .replace(/[^A-Za-z0-9_\- ]/g, '')
    .trim()
    .replace(/ +/g, '-');
  return kept || 'radio';
}

/** The name the save dialog proposes for a diagnostics file about `theirs`. */
export function diagFileName(mine: string, theirs: string): string {
  return `zorvi-diagnostics-${fileNamePart(mine)}-for-${fileNamePart(theirs)}.json`;
}

export const COMPARE_PERIODS = [
  { days: 1, label: 'day' },
  { days: 7, label: 'week' },
  { days: 30, label: 'month' },
] as const;

export interface CompareRow {
  label: string;
  mine: string;
  theirs: string;
  mustMatch: boolean;
  same: boolean;
}

export interface CompareMessage {
  direction: 'out' | 'in';
  packetId: number;
  time: number;
  senderSaw: string;
  arrived?: boolean | null;
}

export interface Comparison {
  mine: string;
  theirs: string;
  rows: CompareRow[];
  findings: Finding[];
  messages: CompareMessage[];
}

/** What a message line says of its arrival, and its tone (none: nobody can tell). */
export function arrivalText(arrived: boolean | null | undefined): { text: string; tone: Tone | null } {
  if (arrived === true) return { text: 'arrived', tone: 'ok' };
  if (arrived === false) return { text: 'never arrived', tone: 'bad' };
  return { text: "can't tell (their Zorvi wasn't connected)", tone: null };
}

// ---- the Radio log tab

export interface RadioLine {
  t: number;
  source: string;
  text: string;
}

/** Messages sent shortly before the recording began still count as the user's. */
export const OWN_MESSAGE_LEAD_MS = 5000;
export const RECENT_LOG_MS = 120_000;

export const packetHex = (id: number) => (id >>> 0).toString(16).padStart(8, '0');

/** The packet ids, as the radio's log writes them, of the user's messages since `start`. */
export function ownPacketIds(
  conversations: Record<string, readonly { outgoing: boolean; time: number; packetId: number }[]>,
  start: number,
): Set<string> {
  const ids = new Set<string>();
  for (const list of Object.values(conversations)) {
    for (const m of list) {
      if (m.outgoing && m.time >= start - OWN_MESSAGE_LEAD_MS && m.packetId) ids.add(packetHex(m.packetId));
    }
  }
  return ids;
}

export function aboutOwn(text: string, ids: ReadonlySet<string>): boolean {
  const lower = text.toLowerCase();
  for (const id of ids) if (lower.includes(id)) return true;
  return false;
}

/** The radio's lines between the start and (when stopped) the stop, both included. */
export function recordedLines(log: readonly RadioLine[], start: number | null, stop: number | null): RadioLine[] {
  if (start == null) return [];
  return log.filter((l) => l.source === 'radio' && l.t >= start && (stop == null || l.t <= stop));
}

/** How many of the radio's lines arrived in the last two minutes. */
export function recentRadioLines(log: readonly RadioLine[], now: number): number {
  return log.filter((l) => l.source === 'radio' && l.t >= now - RECENT_LOG_MS).length;
}

/** The saved form of the shown lines: ISO UTC time, a space and the text, one per line. */
export function radioLogText(lines: readonly RadioLine[]): string {
  return lines.map((l) => `${new Date(l.t).toISOString()} ${l.text}`).join('\n');
}
