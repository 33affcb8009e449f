import { describe, expect, test } from 'vitest';
import { webcrypto } from 'node:crypto';
import type { AuditContext, Profile } from '../../src/safety/audit';
import {
  initial_region,
  names_ready,
  NAME_WORDS,
  suggest_names,
  wizard_entries,
  wizard_fixes,
  type WizardChoices,
} from '../../src/safety/wizard';
import { key_length } from '../../src/safety/audit';
import { queueEntries } from '../../src/settings/pending-rules';

if (!(globalThis as any).crypto) (globalThis as any).crypto = webcrypto;

type Json = Record<string, any>;
const KEY32 = btoa('k'.repeat(32));
const seeded = (...bytes: number[]) => {
  let at = 0;
  return (n: number) => Uint8Array.from({ length: n }, () => bytes[at++ % bytes.length]);
};

const ch = (index: number, role = 'SECONDARY', settings: Json = { name: `c${index}`, psk: KEY32 }) => ({ index, role, settings });

function radio(channels: Json[] = [ch(0, 'PRIMARY', { psk: 'AQ==' })]): AuditContext {
  return {
    config: { lora: { region: 'EU_868', ignoreMqtt: true }, bluetooth: { enabled: true, mode: 'RANDOM_PIN' } },
    moduleConfig: { mqtt: {} },
    channels,
    owner: { longName: 'Meshtastic 2c3d', shortName: '2c3d' },
    metadata: { firmwareVersion: '2.6.0' },
    link: 'serial',
  };
}

const choices = (w: Partial<WizardChoices> = {}): WizardChoices => ({
  longName: 'Meshtastic 2c3d',
  shortName: '2c3d',
  region: 'EU_868',
  channel: 'keep',
  channelName: '',
  linkChannels: null,
  profile: 'community',
  ...w,
});

describe('names', () => {
  test.each([
    [[0, 32], 'Heron 42', 'HE42'],
    [[16 + 11, 0], 'Oak 10', 'OA10'],
    [[15, 255], 'Moss 85', 'MO85'],
    [[7, 89], 'Crane 99', 'CR99'],
  ])('random bytes %j give %s / %s', (bytes, long, short) => {
    expect(suggest_names(seeded(...bytes))).toEqual({ longName: long, shortName: short });
  });

  test('every word and number gives a 4-character short name', () => {
    for (let a = 0; a < 16; a++)
      for (let b = 0; b < 256; b++) {
        const n = suggest_names(seeded(a, b));
        expect(n.shortName).toHaveLength(4);
        expect(n.longName.startsWith(NAME_WORDS[a])).toBe(true);
      }
    expect(suggest_names().shortName).toHaveLength(4);
  });

  test.each([
    ['Heron 42', 'HE42', true],
    ['  ', 'HE42', false],
    ['Heron 42', '', false],
    ['Heron 42', 'HERON', false],
    ['Heron 42', ' HE4 ', true],
  ])('"%s" / "%s" ready: %s', (l, s, ok) => expect(names_ready(l, s)).toBe(ok));
});

describe('region', () => {
  test.each([
    [{ lora: { region: 'UNSET' } }, 'US'],
    [{}, 'US'],
    [{ lora: { region: 'EU_868' } }, 'EU_868'],
  ])('%j starts at %s', (config, want) => expect(initial_region({ config })).toBe(want));

  test('region UNSET: keeping US queues a region change; the same region queues none', () => {
    const ctx = radio();
    ctx.config!.lora.region = 'UNSET';
    const entries = wizard_entries(ctx, choices({ region: initial_region(ctx) }));
    expect(entries.map((e) => [e.key, e.from, e.to])).toEqual([['config:lora.region', 'UNSET', 'US']]);
    expect(wizard_entries(radio(), choices())).toEqual([]);
  });

  test('names that differ become owner entries', () => {
    const ctx = radio();
    ctx.owner = null;
    const entries = wizard_entries(ctx, choices({ longName: ' Heron 42 ', shortName: 'HE42' }));
    expect(entries).toEqual([
      { key: 'owner:long_name', label: 'User › Long name', from: '', to: 'Heron 42', change: { kind: 'owner', field: 'long_name', value: 'Heron 42' } },
      { key: 'owner:short_name', label: 'User › Short name', from: '', to: 'HE42', change: { kind: 'owner', field: 'short_name', value: 'HE42' } },
    ]);
  });
});

describe('channels', () => {
  const placed = (ctx: AuditContext, w: Partial<WizardChoices>) =>
    wizard_entries(ctx, choices(w))
      .filter((e) => e.change.kind === 'channel')
      .map((e) => e.to as Json);
  const link = [{ name: 'a', psk: KEY32, moduleSettings: { isMuted: true } }, { name: 'b', psk: KEY32 }, { psk: 'AQ==' }];

  test.each<[string, Json[], Partial<WizardChoices>, [number, string, string, number][]]>([
    ['community: slots 0 and 1 used, a new channel goes to 2', [ch(0, 'PRIMARY'), ch(1)], { channel: 'new', channelName: ' ops ' }, [[2, 'SECONDARY', 'ops', 13]]],
    ['community: a disabled slot is free', [ch(0, 'PRIMARY'), ch(1, 'DISABLED')], { channel: 'new' }, [[1, 'SECONDARY', 'group', 13]]],
    ['community: all 8 used, none added', Array.from({ length: 8 }, (_, i) => ch(i, i ? 'SECONDARY' : 'PRIMARY')), { channel: 'new' }, []],
    ['hardened: slot 0 as the primary at 0', [ch(0, 'PRIMARY'), ch(1)], { channel: 'new', profile: 'hardened' }, [[0, 'PRIMARY', 'group', 0]]],
    ['community link: first free slots from 1', [ch(0, 'PRIMARY'), ch(2)], { channel: 'join', linkChannels: link }, [[1, 'SECONDARY', 'a', 13], [3, 'SECONDARY', 'b', 13], [4, 'SECONDARY', '', 13]]],
    ['hardened link: slots 0, 1, 2 overwritten', [ch(0, 'PRIMARY'), ch(2)], { channel: 'join', linkChannels: link, profile: 'hardened' }, [[0, 'PRIMARY', 'a', 0], [1, 'SECONDARY', 'b', 0], [2, 'SECONDARY', '', 0]]],
    ['community link with room for one', [0, 1, 2, 3, 4, 5, 6].map((i) => ch(i, i ? 'SECONDARY' : 'PRIMARY')), { channel: 'join', linkChannels: link }, [[7, 'SECONDARY', 'a', 13]]],
    ['keep adds none', [ch(0, 'PRIMARY')], { channel: 'keep', linkChannels: link }, []],
  ])('%s', (_what, channels, w, want) => {
    const got = placed(radio(channels), w);
    expect(got.map((c) => [c.index, c.role, c.settings.name ?? '', c.settings.moduleSettings.positionPrecision])).toEqual(want);
  });

  test('a new channel has a fresh 32-byte key; a read one keeps its other module settings', () => {
    const ctx = radio();
    const [a] = wizard_entries(ctx, choices({ channel: 'new' }));
    const [b] = wizard_entries(ctx, choices({ channel: 'new' }));
    expect(key_length((a.to as Json).settings.psk)).toBe(32);
    expect((a.to as Json).settings.psk).not.toBe((b.to as Json).settings.psk);
    expect(a).toMatchObject({ key: 'channel:1', label: 'Channels › group', from: '', summary: 'new channel, random key' });
    expect(a.change).toEqual({ kind: 'channel', channel: a.to });
    const [joined] = wizard_entries(ctx, choices({ channel: 'join', linkChannels: link }));
    expect(joined.summary).toBe("from your group's link");
    expect((joined.to as Json).settings.moduleSettings).toEqual({ isMuted: true, positionPrecision: 13 });
    expect(link[0].moduleSettings).toEqual({ isMuted: true });
  });
});

describe('audit fixes', () => {
  test('fixes for a slot the wizard fills are left out, other fixes are kept', () => {
    const ctx = radio([ch(0, 'PRIMARY', { psk: 'AQ==', moduleSettings: { positionPrecision: 32 } }), ch(1, 'SECONDARY', { name: 'x', psk: 'AQ==', uplinkEnabled: true })]);
    ctx.moduleConfig!.mqtt.enabled = true;
    const profile: Profile = 'hardened';
    const entries = wizard_entries(ctx, choices({ channel: 'new', profile }));
    expect(entries.map((e) => e.key)).toEqual(['channel:0']);
    const fixes = wizard_fixes(ctx, profile, entries);
    expect(fixes.map((e) => e.key)).toEqual(['channel:1', 'module:mqtt.enabled', 'channel:1']);
    // Channel 1's fixes (removed as weak, uplink off) merge into one entry.
    const queued = queueEntries(queueEntries([], entries), fixes);
    expect(queued.map((e) => [e.key, e.summary])).toEqual([
      ['channel:0', 'new channel, random key'],
      ['channel:1', 'removed, MQTT uplink/downlink off'],
      ['module:mqtt.enabled', undefined],
    ]);
  });

  test('a review with a fix is queued too', () => {
    const ctx = radio();
    ctx.config!.security = { serialEnabled: true };
    ctx.link = 'tcp';
    expect(wizard_fixes(ctx, 'hardened', []).map((e) => e.key)).toContain('config:security.serial_enabled');
  });
});
