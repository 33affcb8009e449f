import { describe, expect, test } from 'vitest';
import {
  audit_radio,
  audit_summary,
  channel_changes,
  channel_label,
  enabled_channels,
  fixable,
  key_length,
  order_audit,
  privacy_banner,
  version_at_least,
  type AuditContext,
  type AuditResult,
  type Profile,
} from '../../src/safety/audit';
import { queueEntries } from '../../src/settings/pending-rules';

type Json = Record<string, any>;
const KEY32 = btoa('k'.repeat(32));

// A radio that passes every community rule (names always ask for a look).
function radio(): AuditContext & { config: Json; moduleConfig: Json; channels: Json[] } {
  return {
    config: {
      lora: { region: 'EU_868', ignoreMqtt: true },
      bluetooth: { enabled: true, mode: 'RANDOM_PIN' },
      position: {},
      security: {},
      network: {},
    },
    moduleConfig: { mqtt: {} },
    channels: [
      { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==', moduleSettings: { positionPrecision: 13 } } },
      { index: 1, role: 'SECONDARY', settings: { name: 'group', psk: KEY32 } },
      { index: 2, role: 'DISABLED', settings: { name: 'old', psk: '', uplinkEnabled: true } },
    ],
    owner: { longName: 'Heron 42', shortName: 'HE42' },
    metadata: { firmwareVersion: '2.6.11.abc' },
    link: 'serial',
  };
}
type Ctx = ReturnType<typeof radio>;

const result = (ctx: AuditContext, profile: Profile, id: string) => {
  const r = audit_radio(ctx, profile).find((x) => x.id === id);
  if (!r) throw new Error(`no result ${id}`);
  return r;
};
const fixTo = (r: AuditResult) => r.fix?.map((e) => [e.key, e.to]);

describe('the rules', () => {
  test('community has 15 results and hardened 20, in rule order', () => {
    const community = audit_radio(radio(), 'community');
    const hardened = audit_radio(radio(), 'hardened');
    expect(community).toHaveLength(15);
    expect(hardened).toHaveLength(20);
    expect(hardened.filter((r) => r.hardenedOnly).map((r) => r.id)).toEqual([
      'weak-channels', 'primary-private', 'wifi', 'serial', 'admin-key',
    ]);
    expect(community.filter((r) => r.status !== 'ok').map((r) => [r.id, r.status])).toEqual([['names', 'review']]);
    expect(community.map((r) => r.id)).toEqual(hardened.filter((r) => !r.hardenedOnly).map((r) => r.id));
    for (const r of [...community, ...hardened]) if (r.status === 'ok') expect(r.fix).toBeUndefined();
  });

  test.each<[string, Profile, (c: Ctx) => void, string, string, Partial<AuditResult> & { fixTo?: unknown }]>([
    ['no metadata: firmware asks for a look', 'community', (c) => (c.metadata = null), 'firmware', 'review', { detail: undefined }],
    ['old firmware fails', 'community', (c) => (c.metadata = { firmwareVersion: '2.4.3' }), 'firmware', 'fail', { detail: 'This radio runs 2.4.3.', noFix: 'Update with Flash firmware.', goto: { view: 'flash' } }],
    ['unreadable firmware asks for a look', 'community', (c) => (c.metadata = { firmwareVersion: 'beta' }), 'firmware', 'review', {}],
    ['no lora member: region unset', 'community', (c) => delete c.config.lora, 'region', 'fail', { goto: { section: 'config:lora', highlight: 'lora.region' } }],
    ['region UNSET fails', 'community', (c) => (c.config.lora.region = 'UNSET'), 'region', 'fail', {}],
    ['ham mode fails with its fix', 'community', (c) => (c.owner!.isLicensed = true), 'ham', 'fail', { fixTo: [['owner:is_licensed', false]] }],
    ['only public keys: no private channel', 'community', (c) => c.channels.splice(1, 1), 'private-channel', 'fail', { detail: 'Every channel uses the public default key, a simple key, or no encryption.' }],
    ['a 16-byte key is private', 'community', (c) => (c.channels[1].settings.psk = btoa('x'.repeat(16))), 'private-channel', 'ok', {}],
    ['a disabled channel\'s key does not count', 'community', (c) => { c.channels[1].role = 'DISABLED'; c.channels[2] = { index: 2, role: 'DISABLED', settings: { psk: KEY32 } }; }, 'private-channel', 'fail', {}],
    ['weak extra channel removed', 'hardened', (c) => c.channels.push({ index: 3, role: 'SECONDARY', settings: { name: 'open', psk: 'AQ==' } }), 'weak-channels', 'fail', { detail: 'Public or no key: open.', fixTo: [['channel:3', { index: 3, role: 'DISABLED', settings: {} }]] }],
    ['a public primary fails hardened', 'hardened', () => {}, 'primary-private', 'fail', {}],
    ['a disabled primary passes primary-private', 'hardened', (c) => (c.channels[0].role = 'DISABLED'), 'primary-private', 'ok', {}],
    ['a primary without index or role is disabled', 'hardened', (c) => (c.channels[0] = { settings: { psk: 'AQ==' } }), 'primary-private', 'ok', {}],
    ['precision 16 passes community', 'community', (c) => (c.channels[0].settings.moduleSettings.positionPrecision = 16), 'position-precision', 'ok', {}],
    ['precision 16 fails hardened, fixed to 0', 'hardened', (c) => (c.channels[0].settings.moduleSettings.positionPrecision = 16), 'position-precision', 'fail', { detail: 'Shared on Primary.', fixTo: [['channel:0', { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==', moduleSettings: { positionPrecision: 0 } } }]] }],
    ['precision 32 fails community, fixed to 13', 'community', (c) => (c.channels[1].settings.moduleSettings = { positionPrecision: 32 }), 'position-precision', 'fail', { detail: 'Shared on group.', fixTo: [['channel:1', { index: 1, role: 'SECONDARY', settings: { name: 'group', psk: KEY32, moduleSettings: { positionPrecision: 13 } } }]] }],
    ['no module settings read as 0 and are created by the fix', 'hardened', (c) => { delete c.channels[0].settings.moduleSettings; c.channels[1].settings.moduleSettings = { positionPrecision: 5 }; }, 'position-precision', 'fail', { detail: 'Shared on group.', fixTo: [['channel:1', { index: 1, role: 'SECONDARY', settings: { name: 'group', psk: KEY32, moduleSettings: { positionPrecision: 0 } } }]] }],
    ['a fixed position fails', 'community', (c) => (c.config.position.fixedPosition = true), 'fixed-position', 'fail', { goto: { section: 'fixed' } }],
    ['MQTT on', 'community', (c) => (c.moduleConfig.mqtt.enabled = true), 'mqtt', 'fail', { fixTo: [['module:mqtt.enabled', false]] }],
    ['map reporting on', 'community', (c) => (c.moduleConfig.mqtt.mapReportingEnabled = true), 'map-reporting', 'fail', { fixTo: [['module:mqtt.map_reporting_enabled', false]] }],
    ['a bridged channel', 'community', (c) => (c.channels[1].settings.downlinkEnabled = true), 'uplink', 'fail', { detail: 'Bridged: group.', fixTo: [['channel:1', { index: 1, role: 'SECONDARY', settings: { name: 'group', psk: KEY32, uplinkEnabled: false, downlinkEnabled: false } }]] }],
    ['OK to MQTT on', 'community', (c) => (c.config.lora.configOkToMqtt = true), 'ok-to-mqtt', 'fail', { fixTo: [['config:lora.config_ok_to_mqtt', false]] }],
    ['ignore MQTT off', 'community', (c) => (c.config.lora.ignoreMqtt = false), 'ignore-mqtt', 'fail', { fixTo: [['config:lora.ignore_mqtt', true]] }],
    ['FIXED_PIN with pin 0', 'community', (c) => (c.config.bluetooth = { enabled: true, mode: 'FIXED_PIN', fixedPin: 0 }), 'bt-pin', 'fail', { detail: 'Pairing uses the default PIN 640279.', fixTo: [['config:bluetooth.mode', 'RANDOM_PIN']] }],
    ['FIXED_PIN 640279', 'community', (c) => (c.config.bluetooth = { enabled: true, mode: 'FIXED_PIN', fixedPin: 640279 }), 'bt-pin', 'fail', {}],
    ['FIXED_PIN of its own passes', 'community', (c) => (c.config.bluetooth = { enabled: true, mode: 'FIXED_PIN', fixedPin: 271828 }), 'bt-pin', 'ok', {}],
    ['NO_PIN', 'community', (c) => (c.config.bluetooth.mode = 'NO_PIN'), 'bt-pin', 'fail', { detail: 'Pairing needs no PIN.' }],
    ['Bluetooth off passes whatever the mode', 'community', (c) => (c.config.bluetooth = { enabled: false, mode: 'NO_PIN' }), 'bt-pin', 'ok', {}],
    ['over Bluetooth the PIN has no fix', 'community', (c) => { c.config.bluetooth.mode = 'NO_PIN'; c.link = 'ble'; }, 'bt-pin', 'fail', { fix: undefined, noFix: 'Zorvi is connected over Bluetooth; change the PIN while connected by USB to avoid losing the link.' }],
    ['debug log API on', 'community', (c) => (c.config.security.debugLogApiEnabled = true), 'debug-log', 'fail', { fixTo: [['config:security.debug_log_api_enabled', false]] }],
    ['legacy admin channel on', 'community', (c) => (c.config.security.adminChannelEnabled = true), 'admin-channel', 'fail', { fixTo: [['config:security.admin_channel_enabled', false]] }],
    ['names are shown for a look', 'community', () => {}, 'names', 'review', { detail: 'Broadcasting “Heron 42” / “HE42”.' }],
    ['no owner: names without detail', 'community', (c) => (c.owner = null), 'names', 'review', { detail: undefined }],
    ['WiFi on', 'hardened', (c) => (c.config.network.wifiEnabled = true), 'wifi', 'fail', { fixTo: [['config:network.wifi_enabled', false]] }],
    ['WiFi on over the network has no fix', 'hardened', (c) => { c.config.network.wifiEnabled = true; c.link = 'tcp'; }, 'wifi', 'fail', { fix: undefined, noFix: 'Zorvi is connected over the network; turning WiFi off would cut the connection.' }],
    ['serial console on asks for a look, with a fix', 'hardened', (c) => { c.config.security.serialEnabled = true; c.link = 'tcp'; }, 'serial', 'review', { fixTo: [['config:security.serial_enabled', false]] }],
    ['serial console on over USB has no fix', 'hardened', (c) => (c.config.security.serialEnabled = true), 'serial', 'review', { fix: undefined, noFix: 'Zorvi is connected over USB; turning this off would cut the connection.' }],
    ['no admin key asks for a look', 'hardened', (c) => (c.config.security.adminKey = ['']), 'admin-key', 'review', {}],
    ['an admin key passes', 'hardened', (c) => (c.config.security.adminKey = ['', KEY32]), 'admin-key', 'ok', {}],
  ])('%s', (_what, profile, edit, id, status, want) => {
    const ctx = radio();
    edit(ctx);
    const r = result(ctx, profile, id);
    expect(r.status).toBe(status);
    const { fixTo: wantFix, ...rest } = want;
    for (const [k, v] of Object.entries(rest)) expect((r as any)[k]).toEqual(v);
    if (wantFix) expect(fixTo(r)).toEqual(wantFix);
  });

  test('the fix of a community channel rule carries what the review and the command need', () => {
    const ctx = radio();
    ctx.channels[0].settings.moduleSettings.positionPrecision = 32;
    const [entry] = result(ctx, 'community', 'position-precision').fix!;
    expect(entry).toMatchObject({ label: 'Channels › Primary', from: 'Primary', summary: 'position within ~3 km' });
    expect(entry.change).toEqual({ kind: 'channel', channel: entry.to });
    // The radio's own record is left as it was.
    expect(ctx.channels[0].settings.moduleSettings.positionPrecision).toBe(32);
  });

  test('two channel rules on one channel queue into one entry with both summaries', () => {
    const ctx = radio();
    ctx.channels[1].settings.moduleSettings = { positionPrecision: 32 };
    ctx.channels[1].settings.uplinkEnabled = true;
    const results = order_audit(audit_radio(ctx, 'community'));
    const queued = queueEntries([], fixable(results).flatMap((r) => r.fix!));
    expect(queued).toHaveLength(1);
    expect(queued[0].summary).toBe('position within ~3 km, MQTT uplink/downlink off');
    expect(queued[0].to).toEqual({
      index: 1,
      role: 'SECONDARY',
      settings: { name: 'group', psk: KEY32, moduleSettings: { positionPrecision: 13 }, uplinkEnabled: false, downlinkEnabled: false },
    });
    expect(queued[0].mut).toBeUndefined();
  });
});

describe('the rules\' functions', () => {
  test.each([
    ['', 0], ['AQ==', 1], [KEY32, 32], [btoa('x'.repeat(16)), 16], ['not base64!', 0], ['AQ=', 0], [undefined, 0],
  ])('key_length(%j) = %d', (psk, n) => expect(key_length(psk)).toBe(n));

  test.each([
    ['2.5.0', true], ['2.4.9', false], ['3.0', true], ['1.9', false], ['2.10.1', true], ['v2.5', undefined], ['', undefined], [undefined, undefined],
  ])('version_at_least(%j, 2, 5) = %j', (v, want) => expect(version_at_least(v, 2, 5)).toBe(want));

  test('enabled_channels fills in defaults and drops disabled slots; channel_label names them', () => {
    const list = enabled_channels({ channels: [{ role: 'PRIMARY' }, { index: 3, role: 'SECONDARY', settings: { name: 'x' } }, { index: 4 }, { index: 5, role: 'SECONDARY' }] });
    expect(list).toEqual([
      { index: 0, role: 'PRIMARY', settings: {} },
      { index: 3, role: 'SECONDARY', settings: { name: 'x' } },
      { index: 5, role: 'SECONDARY', settings: {} },
    ]);
    expect(list.map(channel_label)).toEqual(['Primary', 'x', 'Channel 5']);
  });

  test('channel_changes copies each channel once, in the order first met, and mut replays its edits', () => {
    const ctx = radio();
    const out = channel_changes(ctx, 'both', [
      { index: 1, edit: (c) => (c.settings.name = 'renamed') },
      { index: 0, edit: (c) => (c.settings.psk = '') },
      { index: 1, edit: (c) => (c.settings.uplinkEnabled = false) },
      { index: 6, edit: (c) => (c.settings.name = 'nobody') },
    ]);
    expect(out.map((e) => [e.key, e.label, e.from])).toEqual([
      ['channel:1', 'Channels › renamed', 'renamed'],
      ['channel:0', 'Channels › Primary', 'Primary'],
    ]);
    expect(ctx.channels[1].settings.name).toBe('group');
    const other = { index: 1, settings: { name: 'mine' } as Json };
    out[0].mut!(other);
    expect(other.settings).toEqual({ name: 'renamed', uplinkEnabled: false });
  });
});

describe('ordering and texts', () => {
  test('order_audit: fail, review, ok; then severity; ties keep rule order', () => {
    const r = (id: string, status: AuditResult['status'], severity: AuditResult['severity']): AuditResult => ({ id, status, severity, title: id, problem: '', why: '', hardenedOnly: false });
    const list = [r('a', 'ok', 'high'), r('b', 'fail', 'low'), r('c', 'review', 'high'), r('d', 'fail', 'high'), r('e', 'fail', 'low'), r('f', 'fail', 'high')];
    expect(order_audit(list).map((x) => x.id)).toEqual(['d', 'f', 'b', 'e', 'c', 'a']);
    expect(list.map((x) => x.id).join('')).toBe('abcdef');
  });

  test.each<[string, Profile, (c: Ctx) => void, string, string, number]>([
    ['all pass', 'community', () => {}, 'All community checks pass', 'Look over the items marked “check yourself” below.', 0],
    ['all pass, hardened', 'hardened', (c) => (c.channels = [{ index: 0, role: 'PRIMARY', settings: { name: 'group', psk: KEY32 } }]), 'All hardened checks pass', 'Look over the items marked “check yourself” below.', 0],
    ['one failure without a fix', 'community', (c) => (c.config.lora.region = 'UNSET'), '1 thing to fix on Heron 42', '14 of 15 checks pass.', 0],
    ['a review with a fix does not count', 'hardened', (c) => { c.config.security.serialEnabled = true; c.link = 'tcp'; c.moduleConfig.mqtt.enabled = true; }, '3 things to fix on Heron 42', '17 of 20 checks pass. 2 can be fixed automatically.', 2],
  ])('summary: %s', (_what, profile, edit, headline, line, k) => {
    const ctx = radio();
    edit(ctx);
    expect(audit_summary(audit_radio(ctx, profile), profile, ctx.owner?.longName)).toEqual({ headline, line, fixable: k });
  });

  test('summary names "this radio" without a long name', () => {
    const ctx = radio();
    ctx.moduleConfig.mqtt.enabled = true;
    expect(audit_summary(audit_radio(ctx, 'community'), 'community', '').headline).toBe('1 thing to fix on this radio');
  });

  test.each<[string, (c: Ctx) => void, ReturnType<typeof privacy_banner>]>([
    ['nothing high failed', (c) => (c.config.security.debugLogApiEnabled = true), null],
    ['one risk', (c) => (c.moduleConfig.mqtt.enabled = true), { lead: '1 privacy risk on this radio:', problems: 'MQTT sends traffic to the internet.' }],
    ['three risks in rule order', (c) => { c.moduleConfig.mqtt.enabled = true; c.config.bluetooth.mode = 'NO_PIN'; c.channels[0].settings.moduleSettings.positionPrecision = 32; }, { lead: '3 privacy risks on this radio:', problems: 'it shares an exact position; MQTT sends traffic to the internet; Bluetooth has no private PIN.' }],
  ])('banner: %s', (_what, edit, want) => {
    const ctx = radio();
    edit(ctx);
    expect(privacy_banner(audit_radio(ctx, 'community'))).toEqual(want);
  });
});
