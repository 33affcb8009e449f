// The Logs view's rules: line colours, packet names and summaries, the hex dump and node ids.
import { BROADCAST, nodeName } from './naming';

type Json = Record<string, any>;

export type LineTone = 'error' | 'warn' | 'faint' | 'normal';

/** Red for errors and failures in any case; amber and faint only for the upper-case whole words. */
export function lineTone(text: string): LineTone {
  const lower = text.toLowerCase();
  if (lower.includes('error') || lower.includes('fail')) return 'error';
  if (/\bWARN\b/.test(text)) return 'warn';
  if (/\bDEBUG\b/.test(text)) return 'faint';
  return 'normal';
}

export const SOURCE_NAMES: Record<string, string> = { radio: 'radio console', flash: 'flashing', app: 'Zorvi' };

/** "text message" for TEXT_MESSAGE_APP. */
export function typeName(portnum: string): string {
  return portnum.replace(/_APP$/, '').toLowerCase().replaceAll('_', ' ');
}

/** A packet's type: its port name, or "encrypted" without a decoded part. */
export function packetType(packet: Json): string {
  const decoded = packet?.decoded;
  if (!decoded) return 'encrypted';
  return typeof decoded.portnum === 'string' ? decoded.portnum : String(decoded.portnum ?? 'UNKNOWN_APP');
}

export function hopsText(packet: Json): string {
  if (!packet?.hopStart) return '–';
  return String(packet.hopStart - (packet.hopLimit ?? 0));
}

export function signalText(packet: Json): string {
  if (packet?.rxSnr == null) return '';
  const snr = `${Number(packet.rxSnr).toFixed(1)} dB`;
  return packet.rxRssi != null ? `${snr} ${packet.rxRssi}` : snr;
}

export function peerName(num: number | null | undefined): string {
  if (num == null) return '?';
  if (num >>> 0 === BROADCAST) return 'everyone';
  return nodeName(num);
}

/** Standard base64 to bytes; null when it does not decode. */
export function payloadBytes(packet: Json): Uint8Array | null {
  const payload = packet?.decoded?.payload;
  if (typeof payload !== 'string') return packet?.decoded ? new Uint8Array() : null;
  try {
    const text = atob(payload);
    return Uint8Array.from(text, (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

export function packetSummary(packet: Json): string {
  const decoded = packet?.decoded;
  if (!decoded) return 'Encrypted (not one of your channels)';
  const bytes = payloadBytes(packet);
  const port = decoded.portnum;
  if ((port === 'TEXT_MESSAGE_APP' || port === 'RANGE_TEST_APP') && bytes && bytes.length > 0)
    return `“${new TextDecoder().decode(bytes)}”`;
  if (decoded.requestId) return `reply to ${(decoded.requestId >>> 0).toString(16).padStart(8, '0')}`;
  if (bytes && bytes.length > 0) return `${bytes.length} bytes`;
  return '';
}

/** Rows of 16 bytes: offset, the bytes in hex padded to 47 characters, the printable characters. */
export function hexDump(bytes: Uint8Array): string {
  if (bytes.length === 0) return '(empty)';
  const rows: string[] = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const chunk = Array.from(bytes.subarray(at, at + 16));
    const hex = chunk.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47, ' ');
    const chars = chunk.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : '.')).join('');
    rows.push(`${at.toString(16).padStart(4, '0')}  ${hex}  ${chars}`);
  }
  return rows.join('\n');
}

/**
 * A typed node id: without a leading "!", 8 hex digits read as hex, only decimal digits as
 * decimal; null for anything else or a number past 32 bits.
 */
export function parseNodeId(text: string): number | null {
  const id = text.trim().replace(/^!/, '');
  let n: number;
  if (/^[0-9a-fA-F]{8}$/.test(id)) n = parseInt(id, 16);
  else if (/^[0-9]+$/.test(id)) n = Number(id);
  else return null;
  if (!Number.isSafeInteger(n) || n > 0xffffffff) return null;
  return n >>> 0;
}

/** "1.2 MB" above a million bytes, else whole kilobytes, at least 1. */
export function chunkSize(bytes: number): string {
  if (bytes > 1_000_000) return `${(bytes / 1_000_000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

export const PACKET_PORTS: [string, number][] = [
  ['TEXT_MESSAGE_APP', 1],
  ['POSITION_APP', 3],
  ['NODEINFO_APP', 4],
  ['ROUTING_APP', 5],
  ['WAYPOINT_APP', 8],
  ['DETECTION_SENSOR_APP', 10],
  ['PRIVATE_APP', 256],
  ['RANGE_TEST_APP', 66],
  ['TELEMETRY_APP', 67],
  ['TRACEROUTE_APP', 70],
  ['NEIGHBORINFO_APP', 71],
];

export type PowerEquipment = 'ppk2-meter' | 'ppk2-supply' | 'riden' | 'sim';

export const POWER_EQUIPMENT: [PowerEquipment, string][] = [
  ['ppk2-meter', 'PPK2 as a meter (radio on its own power)'],
  ['ppk2-supply', 'PPK2 powering the radio'],
  ['riden', 'Riden RD60xx supply'],
  ['sim', 'Simulated (to try it out)'],
];

/**
 * One word for a POSIX shell: as it is when it holds only harmless characters, else in single
 * quotes. A host name or port can come from a typed field or a network announcement, and the line
 * is meant to be pasted into a terminal.
 */
export function shellWord(text: string): string {
  if (/^[A-Za-z0-9_./:@%+=,-]+$/.test(text)) return text;
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

/** " --port {port}" for a serial radio, " --host {host}" for a network one, else nothing. */
export function connectionPart(target: Json | null | undefined): string {
  if (target?.kind === 'serial' && typeof target.port === 'string') return ` --port ${shellWord(target.port)}`;
  if (target?.kind === 'tcp' && typeof target.host === 'string') return ` --host ${shellWord(target.host)}`;
  return '';
}

export function powerCommand(
  target: Json | null | undefined,
  equipment: PowerEquipment,
  ridenPort: string,
  volts: number,
  stress: boolean,
): string {
  let line = `zorvi${connectionPart(target)} --slog`;
  if (equipment === 'sim') line += ' --power-sim';
  else if (equipment === 'riden') line += ` --power-riden ${shellWord(ridenPort)}`;
  else line += ` --power-${equipment}`;
  // The number field can hand over 3.3000000000000003 after its arrows.
  if (equipment !== 'ppk2-meter') line += ` --power-voltage ${Math.round(Number(volts) * 10) / 10}`;
  if (stress) line += ' --power-stress';
  return line;
}

export function tunnelCommand(target: Json | null | undefined): string {
  return `sudo zorvi${connectionPart(target)} --tunnel`;
}

/** A read's reply: true, or a number other than 0, is high. */
export function pinIsHigh(reply: unknown): boolean {
  return reply === true || (typeof reply === 'number' && reply !== 0);
}
