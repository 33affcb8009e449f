// The rules of the pending-changes list, kept apart from the store so they can be tested plainly.

export interface PendingChange {
  key: string;
  label: string;
  from: unknown;
  to: unknown;
  change: { kind: string; [member: string]: unknown };
  names?: Record<string, string>;
  summary?: string;
  /** The page masks this value (a private key): the review does too. */
  masked?: boolean;
  /** An edit of a channel record, used only by `queue`. */
  mut?: (channel: any) => void;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** The list after `set`: the first `from` is kept, and an edit back to it drops the entry. */
export function setEntry(items: PendingChange[], entry: PendingChange): PendingChange[] {
  const { mut: _mut, ...clean } = entry;
  const at = items.findIndex((e) => e.key === clean.key);
  const from = at >= 0 ? items[at].from : clean.from;
  if (same(from, clean.to) && clean.change.kind !== 'channel') {
    return at >= 0 ? items.filter((_, i) => i !== at) : items;
  }
  const next = { ...clean, from };
  if (at >= 0) return items.map((e, i) => (i === at ? next : e));
  return [...items, next];
}

/** The list after `queue`: two edits of one channel combine into one entry. */
export function queueEntries(items: PendingChange[], entries: PendingChange[]): PendingChange[] {
  let out = items;
  for (const entry of entries) {
    const { mut, ...rest } = entry;
    const existing = out.find((e) => e.key === rest.key);
    if (mut && existing && rest.change.kind === 'channel') {
      const copy = structuredClone(existing.to);
      mut(copy);
      const summaries = [existing.summary, rest.summary].filter((s) => s);
      const merged: PendingChange = {
        ...rest,
        from: existing.from,
        to: copy,
        change: { kind: 'channel', channel: copy },
      };
      if (summaries.length) merged.summary = summaries.join(', ');
      else delete merged.summary;
      out = setEntry(out, merged);
    } else {
      out = setEntry(out, rest);
    }
  }
  return out;
}

/** A value as the review shows it. */
export function format_change_value(value: unknown, names?: Record<string, string>): string {
  if (typeof value === 'string' && names && Object.prototype.hasOwnProperty.call(names, value)) {
    value = names[value];
  }
  if (value == null || value === '') return '(empty)';
  if (value === true) return 'on';
  if (value === false) return 'off';
  if (Array.isArray(value)) {
    return value.length ? value.map((v) => String(v)).join(', ') : '(none)';
  }
  if (typeof value === 'object') {
    const v = value as Record<string, any>;
    if ('role' in v) {
      if (v.role === 'DISABLED') return '(removed)';
      if (v.settings?.name) return String(v.settings.name);
      return (v.index ?? 0) === 0 ? 'Primary' : 'unnamed';
    }
    return '…';
  }
  const text = String(value);
  return text.length > 40 ? `${text.slice(0, 37)}…` : text;
}

export const changesText = (n: number) => `${n} change${n === 1 ? '' : 's'}`;

export const MASK = '••••••••';

/** The texts that must not be shown: masked values and channel keys. */
export function secretsOf(items: PendingChange[]): string[] {
  const out = new Set<string>();
  const add = (v: unknown) => {
    if (typeof v === 'string' && v.length >= 4) out.add(v);
  };
  for (const e of items) {
    if (e.masked) {
      add(e.from);
      add(e.to);
    }
    for (const v of [e.from, e.to, e.change.channel]) {
      const psk = (v as any)?.settings?.psk;
      add(psk);
    }
  }
  return [...out];
}

/** A command line with every secret replaced by the mask. */
export function maskLine(line: string, secrets: string[]): string {
  let out = line;
  for (const s of secrets) out = out.split(s).join(MASK);
  return out;
}
