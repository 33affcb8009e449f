import { describe, expect, test } from 'vitest';
import { webcrypto } from 'node:crypto';
import {
  addFromLink,
  beforeText,
  channelEntry,
  keyDescription,
  leftOutText,
  linkSummary,
  precisionOf,
  randomKey,
  replaceFromLink,
  shownChannel,
  type Channel,
} from '../../src/settings/pages/channel-rules';
import { fixedEntryValues, joinCanned, splitCanned } from '../../src/settings/pages/extras-rules';
import { canBackUp, exportDialog, planEntries, planText } from '../../src/settings/pages/backup-rules';

// Node 18 keeps the web crypto interface out of the globals; the page has it.
if (!(globalThis as any).crypto) (globalThis as any).crypto = webcrypto;

const ch = (index: number | undefined, role: string, name?: string): Channel => ({
  ...(index == null ? {} : { index }),
  role,
  settings: name == null ? {} : { name, psk: 'AQ==' },
});
const slotsOf = (channels: Channel[]) => Array.from({ length: 8 }, (_, i) => shownChannel(i, undefined, channels));

describe('the shown slot', () => {
  test.each([
    ['pending first', 0, { index: 0, role: 'PRIMARY', settings: { name: 'new' } }, [ch(0, 'PRIMARY', 'old')], 'PRIMARY', 'new'],
    ['the target next; a missing index is slot 0', 0, undefined, [ch(undefined, 'PRIMARY', 'LongFast')], 'PRIMARY', 'LongFast'],
    ['a record without a role is disabled', 2, undefined, [{ index: 2 }], 'DISABLED', undefined],
    ['no channels at all: slot 0 is primary', 0, undefined, [], 'PRIMARY', undefined],
    ['no channels at all: other slots are empty', 3, undefined, [], 'DISABLED', undefined],
  ])('%s', (_what, i, pending, channels, role, name) => {
    const c = shownChannel(i, pending, channels as Channel[]);
    expect(c.role).toBe(role);
    expect(c.settings?.name).toBe(name);
  });

  test('an empty target shows slot 0 without a key, and the "before" text counts it as empty', () => {
    const c = shownChannel(0, undefined, []);
    expect(keyDescription(c.settings?.psk)).toEqual({ text: 'No encryption', unsafe: true });
    expect(beforeText([], 0)).toBe('(empty)');
    expect(beforeText([ch(1, 'SECONDARY')], 1)).toBe('unnamed');
    expect(beforeText([ch(1, 'SECONDARY', 'ops')], 1)).toBe('ops');
  });
});

describe('key descriptions', () => {
  const b64 = (n: number) => btoa(String.fromCharCode(...new Uint8Array(n).fill(7)));
  test.each([
    [undefined, 'No encryption', true],
    ['', 'No encryption', true],
    ['AQ==', 'Default key (public)', true],
    ['not base64!', 'Not a valid key', true],
    ['abc', 'Not a valid key', true],
    [b64(1), 'Simple key (public)', true],
    [b64(32), 'Private key (256-bit)', false],
    [b64(16), 'Private key (128-bit)', false],
    [b64(8), 'Private key', false],
  ])('%s', (psk, text, unsafe) => {
    expect(keyDescription(psk)).toEqual({ text, unsafe });
  });

  test('a new key is 32 random bytes in padded base64, different each time', () => {
    const a = randomKey();
    expect(a).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(atob(a).length).toBe(32);
    expect(randomKey()).not.toBe(a);
  });
});

test('a precision outside the choices selects nothing; a missing one is "don\'t share"', () => {
  expect(precisionOf({ settings: { moduleSettings: { positionPrecision: 20 } } })).toBeNull();
  expect(precisionOf({ settings: { moduleSettings: { positionPrecision: 13 } } })).toBe(13);
  expect(precisionOf({ settings: {} })).toBe(0);
});

test('a slot entry names the slot and keeps the radio\'s slot as its "from"', () => {
  const e = channelEntry(3, { role: 'SECONDARY', settings: { name: '' } }, []);
  expect(e).toMatchObject({ key: 'channel:3', label: 'Channels › Channel 3', from: '(empty)' });
  expect(e.change).toEqual({ kind: 'channel', channel: { index: 3, role: 'SECONDARY', settings: { name: '' } } });
  expect(channelEntry(0, { role: 'PRIMARY', settings: {} }, []).label).toBe('Channels › Primary');
});

describe('joining from a link', () => {
  const mine = [ch(0, 'PRIMARY', 'LongFast'), ch(1, 'SECONDARY', 'ops'), ch(2, 'DISABLED'), ch(3, 'SECONDARY', 'x')];

  test('"Add" skips present and unnamed channels and fills free slots from 1', () => {
    const r = addFromLink(slotsOf(mine), [{ name: 'ops' }, { name: '' }, { name: 'new1' }, { name: 'new2' }, { name: 'new1' }]);
    expect(r.placed.map((p) => [p.slot, p.channel.role, p.channel.settings?.name])).toEqual([
      [2, 'SECONDARY', 'new1'],
      [4, 'SECONDARY', 'new2'],
    ]);
    expect(r.left).toBe(0);
  });

  test('"Add" of names already present, or of an unnamed channel alone, adds nothing', () => {
    expect(addFromLink(slotsOf(mine), [{ name: 'LongFast' }, { name: 'ops' }]).placed).toEqual([]);
    expect(addFromLink(slotsOf(mine), [{ psk: 'AQ==' }]).placed).toEqual([]);
  });

  test('"Add" stops when the slots run out and counts what it left out', () => {
    const full = Array.from({ length: 8 }, (_, i) => ch(i, i ? 'SECONDARY' : 'PRIMARY', `c${i}`));
    expect(addFromLink(slotsOf(full), [{ name: 'a' }, { name: 'b' }])).toEqual({ placed: [], left: 2 });
    const r = addFromLink(slotsOf([ch(0, 'PRIMARY', 'p')]), Array.from({ length: 9 }, (_, k) => ({ name: `n${k}` })));
    expect(r.placed.map((p) => p.slot)).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(r.left).toBe(2);
  });

  test('"Replace" with one channel disables the enabled slots past it and leaves the disabled ones alone', () => {
    const r = replaceFromLink(slotsOf(mine), [{ name: 'only' }]);
    expect(r.placed.map((p) => [p.slot, p.channel.role])).toEqual([
      [0, 'PRIMARY'],
      [1, 'DISABLED'],
      [3, 'DISABLED'],
    ]);
    expect(r.placed[0].channel.settings).toEqual({ name: 'only' });
  });

  test('"Replace" with more than eight places the first eight and says how many were left out', () => {
    const r = replaceFromLink(slotsOf([]), Array.from({ length: 10 }, (_, k) => ({ name: `n${k}` })));
    expect(r.placed.map((p) => p.channel.settings?.name)).toEqual(['n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7']);
    expect(r.left).toBe(2);
    expect(leftOutText(2)).toBe('2 channels of the link were left out: this radio has only 8 slots.');
    expect(leftOutText(0)).toBe('');
  });

  test('the link summary', () => {
    expect(linkSummary([{ name: 'a' }, {}], { region: 'EU_868' })).toBe(
      'This link has 2 channels: a, (default), plus radio (LoRa) settings. ',
    );
    expect(linkSummary([{ name: 'a' }], null)).toBe('This link has 1 channel: a. ');
  });
});

describe('canned messages and the fixed position', () => {
  test('"|" becomes "/", messages are trimmed, blanks drop out', () => {
    expect(joinCanned([' Hi | there ', '', '   ', 'OK'])).toBe('Hi / there|OK');
    expect(splitCanned('')).toEqual([]);
    expect(splitCanned('a|b')).toEqual(['a', 'b']);
  });

  test.each([
    ['29.9511', '-90.0715', '12', { lat: 29.9511, lon: -90.0715, alt: 12 }],
    ['90', '180', '', { lat: 90, lon: 180, alt: 0 }],
    ['-90', '-180', 'high', { lat: -90, lon: -180, alt: 0 }],
    ['10', '20', '35.7', { lat: 10, lon: 20, alt: 35 }],
    ['90.5', '0', '0', null],
    ['0', '180.1', '0', null],
    ['0', 'east', '0', null],
    ['', '0', '0', null],
    ['1e1', '0', '0', null],
  ])('%s, %s, alt %s', (lat, lon, alt, want) => {
    expect(fixedEntryValues(lat, lon, alt)).toEqual(want);
  });
});

describe('backups', () => {
  test.each([
    [false, '', '', true],
    [false, 'abc', 'abc', true],
    [false, 'abc', 'abd', false],
    [true, '', '', false],
    [true, 'seven77', 'seven77', false],
    [true, 'eight888', 'eight888', true],
    [true, 'eight888', 'eight889', false],
  ])('hardened %s, %j / %j', (hardened, p, r, ok) => {
    expect(canBackUp(hardened, p, r, false)).toBe(ok);
    expect(canBackUp(hardened, p, r, true)).toBe(false);
  });

  test('export names and filters follow the format and the passphrase', () => {
    expect(exportDialog('yaml', false)).toEqual({
      title: 'Export config file',
      defaultPath: 'meshtastic-config.yaml',
      filters: [{ name: 'Meshtastic config', extensions: ['yaml'] }],
    });
    expect(exportDialog('binary', true)).toEqual({
      title: 'Export as device profile',
      defaultPath: 'meshtastic-config.cfg.age',
      filters: [{ name: 'Device profile', extensions: ['age'] }],
    });
  });

  test('plan changes become review entries by kind, in plan order', () => {
    const entries = planEntries([
      { kind: 'config', section: 'lora', field: 'region', value: 'EU_868' },
      { kind: 'module', section: 'mqtt', field: 'no_such', value: true },
      { kind: 'configSection', section: 'lora', value: {} },
      { kind: 'moduleSection', section: 'mqtt', value: {} },
      { kind: 'moduleSection', section: 'no_such', value: {} },
      { kind: 'owner', field: 'long_name', value: 'Base' },
      { kind: 'channel', channel: { role: 'DISABLED' } },
      { kind: 'channel', channel: { index: 2, role: 'SECONDARY', settings: {} } },
      { kind: 'cannedMessages', value: 'a' },
      { kind: 'ringtone', value: 'r' },
      { kind: 'fixedPosition', lat: 1, lon: 2, alt: 3 },
      { kind: 'removeFixedPosition' },
    ]);
    expect(entries.map((e) => [e.key, e.label, e.to])).toEqual([
      ['config:lora.region', 'LoRa › Region', 'EU_868'],
      ['module:mqtt.no_such', 'MQTT › no_such', true],
      ['configSection:lora', 'LoRa › all settings', 'from backup'],
      ['moduleSection:mqtt', 'MQTT › all settings', 'from backup'],
      ['moduleSection:no_such', 'no_such › all settings', 'from backup'],
      ['owner:long_name', 'User › long name', 'Base'],
      ['channel:0', 'Channels › 0: (remove)', 'from backup'],
      ['channel:2', 'Channels › 2: unnamed', 'from backup'],
      ['cannedMessages', 'Canned messages', 'from backup'],
      ['ringtone', 'Ringtone', 'from backup'],
      ['fixedPosition', 'Fixed position', 'from backup'],
      ['removeFixedPosition', 'removeFixedPosition', 'from backup'],
    ]);
    expect(entries.every((e) => e.from === 'current')).toBe(true);
  });

  test('the plan panel\'s sentences', () => {
    expect(planText({ channels: 1, sections: ['lora'], changes: [{ kind: 'x' }] })).toEqual({
      holds: 'Holds 1 channel and a full set of settings.',
      changes: 'Restoring it changes 1 thing, including LoRa.',
      review: 'Review 1 change…',
    });
    expect(planText({ channels: 2, sections: [], changes: [] })).toEqual({
      holds: 'Holds 2 channels and a full set of settings.',
      changes: 'This radio already matches the backup. Nothing to restore.',
      review: null,
    });
  });
});
