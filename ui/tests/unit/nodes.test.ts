import { execFileSync } from 'node:child_process';
import { describe, expect, test } from 'vitest';
import {
  addContactLine,
  batteryText,
  heardText,
  keyFingerprint,
  nodeListing,
  relayLine,
  routeText,
  type NodeRow,
} from '../../src/lib/nodes';

const now = 1_700_000_000_000;

describe('heard and battery texts', () => {
  test.each([
    [null, 'never'],
    [now + 5000, 'just now'],
    [now - 59_000, 'just now'],
    [now - 60_000, '1 min ago'],
    [now - 3_599_000, '59 min ago'],
    [now - 3_600_000, '1 h ago'],
    [now - 86_399_000, '23 h ago'],
    [now - 86_400_000, '1 d ago'],
  ])('heard at %s reads %s', (t, text) => expect(heardText(t, now)).toBe(text));

  test.each([
    [101, 'Powered'],
    [100, '100%'],
    [0, '0%'],
    [undefined, ''],
  ])('battery %s reads %s', (level, text) => expect(batteryText(level)).toBe(text));
});

test('fingerprints show the first 16 bytes, or the first 16 characters of an unreadable key', () => {
  expect(keyFingerprint('AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=')).toBe(
    '0102 0304 0506 0708 090A 0B0C 0D0E 0F10',
  );
  expect(keyFingerprint('not base64 at all, no')).toBe('not base64 at al');
  expect(keyFingerprint(undefined)).toBe('');
});

describe('listing', () => {
  const node = (num: number, lastHeard: number, info: Record<string, any> = {}): NodeRow => ({
    num,
    lastHeard,
    keyChanged: false,
    info,
  });
  const own = 1;
  const nodes = [
    node(own, now, { user: { longName: 'Me' } }),
    node(0x10000002, now, { user: { longName: 'Fresh', hwModel: 'RAK4631' } }),
    node(0x10000003, now - 86_400_000 * 30, { isFavorite: true, user: { longName: 'Old friend' } }),
    node(0x1000abcd, now - 1000, { user: { longName: 'Echo', shortName: 'ECH', hwModel: 'T_ECHO' } }),
    node(0x10000005, now, { isIgnored: true, user: { longName: 'Noisy', hwModel: 'T_ECHO' } }),
  ];

  const listNodes = (showIgnored: boolean, search: string) =>
    nodeListing(nodes, own, showIgnored, search).rows.map((n) => n.num);

  test('favourites come first, then the newest; this radio and ignored nodes stay out', () => {
    expect(listNodes(false, '')).toEqual([0x10000003, 0x10000002, 0x1000abcd]);
    expect(listNodes(true, '')).toContain(0x10000005);
  });

  test('the counts ignore the search and leave this radio out', () => {
    expect(nodeListing(nodes, own, false, '')).toMatchObject({ ignored: 1, heard: 4 });
    expect(nodeListing(nodes, own, false, 'zzz')).toEqual({ rows: [], ignored: 1, heard: 4 });
    expect(nodeListing(nodes, own, true, 'zzz')).toMatchObject({ ignored: 1, heard: 4 });
  });

  test.each([
    ['1000abcd', [0x1000abcd]],
    ['!1000ABCD', [0x1000abcd]],
    ['t_echo', [0x1000abcd]],
    ['  fresh ', [0x10000002]],
  ])('search %s', (q, found) => expect(listNodes(false, q)).toEqual(found));

  test('the live record asked for is read once per node, not once per comparison', () => {
    const many = Array.from({ length: 500 }, (_, i) => node(0x20000000 + i, (i * 7919) % 500, { isFavorite: i % 50 === 0 }));
    const asked = new Map<number, number>();
    const listing = nodeListing(many, own, false, '', (n) => {
      asked.set(n.num, (asked.get(n.num) ?? 0) + 1);
      return n.info;
    });
    expect([...asked.values()].every((times) => times === 1)).toBe(true);
    expect(asked.size).toBe(500);
    const favourites = listing.rows.slice(0, 10);
    expect(favourites.every((n) => n.info.isFavorite)).toBe(true);
    const rest = listing.rows.slice(10).map((n) => n.lastHeard);
    expect(rest).toEqual([...rest].sort((a, b) => b - a));
  });
});

describe('routes', () => {
  const names: Record<number, string> = { 1: 'You', 2: 'Hill', 3: 'Mast', 4: 'Far' };
  const name = (n: number) => names[n];

  test('a neighbour is two names and one arrow', () => {
    const r = { from: 1, to: 2, towards: [], snrTowards: [6.5], time: now };
    expect(routeText(r, name)).toBe('You → 6.5 dB Hill');
    expect(relayLine(r)).toBe('Direct: no relays in between.');
  });

  test('two relays, one leg without an SNR', () => {
    const r = { from: 1, to: 4, towards: [2, 3], snrTowards: [4, null, -3.25], time: now };
    expect(routeText(r, name)).toBe('You → 4 dB Hill → Mast → -3.25 dB Far');
    expect(relayLine(r)).toBe('2 relays in between.');
    expect(relayLine({ ...r, towards: [2] })).toBe('1 relay in between.');
  });
});

test('the add-contact line stays one word in a POSIX shell, whatever the link holds', () => {
  const link = "x'; echo broken; '#CAUSBVVzZXI";
  const line = addContactLine(link);
  expect(line.startsWith("meshtastic --add-contact '")).toBe(true);
  // The shell gives back the quoted word as it stands.
  const word = line.slice('meshtastic --add-contact '.length);
  const out = execFileSync('/bin/sh', ['-c', `printf '%s' ${word}`], { encoding: 'utf8' });
  expect(out).toBe(link.slice(0, 40) + '…');
});
