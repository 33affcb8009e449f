// The chat view's rules that need no component: limits, labels, grouping and
// reactions, computed from the loaded messages each time they change.
import type { StoredMessage, StoredNode } from '../stores/chat.svelte';

/** A node as the chat lists it; lastHeard in Unix ms. */
export interface ChatNode {
  num: number;
  info: Record<string, any>;
  lastHeard: number;
}

/** The chat's nodes: the stored ones once the history is open, else the ones the radio reported
 * (their lastHeard in seconds), so the mesh shows while storage waits. */
export function chatNodes(
  open: boolean,
  stored: Record<number, StoredNode>,
  radio: Record<number, Record<string, any>>,
): ChatNode[] {
  if (open) return Object.values(stored).map((n) => ({ num: n.num, info: n.info, lastHeard: n.lastHeard ?? 0 }));
  return Object.values(radio).map((n) => ({ num: n.num ?? 0, info: n, lastHeard: (n.lastHeard ?? 0) * 1000 }));
}

export const COMPOSER_LIMIT = 200;
export const GROUP_GAP_MS = 300_000;
export const DAY_MS = 86_400_000;
export const REACTIONS = ['👍', '❤️', '😂', '🙏', '✅', '❓'];

const encoder = new TextEncoder();
export function byteLength(text: string): number {
  return encoder.encode(text).length;
}

/** Whether the composer may send `text` (trimmed, at most 200 bytes). */
export function sendable(text: string): boolean {
  const t = text.trim();
  return t.length > 0 && byteLength(t) <= COMPOSER_LIMIT;
}

const STATUS_TEXT: Record<string, string> = {
  sending: 'Waiting for the mesh…',
  sent: 'Repeated by the mesh',
  unconfirmed: 'Not confirmed',
  delivered: 'Delivered',
  failed: 'Not sent',
};
export function statusText(status: string): string {
  return STATUS_TEXT[status] ?? status;
}

function sameDay(a: Date, b: Date) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(time: number, now = Date.now()): string {
  const d = new Date(time);
  if (sameDay(d, new Date(now))) return 'Today';
  if (sameDay(d, new Date(now - DAY_MS))) return 'Yesterday';
  return d.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
}

export function clockTime(time: number): string {
  return new Date(time).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export function shortTime(time: number, now = Date.now()): string {
  if (sameDay(new Date(time), new Date(now))) return clockTime(time);
  return new Date(time).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export function grouped(prev: StoredMessage | undefined, m: StoredMessage, now = Date.now()): boolean {
  return (
    !!prev &&
    prev.fromNode === m.fromNode &&
    prev.outgoing === m.outgoing &&
    m.time - prev.time < GROUP_GAP_MS &&
    dayLabel(prev.time, now) === dayLabel(m.time, now)
  );
}

export interface Chip {
  emoji: string;
  count: number;
  mine: boolean;
}

/** Reactions filed under the packet id they answer, one chip per emoji in first-seen order. */
export function reactionChips(messages: StoredMessage[]): Map<number, Chip[]> {
  const out = new Map<number, Chip[]>();
  for (const m of messages) {
    if (!m.emoji) continue;
    const chips = out.get(m.replyId) ?? [];
    const chip = chips.find((c) => c.emoji === m.text);
    if (chip) {
      chip.count += 1;
      chip.mine ||= m.outgoing;
    } else {
      chips.push({ emoji: m.text, count: 1, mine: m.outgoing });
    }
    out.set(m.replyId, chips);
  }
  return out;
}

export function quoteText(text: string): string {
  const chars = Array.from(text);
  return chars.length > 80 ? chars.slice(0, 80).join('') + '…' : text;
}

export function hopText(hops: number | null | undefined): string {
  if (hops == null) return '';
  if (hops === 0) return 'direct';
  return hops === 1 ? '1 hop' : `${hops} hops`;
}

/** A channel key of at least 16 bytes makes the channel private; a failed decode counts as public. */
export function isPrivateKey(psk: string | null | undefined): boolean {
  if (!psk) return false;
  try {
    return atob(psk).length >= 16;
  } catch {
    return false;
  }
}

/**
 * The messages whose status line shows: the newest outgoing one, and every one still sending or
 * not known to have arrived (without its line an unconfirmed message reads as delivered).
 */
export function statusShown(messages: StoredMessage[]): Set<number> {
  const shown = new Set<number>();
  let newest: StoredMessage | undefined;
  for (const m of messages) {
    if (!m.outgoing || m.emoji) continue;
    newest = m;
    if (m.status === 'failed' || m.status === 'sending' || m.status === 'unconfirmed') shown.add(m.id);
  }
  if (newest) shown.add(newest.id);
  return shown;
}
