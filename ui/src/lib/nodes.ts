// The Nodes view's rules, kept apart from the view so they can be checked without a page.
import { hardwareName, nodeIdText } from './naming';

/** The prefix of the contact links the radios' apps share; reading a link never depends on it. */
export const CONTACT_LINK_PREFIX = 'https://meshtastic.org/v/#';

export interface AddContactState {
  link: string;
  parsed: { num: number; user: Record<string, any> } | null;
  error: string | null;
  verified: boolean;
}

export interface NodeRow {
  num: number;
  info: Record<string, any>;
  lastHeard: number;
  keyChanged: boolean;
}

export function heardText(t: number | null | undefined, now: number): string {
  if (!t) return 'never';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86_400)} d ago`;
}

export function batteryText(level: number | null | undefined): string {
  if (level == null) return '';
  return level > 100 ? 'Powered' : `${level}%`;
}

export function hopText(hops: number | null | undefined): string {
  if (hops == null) return '';
  return hops === 0 ? 'direct' : `${hops} hops`;
}

/** The first 16 bytes of a base64 key in groups of four hex digits; an unreadable key's first 16 characters. */
export function keyFingerprint(key: string | null | undefined): string {
  if (!key) return '';
  let bytes: Uint8Array;
  try {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(key) || key.length % 4 !== 0) throw new Error('not base64');
    bytes = Uint8Array.from(atob(key), (c) => c.charCodeAt(0));
  } catch {
    return key.slice(0, 16);
  }
  const hex = Array.from(bytes.slice(0, 16), (b) => b.toString(16).padStart(2, '0').toUpperCase()).join('');
  return hex.match(/.{1,4}/g)?.join(' ') ?? '';
}

export interface NodeListing {
  /** The listed nodes: never this radio, ignored ones only when asked, searched, favourites first then newest. */
  rows: NodeRow[];
  /** Ignored nodes other than this radio, whatever the search. */
  ignored: number;
  /** Nodes other than this radio. */
  heard: number;
}

/** The Nodes table and its counts in one pass: `infoOf` is asked once per node, so an expensive
 * one costs a pass over the list, not one per comparison or per count. */
export function nodeListing(
  nodes: readonly NodeRow[],
  own: number | null,
  showIgnored: boolean,
  search: string,
  infoOf: (n: NodeRow) => Record<string, any> = (n) => n.info,
  hardware: { hwModelSlug?: string; displayName?: string }[] = [],
): NodeListing {
  const needle = search.trim().toLowerCase();
  const rows: { node: NodeRow; favorite: number; heard: number }[] = [];
  let ignored = 0;
  let heard = 0;
  for (const n of nodes) {
    if (n.num === own) continue;
    heard++;
    const info = infoOf(n);
    if (info.isIgnored) {
      ignored++;
      if (!showIgnored) continue;
    }
    if (needle) {
      const u = info.user ?? {};
      // The board is searched by the name the table shows as well as its schema name.
      const board = `${u.hwModel ?? ''} ${hardwareName(u.hwModel, hardware)}`;
      const hay = `${u.longName ?? ''} ${u.shortName ?? ''} ${nodeIdText(n.num)} ${board}`.toLowerCase();
      if (!hay.includes(needle)) continue;
    }
    rows.push({ node: n, favorite: info.isFavorite ? 1 : 0, heard: n.lastHeard ?? 0 });
  }
  rows.sort((a, b) => b.favorite - a.favorite || b.heard - a.heard);
  return { rows: rows.map((r) => r.node), ignored, heard };
}

export interface RouteRecord {
  from: number;
  to: number;
  towards?: number[];
  snrTowards?: (number | null)[] | null;
  time: number;
}

export interface RouteStep {
  snr: string;
  name: string;
}

/** The path's names, each after the SNR of the leg that reached it (nothing for the first). */
export function routePath(r: RouteRecord, name: (num: number) => string): RouteStep[] {
  const stops = [r.from, ...(r.towards ?? []), r.to];
  return stops.map((num, i) => {
    const snr = i === 0 ? null : (r.snrTowards?.[i - 1] ?? null);
    return { snr: snr == null ? '' : `${snr} dB`, name: name(num) };
  });
}

export function routeText(r: RouteRecord, name: (num: number) => string): string {
  return routePath(r, name)
    .map((s, i) => (i === 0 ? s.name : `→ ${s.snr ? s.snr + ' ' : ''}${s.name}`))
    .join(' ');
}

export function relayLine(r: RouteRecord): string {
  const n = r.towards?.length ?? 0;
  if (n === 0) return 'Direct: no relays in between.';
  return `${n} relay${n === 1 ? '' : 's'} in between.`;
}

export function cliLines(num: number, favourite: boolean, ignored: boolean): string[] {
  const id = `'${nodeIdText(num)}'`;
  return [
    `meshtastic --traceroute ${id}`,
    `meshtastic --request-telemetry --dest ${id}`,
    `meshtastic --request-position --dest ${id}`,
    `meshtastic --${favourite ? 'remove' : 'set'}-favorite-node ${id}`,
    `meshtastic --${ignored ? 'remove' : 'set'}-ignored-node ${id}`,
    `meshtastic --remove-node ${id}`,
  ];
}

/** One POSIX shell word: in single quotes, each quote inside written as '\''. */
export function shellQuote(text: string): string {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

/** The command line that adds a pasted contact: its first 40 characters, quoted so a pasted prefix can't escape. */
export function addContactLine(link: string): string {
  return `meshtastic --add-contact ${shellQuote(Array.from(link).slice(0, 40).join('') + '…')}`;
}
