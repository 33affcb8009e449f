// The setup wizard's rules: generic names, the starting region, where a group channel lands, and
// the pending changes that "Review changes" queues.
import { current_setting, setting_change } from '../settings/values';
import type { PendingChange } from '../settings/pending-rules';
import { audit_radio, type AuditContext, type Profile } from './audit';

type Json = Record<string, any>;

export const STEPS = ['Name', 'Region', 'Channel', 'Privacy'] as const;
export const NAME_WORDS = [
  'Heron', 'Cypress', 'Pelican', 'Egret', 'Willow', 'Bayou', 'Delta', 'Crane',
  'Otter', 'Marsh', 'Levee', 'Oak', 'Ibis', 'Reed', 'Tide', 'Moss',
];
export const LONG_NAME_MAX = 39;
export const SHORT_NAME_MAX = 4;
export const CHANNEL_NAME_MAX = 11;
export const SLOTS = 8;

export type RandomBytes = (n: number) => Uint8Array;
export const cryptoBytes: RandomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

/** A generic long name ("Heron 42") and its short form ("HE42"). */
export function suggest_names(random: RandomBytes = cryptoBytes): { longName: string; shortName: string } {
  const [a, b] = random(2);
  const word = NAME_WORDS[a % NAME_WORDS.length];
  const number = (b % 90) + 10;
  return { longName: `${word} ${number}`, shortName: `${word.slice(0, 2).toUpperCase()}${number}` };
}

export const names_ready = (longName: string, shortName: string) =>
  longName.trim() !== '' && shortName.trim() !== '' && shortName.trim().length <= SHORT_NAME_MAX;

const radio_region = (ctx: AuditContext): string => {
  const r = current_setting(ctx, 'config', 'lora.region');
  return typeof r === 'string' && r ? r : 'UNSET';
};

/** The region the step starts at: the radio's when set, else US. */
export function initial_region(ctx: AuditContext): string {
  const r = radio_region(ctx);
  return r === 'UNSET' ? 'US' : r;
}

export function random_psk(random: RandomBytes = cryptoBytes): string {
  return btoa(String.fromCharCode(...random(32)));
}

export type ChannelChoice = 'new' | 'join' | 'keep';

export interface WizardChoices {
  longName: string;
  shortName: string;
  region: string;
  channel: ChannelChoice;
  channelName: string;
  /** Channel settings read from the group's link. */
  linkChannels: Json[] | null;
  profile: Profile;
}

const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v ?? null)) as T;

/** The entries the wizard's own choices make, in order: names, region, channels. */
export function wizard_entries(ctx: AuditContext, w: WizardChoices, random: RandomBytes = cryptoBytes): PendingChange[] {
  const out: PendingChange[] = [];
  const owner = ctx.owner ?? {};
  const name = (field: string, member: string, label: string, value: string) => {
    const old = String(owner[member] ?? '');
    if (value === old) return;
    out.push({
      key: `owner:${field}`,
      label: `User › ${label}`,
      from: old,
      to: value,
      change: { kind: 'owner', field, value },
    });
  };
  name('long_name', 'longName', 'Long name', w.longName.trim());
  name('short_name', 'shortName', 'Short name', w.shortName.trim());
  if (w.region !== radio_region(ctx)) out.push(setting_change('config', 'lora.region', w.region, ctx));

  const hardened = w.profile === 'hardened';
  const precision = hardened ? 0 : 13;
  let place: { settings: Json; summary: string }[] = [];
  if (w.channel === 'new') {
    place = [{ settings: { name: w.channelName.trim() || 'group', psk: random_psk(random) }, summary: 'new channel, random key' }];
  } else if (w.channel === 'join') {
    place = (w.linkChannels ?? []).map((s) => ({ settings: copy(s) ?? {}, summary: "from your group's link" }));
  }
  const used = new Set(
    (ctx.channels ?? []).filter((c) => c && (c.role ?? 'DISABLED') !== 'DISABLED').map((c) => c.index ?? 0),
  );
  let slot = hardened ? 0 : 1;
  for (const { settings, summary } of place) {
    if (!hardened) while (slot < SLOTS && used.has(slot)) slot++;
    if (slot >= SLOTS) break;
    const moduleSettings = { ...(settings.moduleSettings ?? {}), positionPrecision: precision };
    const record = { index: slot, role: slot === 0 ? 'PRIMARY' : 'SECONDARY', settings: { ...settings, moduleSettings } };
    out.push({
      key: `channel:${slot}`,
      label: `Channels › ${settings.name || 'Primary'}`,
      from: '',
      to: record,
      change: { kind: 'channel', channel: record },
      summary,
    });
    used.add(slot);
    slot++;
  }
  return out;
}

/** The audit's fixes for the radio as it is, leaving out what the wizard's entries already set. */
export function wizard_fixes(ctx: AuditContext, profile: Profile, entries: PendingChange[]): PendingChange[] {
  const taken = new Set(entries.map((e) => e.key));
  return audit_radio(ctx, profile)
    .filter((r) => r.status !== 'ok' && r.fix)
    .flatMap((r) => r.fix!.filter((e) => !taken.has(e.key)));
}
