// Texts of the delivery panel: one line per reported step, the footer and
// whether the radio-log hint shows.
import { BROADCAST, nodeName } from './naming';

export interface DeliveryEvent {
  t: number;
  kind: string;
  relay?: number | null;
  via?: number | null;
  by?: number | null;
  code?: string | number | null;
  hops?: number | null;
  snr?: number | null;
  free?: number | null;
  max?: number | null;
  detail?: string | null;
}

export interface Delivery {
  packetId: number;
  fromNode: number;
  toNode: number;
  time: number;
  hopLimit: number;
  pki: boolean;
  events: DeliveryEvent[];
}

export interface Verdict {
  outcome: 'confirmed' | 'repeated' | 'failed' | 'unconfirmed' | 'waiting' | string;
  title: string;
  detail: string;
  causes: string[];
  steps: { action: string; label: string }[];
}

const dB = (snr: number) => `${snr.toFixed(1)} dB`;

function relayer(e: DeliveryEvent): string {
  if (e.via != null) return nodeName(e.via);
  return `a radio whose ID ends in ${((e.relay ?? 0) & 0xff).toString(16).padStart(2, '0')}`;
}

export function eventText(e: DeliveryEvent, d: Delivery): string {
  const who = (x: number | null | undefined) =>
    x == null ? '' : x === d.fromNode ? 'your radio' : nodeName(x);
  switch (e.kind) {
    case 'handed':
      return 'Zorvi gave it to your radio';
    case 'queued': {
      const base = 'Your radio queued it';
      if (!e.max) return base;
      return `${base} (${e.max - (e.free ?? 0)} of ${e.max} places in use)`;
    }
    case 'transmitted':
      return 'Your radio transmitted it';
    case 'retry':
      return 'Your radio transmitted it again';
    case 'refused':
      return `Your radio refused it (code ${e.code})`;
    case 'relayHeard':
      return `Your radio heard ${relayer(e)} pass it on${e.snr != null ? ` (at ${dB(e.snr)})` : ''}`;
    case 'repeated':
      return d.events.some((x) => x.kind === 'relayHeard')
        ? 'Your radio counted that as passed on'
        : 'Your radio heard another radio pass it on';
    case 'confirmed': {
      let text = `${nodeName(e.by ?? 0)} confirmed it arrived`;
      if (e.hops != null) text += ` (${e.hops} hop${e.hops === 1 ? '' : 's'})`;
      if (e.hops != null && e.hops > 0 && e.relay != null) text += `; the answer came through ${relayer(e)}`;
      if (e.snr != null) text += `, heard at ${dB(e.snr)}`;
      return text;
    }
    case 'ack':
      return `${who(e.by)} acknowledged it`;
    case 'error':
      return `${who(e.by)} reported ${e.code}`;
    case 'noConfirmation':
      return e.detail === 'noRepeat'
        ? 'Your radio gave up: nobody repeated it'
        : 'Still no confirmation: Zorvi stopped waiting';
    case 'sendFailed':
      return `Couldn't reach your radio${e.detail ? `: ${e.detail}` : ''}`;
    default:
      return e.kind;
  }
}

export function eventOffset(e: DeliveryEvent, d: Delivery): string {
  return `+${((e.t - d.time) / 1000).toFixed(1)} s`;
}

export function deliveryFooter(d: Delivery): string {
  const kind =
    d.toNode >>> 0 === BROADCAST
      ? 'Channel message'
      : d.pki
        ? 'Direct message, end-to-end encrypted'
        : 'Direct message, encrypted with the channel key (no key for them yet)';
  return `${kind} · up to ${d.hopLimit} hops · packet ${(d.packetId >>> 0).toString(16).padStart(8, '0')}`;
}

export function showsRadioLogHint(d: Delivery): boolean {
  return d.events.some((e) => e.kind === 'repeated') && !d.events.some((e) => e.kind === 'relayHeard');
}
