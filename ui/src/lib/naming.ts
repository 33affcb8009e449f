// Names read the radio's live records first, then the history's (the chat store).
import { RadioStore, type Target } from '../stores/radio.svelte';
import { ChatStore } from '../stores/chat.svelte';

export function targetLabel(target: Target | null | undefined): string {
  if (!target) return '';
  switch (target.kind) {
    case 'serial':
      return `USB · ${target.port}`;
    case 'tcp':
      return `Network · ${target.host}`;
    case 'ble':
      return `Bluetooth · ${target.name}`;
    default:
      return '';
  }
}

/**
 * A board's name. A board newer than the schema comes as its number (from the radio's JSON) or
 * as "HW_" and the number (from a probe) and reads "Unknown board (151)".
 */
export function hardwareName(
  slug: string | number | null | undefined,
  hardware: { hwModelSlug?: string; displayName?: string }[] = [],
): string {
  if (typeof slug === 'number') return `Unknown board (${slug})`;
  if (!slug) return '';
  const unnamed = /^HW_(-?\d+)$/.exec(slug);
  if (unnamed) return `Unknown board (${unnamed[1]})`;
  const known = hardware.find((h) => h.hwModelSlug === slug)?.displayName;
  if (known) return known;
  return slug
    .toLowerCase()
    .split('_')
    .filter((w) => w)
    .map((w) => (w.length <= 2 ? w.toUpperCase() : w[0].toUpperCase() + w.slice(1)))
    .join(' ');
}

/** A device role in words ("router late"); a role newer than the schema comes as its number. */
export function roleName(role: string | number | null | undefined): string {
  if (typeof role === 'number') return `Role ${role}`;
  return (role || 'CLIENT').toLowerCase().replaceAll('_', ' ');
}

export const BROADCAST = 4294967295;
export const DEFAULT_TCP_PORT = 4403;

export function nodeIdText(num: number): string {
  return '!' + (num >>> 0).toString(16).padStart(8, '0');
}

function userOf(num: number): Record<string, any> | null {
  return RadioStore.nodes[num]?.user ?? ChatStore.nodes[num]?.info?.user ?? null;
}

export function nodeName(num: number, short = false): string {
  const user = userOf(num);
  if (!user) return nodeIdText(num);
  const name = short ? user.shortName || user.longName : user.longName || user.shortName;
  return name || nodeIdText(num);
}

export function presetName(preset: string | null | undefined): string {
  return (preset || 'LONG_FAST')
    .split('_')
    .filter((w) => w)
    .map((w) => w[0] + w.slice(1).toLowerCase())
    .join('');
}

/** Whether a channel slot is in use. Its JSON leaves out the role when it is DISABLED, the default. */
export function channelEnabled(channel: { role?: string } | null | undefined): boolean {
  return !!channel?.role && channel.role !== 'DISABLED';
}

export function convName(conv: string): string {
  if (conv.startsWith('ch:')) {
    const n = Number(conv.slice(3));
    const channel = RadioStore.channels.find((c) => (c.index ?? 0) === n);
    const name = channel?.settings?.name;
    if (name) return name;
    if (n === 0) return presetName(RadioStore.config.lora?.modemPreset);
    return `Channel ${n}`;
  }
  if (conv.startsWith('dm:')) return nodeName(Number(conv.slice(3)));
  return conv;
}

export function signalLevel(snr: number | null | undefined): number {
  if (snr == null || Number.isNaN(snr)) return 0;
  if (snr >= 5) return 3;
  if (snr >= -5) return 2;
  if (snr >= -12) return 1;
  return 0;
}

export type Address = { host: string; port: number } | { error: string } | null;

/**
 * A typed network address: "host", "host:port", "[v6]" or "[v6]:port". A bare
 * IPv6 address (more than one ":") is a host without a port, never split.
 * Null for an empty host.
 */
export function parseAddress(text: string): Address {
  const s = text.trim();
  // A pasted link: the whole text would otherwise be looked up as a host name.
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(s);
  if (scheme) {
    return { error: `Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without "${scheme[1]}://" in front` };
  }
  let host: string;
  let portText: string | null = null;
  if (s.startsWith('[')) {
    const end = s.indexOf(']');
    if (end < 0) return { error: 'An IPv6 address in brackets needs its closing "]"' };
    host = s.slice(1, end).trim();
    const rest = s.slice(end + 1);
    if (rest) {
      if (!rest.startsWith(':')) return { error: 'Put the port after the "]" and a ":", e.g. [::1]:4403' };
      portText = rest.slice(1);
    }
  } else {
    const colons = s.split(':').length - 1;
    if (colons === 1) {
      const at = s.indexOf(':');
      host = s.slice(0, at).trim();
      portText = s.slice(at + 1);
    } else {
      host = s;
    }
  }
  if (!host) return null;
  if (portText == null) return { host, port: DEFAULT_TCP_PORT };
  const t = portText.trim();
  const port = Number(t);
  if (!/^\d+$/.test(t) || port < 1 || port > 65535) {
    return { error: 'The port must be a number from 1 to 65535' };
  }
  return { host, port };
}

/** "host:port", with an IPv6 host in brackets so the text reads back as the same address. */
export function hostPort(host: string, port: number): string {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}
