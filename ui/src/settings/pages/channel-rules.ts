// The Channels page's rules: which channel a slot shows, what its key means, and how a link's
// channels land in the slots.
import type { PendingChange } from '../pending-rules';

type Json = Record<string, any>;
export interface Channel {
  index?: number;
  role?: string;
  settings?: Json;
}

export const SLOTS = 8;

export const PRECISIONS: { value: number; label: string }[] = [
  { value: 0, label: "Don't share position" },
  { value: 10, label: 'Within ~23 km' },
  { value: 11, label: 'Within ~12 km' },
  { value: 12, label: 'Within ~6 km' },
  { value: 13, label: 'Within ~3 km' },
  { value: 14, label: 'Within ~1.5 km' },
  { value: 15, label: 'Within ~700 m' },
  { value: 16, label: 'Within ~350 m' },
  { value: 17, label: 'Within ~180 m' },
  { value: 18, label: 'Within ~90 m' },
  { value: 19, label: 'Within ~45 m' },
  { value: 32, label: 'Exact position' },
];

/** The target's own channel in slot i, or nothing. A record without an index is slot 0. */
export function targetChannel(channels: Channel[] | null | undefined, i: number): Channel | undefined {
  return (channels ?? []).find((c) => (c?.index ?? 0) === i);
}

/** What slot i shows: the pending edit, else the target's channel, else an empty slot. */
export function shownChannel(i: number, pending: unknown, channels: Channel[] | null | undefined): Channel {
  if (pending && typeof pending === 'object') return pending as Channel;
  const own = targetChannel(channels, i);
  if (own) return { ...own, index: i, role: own.role ?? 'DISABLED', settings: own.settings ?? {} };
  return { index: i, role: i === 0 ? 'PRIMARY' : 'DISABLED', settings: {} };
}

export const isEnabled = (c: Channel) => (c.role ?? 'DISABLED') !== 'DISABLED';

/** The slot as the radio has it, for a pending entry's `from`. An absent channel is disabled. */
export function beforeText(channels: Channel[] | null | undefined, i: number): string {
  const own = targetChannel(channels, i);
  if (!own || !isEnabled(own)) return '(empty)';
  return own.settings?.name || 'unnamed';
}

/** The name used in texts: its own, else "Primary" for slot 0, else "Channel i". */
export function channelName(c: Channel, i: number): string {
  return c.settings?.name || (i === 0 ? 'Primary' : `Channel ${i}`);
}

function base64Length(psk: string): number | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(psk) || psk.length % 4 !== 0) return null;
  try {
    return atob(psk).length;
  } catch {
    return null;
  }
}

export function keyDescription(psk: unknown): { text: string; unsafe: boolean } {
  if (psk == null || psk === '') return { text: 'No encryption', unsafe: true };
  if (psk === 'AQ==') return { text: 'Default key (public)', unsafe: true };
  const n = typeof psk === 'string' ? base64Length(psk) : null;
  if (n == null) return { text: 'Not a valid key', unsafe: true };
  if (n === 1) return { text: 'Simple key (public)', unsafe: true };
  if (n === 32) return { text: 'Private key (256-bit)', unsafe: false };
  if (n === 16) return { text: 'Private key (128-bit)', unsafe: false };
  return { text: 'Private key', unsafe: false };
}

/** 32 bytes from the platform's cryptographic source, as padded standard base64. */
export function randomKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes));
}

/** The shown precision: the member's value when it is one of the choices, else nothing. */
export function precisionOf(c: Channel): number | null {
  const v = c.settings?.moduleSettings?.positionPrecision ?? 0;
  return PRECISIONS.some((p) => p.value === v) ? v : null;
}

/** The pending entry of an edited slot. A channel entry stays even when it equals the radio's. */
export function channelEntry(i: number, edited: Channel, channels: Channel[] | null | undefined): PendingChange {
  const channel = { ...edited, index: i };
  const label = channel.settings?.name || (i === 0 ? 'Primary' : `Channel ${i}`);
  return {
    key: `channel:${i}`,
    label: `Channels › ${label}`,
    from: beforeText(channels, i),
    to: channel,
    change: { kind: 'channel', channel },
  };
}

/** A deep copy of the slot's channel with a settings object, edited by `f`. */
export function edited(shown: Channel, f: (c: Channel & { settings: Json }) => void): Channel {
  const copy = plainCopy(shown) as Channel & { settings: Json };
  if (!copy.settings || typeof copy.settings !== 'object') copy.settings = {};
  f(copy);
  return copy;
}

// Through JSON, since Svelte's state proxies can't be structured-cloned.
function plainCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v ?? null)) as T;
}

export interface Placement {
  slot: number;
  channel: Channel;
}

/** "Add to my channels": new names into free slots 1 to 7; `left` counts named new ones with no room. */
export function addFromLink(shown: Channel[], link: Json[]): { placed: Placement[]; left: number } {
  const names = new Set(shown.filter(isEnabled).map((c) => c.settings?.name ?? ''));
  const free = shown.map((c, i) => ({ c, i })).filter(({ c, i }) => i >= 1 && !isEnabled(c)).map(({ i }) => i);
  const placed: Placement[] = [];
  let left = 0;
  for (const settings of link) {
    const name = settings?.name;
    if (!name || names.has(name)) continue;
    const slot = free.shift();
    if (slot == null) {
      left++;
      continue;
    }
    placed.push({ slot, channel: { index: slot, role: 'SECONDARY', settings: plainCopy(settings) } });
    names.add(name);
  }
  return { placed, left };
}

/** "Replace all my channels": link channel k in slot k, enabled slots past the link disabled. */
export function replaceFromLink(shown: Channel[], link: Json[]): { placed: Placement[]; left: number } {
  const placed: Placement[] = [];
  const n = Math.min(link.length, SLOTS);
  for (let k = 0; k < n; k++) {
    placed.push({ slot: k, channel: { index: k, role: k === 0 ? 'PRIMARY' : 'SECONDARY', settings: plainCopy(link[k]) } });
  }
  for (let k = n; k < SLOTS; k++) {
    if (shown[k] && isEnabled(shown[k])) placed.push({ slot: k, channel: { index: k, role: 'DISABLED', settings: {} } });
  }
  return { placed, left: Math.max(0, link.length - SLOTS) };
}

/** The LoRa entry a replacing link brings. */
export function loraEntry(lora: Json): PendingChange {
  return {
    key: 'configSection:lora',
    label: 'LoRa › all settings from the link',
    from: 'current',
    to: 'from link',
    change: { kind: 'configSection', section: 'lora', value: lora },
  };
}

/** The parsed link in one sentence. */
export function linkSummary(channels: Json[], lora: unknown): string {
  const n = channels.length;
  const names = channels.map((c) => c?.name || '(default)').join(', ');
  return `This link has ${n} channel${n === 1 ? '' : 's'}: ${names}${lora ? ', plus radio (LoRa) settings' : ''}. `;
}

export const leftOutText = (n: number) =>
  n > 0 ? `${n} channel${n === 1 ? '' : 's'} of the link ${n === 1 ? 'was' : 'were'} left out: this radio has only ${SLOTS} slots.` : '';

/** Why a typed key can't be the channel's, or empty text. */
export function keyProblem(psk: string): string {
  if (psk === '' || base64Length(psk) != null) return '';
  return 'This is not a valid key: a channel key is base64 text, such as the one “New random key” makes.';
}

/** Why a typed name can't be the slot's, or empty text. Only the primary channel may go without one. */
export function nameProblem(slot: number, name: string): string {
  return slot > 0 && name === '' ? 'A secondary channel needs a name: radios tell channels apart by name and key.' : '';
}

/** What "Add to my channels" says when it placed nothing and left nothing out. */
export function nothingAddedText(link: Json[]): string {
  return link.every((c) => c?.name)
    ? 'Nothing added: this radio already has every channel in this link.'
    : 'Nothing added: a channel without a name can only come in with “Replace all my channels”.';
}
