// The safety audit: privacy and security rules over a radio's settings, each failure with either
// ready-made pending changes or a pointer to where the user can act. Plain functions, so the
// view, the rail badge, the chat banner and the setup wizard all read the same results.
import { current_setting, setting_change } from '../settings/values';
import type { PendingChange } from '../settings/pending-rules';

type Json = Record<string, any>;

export type Profile = 'community' | 'hardened';
export type Severity = 'high' | 'medium' | 'low';
export type Status = 'ok' | 'fail' | 'review';
export type Link = 'serial' | 'tcp' | 'ble' | null | undefined;

export interface AuditContext {
  config?: Json | null;
  moduleConfig?: Json | null;
  channels?: Json[] | null;
  owner?: Json | null;
  metadata?: Json | null;
  link?: Link;
}

export type Goto = { view: string } | { section: string; highlight?: string };

export interface AuditResult {
  id: string;
  title: string;
  problem: string;
  why: string;
  severity: Severity;
  status: Status;
  detail?: string;
  fix?: PendingChange[];
  noFix?: string;
  goto?: Goto;
  hardenedOnly: boolean;
}

export interface Channel {
  index: number;
  role: string;
  settings: Json;
}

export const DEFAULT_PIN = 640279;

/** The channels in use, with an absent index read as 0, role as DISABLED and settings as empty. */
export function enabled_channels(ctx: AuditContext): Channel[] {
  return (ctx.channels ?? [])
    .filter((c) => c && typeof c === 'object')
    .map((c) => ({ ...c, index: c.index ?? 0, role: c.role ?? 'DISABLED', settings: c.settings ?? {} }))
    .filter((c) => c.role !== 'DISABLED');
}

export function channel_label(c: { index?: number; settings?: Json }): string {
  const name = c.settings?.name;
  if (name) return String(name);
  return (c.index ?? 0) === 0 ? 'Primary' : `Channel ${c.index}`;
}

/** Bytes the base64 text decodes to; 0 for empty or invalid text. */
export function key_length(psk: unknown): number {
  if (typeof psk !== 'string' || psk === '') return 0;
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(psk) || psk.length % 4 !== 0) return 0;
  try {
    return atob(psk).length;
  } catch {
    return 0;
  }
}

export const is_private_key = (psk: unknown) => key_length(psk) >= 16;

/** Whether "major.minor…" is at least the given one; nothing when the text doesn't start so. */
export function version_at_least(version: unknown, major: number, minor: number): boolean | undefined {
  const m = typeof version === 'string' ? /^(\d+)\.(\d+)/.exec(version) : null;
  if (!m) return undefined;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return a > major || (a === major && b >= minor);
}

export interface ChannelEdit {
  index: number;
  edit: (channel: Json) => void;
}

/** One pending channel entry per edited channel, in the order first met; `mut` replays its edits. */
export function channel_changes(ctx: AuditContext, summary: string, edits: ChannelEdit[]): PendingChange[] {
  const enabled = enabled_channels(ctx);
  const copies = new Map<number, { copy: Json; edits: ChannelEdit['edit'][] }>();
  for (const e of edits) {
    let entry = copies.get(e.index);
    if (!entry) {
      const own = enabled.find((c) => c.index === e.index);
      if (!own) continue;
      entry = { copy: JSON.parse(JSON.stringify(own)), edits: [] };
      copies.set(e.index, entry);
    }
    e.edit(entry.copy);
    entry.edits.push(e.edit);
  }
  return [...copies.entries()].map(([index, { copy, edits: fns }]) => ({
    key: `channel:${index}`,
    label: `Channels › ${channel_label(copy)}`,
    from: channel_label(copy),
    to: copy,
    change: { kind: 'channel', channel: copy },
    summary,
    mut: (channel: Json) => {
      for (const f of fns) f(channel);
    },
  }));
}

const names = (list: Channel[]) => list.map(channel_label).join(', ');

const setModuleSetting = (c: Json, member: string, value: unknown) => {
  if (!c.settings || typeof c.settings !== 'object') c.settings = {};
  if (!c.settings.moduleSettings || typeof c.settings.moduleSettings !== 'object') c.settings.moduleSettings = {};
  c.settings.moduleSettings[member] = value;
};

interface Rule {
  id: string;
  hardenedOnly?: boolean;
  severity: Severity;
  run: (ctx: AuditContext, profile: Profile) => {
    title: string;
    problem: string;
    why: string;
    check: boolean | undefined;
    detail?: string;
    fix?: PendingChange[];
    noFix?: string;
    goto?: Goto;
  };
}

const cfg = (ctx: AuditContext, path: string) => current_setting(ctx, 'config', path);
const mod = (ctx: AuditContext, path: string) => current_setting(ctx, 'module', path);

const RULES: Rule[] = [
  {
    id: 'firmware',
    severity: 'high',
    run: (ctx) => {
      const version = ctx.metadata?.firmwareVersion;
      return {
        title: 'Firmware supports encrypted direct messages',
        problem: 'old firmware without encrypted direct messages',
        why: 'Firmware 2.5 and newer encrypts direct messages to the recipient\'s own key, and fixes known security bugs.',
        check: version_at_least(version, 2, 5),
        detail: version ? `This radio runs ${version}.` : undefined,
        noFix: 'Update with Flash firmware.',
        goto: { view: 'flash' },
      };
    },
  },
  {
    id: 'region',
    severity: 'high',
    run: (ctx) => {
      const region = cfg(ctx, 'lora.region');
      return {
        title: 'Region is set',
        problem: "no region set, so it can't transmit",
        why: "Without a region the radio won't transmit at all. Pick the one for your country so you stay within its rules.",
        check: !!region && region !== 'UNSET',
        noFix: 'Choose your region.',
        goto: { section: 'config:lora', highlight: 'lora.region' },
      };
    },
  },
  {
    id: 'ham',
    severity: 'high',
    run: (ctx) => ({
      title: 'Licensed (ham) mode is off',
      problem: 'ham mode turns encryption off',
      why: 'Ham mode turns encryption off for everything this radio sends, as amateur radio rules require.',
      check: ctx.owner?.isLicensed !== true,
      fix: [
        {
          key: 'owner:is_licensed',
          label: 'User › Licensed amateur (ham) mode',
          from: true,
          to: false,
          change: { kind: 'owner', field: 'is_licensed', value: false },
        },
      ],
    }),
  },
  {
    id: 'private-channel',
    severity: 'high',
    run: (ctx) => ({
      title: 'Has a private channel',
      problem: 'no private channel',
      why: "The default channel's key is public: anyone can read it. Group talk belongs on a channel with a random key, shared in person.",
      check: enabled_channels(ctx).some((c) => is_private_key(c.settings.psk)),
      detail: 'Every channel uses the public default key, a simple key, or no encryption.',
      noFix: "Add a channel with a new random key, or join your group's by QR code.",
      goto: { section: 'channels' },
    }),
  },
  {
    id: 'weak-channels',
    hardenedOnly: true,
    severity: 'medium',
    run: (ctx) => {
      const weak = enabled_channels(ctx).filter((c) => c.index !== 0 && !is_private_key(c.settings.psk));
      return {
        title: 'No extra channels with public keys',
        problem: 'extra channels with public keys',
        why: 'In Hardened mode, every channel besides the primary should have a private key so nothing is sent in the clear by mistake.',
        check: weak.length === 0,
        detail: weak.length ? `Public or no key: ${names(weak)}.` : undefined,
        fix: channel_changes(
          ctx,
          'removed',
          weak.map((c) => ({
            index: c.index,
            edit: (ch: Json) => {
              ch.role = 'DISABLED';
              ch.settings = {};
            },
          })),
        ),
      };
    },
  },
  {
    id: 'primary-private',
    hardenedOnly: true,
    severity: 'medium',
    run: (ctx) => ({
      title: 'Primary channel is private',
      problem: 'the primary channel is public',
      why: "The primary channel carries node info and telemetry. With a private key, outsiders can't even see who's on your mesh.",
      check: !enabled_channels(ctx).some((c) => c.index === 0 && !is_private_key(c.settings.psk)),
      detail: "Your radio won't hear (or be heard by) the public mesh after this. That's usually the point.",
      noFix: 'Give the primary channel a new random key, then share it with the group in person.',
      goto: { section: 'channels' },
    }),
  },
  {
    id: 'position-precision',
    severity: 'high',
    run: (ctx, profile) => {
      const limit = profile === 'hardened' ? 1 : 17;
      const sharing = enabled_channels(ctx).filter((c) => (c.settings.moduleSettings?.positionPrecision ?? 0) >= limit);
      const to = profile === 'hardened' ? 0 : 13;
      const texts =
        profile === 'hardened'
          ? {
              title: "Position isn't shared on any channel",
              problem: 'position is shared on a channel',
              why: 'Each position broadcast says where you are. In Hardened mode, share position only when you choose to.',
            }
          : {
              title: "Position isn't shared precisely",
              problem: 'it shares an exact position',
              why: 'Exact positions show where people live and meet. Share at neighbourhood level (about 3 km) at most.',
            };
      return {
        ...texts,
        check: sharing.length === 0,
        detail: sharing.length ? `Shared on ${names(sharing)}.` : undefined,
        fix: channel_changes(
          ctx,
          profile === 'hardened' ? 'position not shared' : 'position within ~3 km',
          sharing.map((c) => ({ index: c.index, edit: (ch: Json) => setModuleSetting(ch, 'positionPrecision', to) })),
        ),
      };
    },
  },
  {
    id: 'fixed-position',
    severity: 'medium',
    run: (ctx) => ({
      title: 'No fixed position set',
      problem: 'a fixed position is broadcast',
      why: "A fixed position is broadcast like a GPS fix. On a radio kept at home, that's your address.",
      check: cfg(ctx, 'position.fixed_position') !== true,
      noFix: 'Fine on a relay in a public place; otherwise remove it.',
      goto: { section: 'fixed' },
    }),
  },
  {
    id: 'mqtt',
    severity: 'high',
    run: (ctx) => ({
      title: 'MQTT (internet bridge) is off',
      problem: 'MQTT sends traffic to the internet',
      why: "MQTT copies mesh traffic to a server on the internet, outside your group's control.",
      check: mod(ctx, 'mqtt.enabled') !== true,
      fix: [setting_change('module', 'mqtt.enabled', false, ctx)],
    }),
  },
  {
    id: 'map-reporting',
    severity: 'high',
    run: (ctx) => ({
      title: 'Not reporting to public maps',
      problem: 'it reports to public maps',
      why: "Map reporting publishes this radio's name and position on public websites.",
      check: mod(ctx, 'mqtt.map_reporting_enabled') !== true,
      fix: [setting_change('module', 'mqtt.map_reporting_enabled', false, ctx)],
    }),
  },
  {
    id: 'uplink',
    severity: 'medium',
    run: (ctx) => {
      const bridged = enabled_channels(ctx).filter((c) => c.settings.uplinkEnabled || c.settings.downlinkEnabled);
      return {
        title: "Channels aren't bridged to MQTT",
        problem: 'channels are bridged to MQTT',
        why: "Uplink sends a channel's messages to MQTT servers; downlink brings internet traffic in.",
        check: bridged.length === 0,
        detail: bridged.length ? `Bridged: ${names(bridged)}.` : undefined,
        fix: channel_changes(
          ctx,
          'MQTT uplink/downlink off',
          bridged.map((c) => ({
            index: c.index,
            edit: (ch: Json) => {
              if (!ch.settings || typeof ch.settings !== 'object') ch.settings = {};
              ch.settings.uplinkEnabled = false;
              ch.settings.downlinkEnabled = false;
            },
          })),
        ),
      };
    },
  },
  {
    id: 'ok-to-mqtt',
    severity: 'medium',
    run: (ctx) => ({
      title: "Others' gateways may not upload your messages",
      problem: "others' gateways may upload your messages",
      why: "With “OK to MQTT” on, other people's internet gateways are allowed to upload what you send.",
      check: cfg(ctx, 'lora.config_ok_to_mqtt') !== true,
      fix: [setting_change('config', 'lora.config_ok_to_mqtt', false, ctx)],
    }),
  },
  {
    id: 'ignore-mqtt',
    severity: 'low',
    run: (ctx) => ({
      title: 'Ignores traffic from the internet',
      problem: 'it accepts traffic from the internet',
      why: 'Messages that arrived through MQTT can come from anywhere and anyone.',
      check: cfg(ctx, 'lora.ignore_mqtt') === true,
      fix: [setting_change('config', 'lora.ignore_mqtt', true, ctx)],
    }),
  },
  {
    id: 'bt-pin',
    severity: 'high',
    run: (ctx) => {
      const mode = cfg(ctx, 'bluetooth.mode');
      const pin = Number(cfg(ctx, 'bluetooth.fixed_pin') ?? 0);
      const ble = ctx.link === 'ble';
      return {
        title: 'Bluetooth needs a private PIN',
        problem: 'Bluetooth has no private PIN',
        why: 'With no PIN anyone nearby can connect and take over the radio. The usual fixed PIN, 640279, is public knowledge.',
        check:
          cfg(ctx, 'bluetooth.enabled') !== true ||
          mode === 'RANDOM_PIN' ||
          (mode === 'FIXED_PIN' && pin !== DEFAULT_PIN && pin !== 0),
        detail: mode === 'NO_PIN' ? 'Pairing needs no PIN.' : `Pairing uses the default PIN ${DEFAULT_PIN}.`,
        fix: ble ? undefined : [setting_change('config', 'bluetooth.mode', 'RANDOM_PIN', ctx)],
        noFix: ble
          ? 'Zorvi is connected over Bluetooth; change the PIN while connected by USB to avoid losing the link.'
          : undefined,
        goto: { section: 'config:bluetooth', highlight: 'bluetooth.mode' },
      };
    },
  },
  {
    id: 'debug-log',
    severity: 'medium',
    run: (ctx) => ({
      title: 'Debug log API is off',
      problem: 'the debug log API is on',
      why: 'Debug output can include message details and keys.',
      check: cfg(ctx, 'security.debug_log_api_enabled') !== true,
      fix: [setting_change('config', 'security.debug_log_api_enabled', false, ctx)],
    }),
  },
  {
    id: 'admin-channel',
    severity: 'medium',
    run: (ctx) => ({
      title: 'Legacy admin channel is off',
      problem: 'the legacy admin channel is on',
      why: "The old admin channel lets anyone with that channel's key change this radio's settings. Admin keys are safer.",
      check: cfg(ctx, 'security.admin_channel_enabled') !== true,
      fix: [setting_change('config', 'security.admin_channel_enabled', false, ctx)],
    }),
  },
  {
    id: 'names',
    severity: 'medium',
    run: (ctx) => ({
      title: "Names don't identify anyone",
      problem: 'names may identify someone',
      why: 'Long and short names are broadcast to everyone in range. Use something generic, not a real name, street or group.',
      check: undefined,
      detail: ctx.owner
        ? `Broadcasting “${ctx.owner.longName ?? ''}” / “${ctx.owner.shortName ?? ''}”.`
        : undefined,
      goto: { section: 'user' },
    }),
  },
  {
    id: 'wifi',
    hardenedOnly: true,
    severity: 'low',
    run: (ctx) => {
      const tcp = ctx.link === 'tcp';
      return {
        title: 'WiFi is off',
        problem: 'WiFi is on',
        why: 'Every radio interface is a way in. Leave WiFi off unless this radio is a gateway.',
        check: cfg(ctx, 'network.wifi_enabled') !== true,
        fix: tcp ? undefined : [setting_change('config', 'network.wifi_enabled', false, ctx)],
        noFix: tcp ? 'Zorvi is connected over the network; turning WiFi off would cut the connection.' : undefined,
        goto: { section: 'config:network', highlight: 'network.wifi_enabled' },
      };
    },
  },
  {
    id: 'serial',
    hardenedOnly: true,
    severity: 'low',
    run: (ctx) => {
      const usb = ctx.link === 'serial';
      return {
        title: 'USB serial console is off on unattended radios',
        problem: 'the USB console is on',
        why: "Over USB there's no password: anyone holding the radio can read its keys. Turn this off on relays and radios you leave somewhere.",
        check: cfg(ctx, 'security.serial_enabled') !== true ? true : undefined,
        detail: 'Leave it on for radios you carry and manage with Zorvi over USB.',
        fix: usb ? undefined : [setting_change('config', 'security.serial_enabled', false, ctx)],
        noFix: usb ? 'Zorvi is connected over USB; turning this off would cut the connection.' : undefined,
      };
    },
  },
  {
    id: 'admin-key',
    hardenedOnly: true,
    severity: 'low',
    run: (ctx) => {
      const keys = cfg(ctx, 'security.admin_key');
      const set = Array.isArray(keys) && keys.some((k) => typeof k === 'string' && k !== '');
      return {
        title: 'An admin key is set',
        problem: 'no admin key',
        why: "Lets your group's trusted admin radio manage this one over the air, authenticated, without the legacy admin channel.",
        check: set ? true : undefined,
        noFix: "Add the public key of your group's admin radio.",
        goto: { section: 'config:security', highlight: 'security.admin_key' },
      };
    },
  },
];

/** The results of every rule of the profile, in rule order. */
export function audit_radio(ctx: AuditContext, profile: Profile): AuditResult[] {
  const out: AuditResult[] = [];
  for (const rule of RULES) {
    if (rule.hardenedOnly && profile !== 'hardened') continue;
    const r = rule.run(ctx, profile);
    const status: Status = r.check === true ? 'ok' : r.check === false ? 'fail' : 'review';
    const result: AuditResult = {
      id: rule.id,
      title: r.title,
      problem: r.problem,
      why: r.why,
      severity: rule.severity,
      status,
      hardenedOnly: !!rule.hardenedOnly,
    };
    if (r.detail !== undefined) result.detail = r.detail;
    if (status !== 'ok' && r.fix && r.fix.length) result.fix = r.fix;
    if (r.noFix !== undefined) result.noFix = r.noFix;
    if (r.goto) result.goto = r.goto;
    out.push(result);
  }
  return out;
}

const STATUS_RANK: Record<Status, number> = { fail: 0, review: 1, ok: 2 };
const SEVERITY_RANK: Record<Severity, number> = { high: 0, medium: 1, low: 2 };

/** Failures first, then reviews, then passes; within each by severity; ties keep rule order. */
export function order_audit(results: AuditResult[]): AuditResult[] {
  return results
    .map((r, i) => ({ r, i }))
    .sort(
      (a, b) =>
        STATUS_RANK[a.r.status] - STATUS_RANK[b.r.status] ||
        SEVERITY_RANK[a.r.severity] - SEVERITY_RANK[b.r.severity] ||
        a.i - b.i,
    )
    .map(({ r }) => r);
}

/** The results that failed. */
export const failures = (results: AuditResult[]) => results.filter((r) => r.status === 'fail');

/** The chat banner's sentence over the failed high-severity rules, or nothing without any. */
export function privacy_banner(results: AuditResult[]): { lead: string; problems: string } | null {
  const high = results.filter((r) => r.status === 'fail' && r.severity === 'high');
  if (!high.length) return null;
  const n = high.length;
  return { lead: `${n} privacy ${n === 1 ? 'risk' : 'risks'} on this radio:`, problems: `${high.map((r) => r.problem).join('; ')}.` };
}

/** Failed results that bring at least one fix: what "Fix K and review" queues. */
export const fixable = (results: AuditResult[]) => results.filter((r) => r.status === 'fail' && r.fix?.length);

/** The summary card's texts. */
export function audit_summary(
  results: AuditResult[],
  profile: Profile,
  radioName: string | null | undefined,
): { headline: string; line: string; fixable: number } {
  const failed = failures(results).length;
  const k = fixable(results).length;
  if (failed === 0) {
    return { headline: `All ${profile} checks pass`, line: 'Look over the items marked “check yourself” below.', fixable: 0 };
  }
  const t = results.length;
  return {
    headline: `${failed} ${failed === 1 ? 'thing' : 'things'} to fix on ${radioName || 'this radio'}`,
    line: `${t - failed} of ${t} checks pass.${k ? ` ${k} can be fixed automatically.` : ''}`,
    fixable: k,
  };
}
