import { afterEach, describe, expect, test, vi } from 'vitest';
import { EscapeStack } from '../../src/lib/escape';
import { badgeCounts, badgeText } from '../../src/lib/badges';
import { filterPalette, paletteEntries, type PaletteContext, type SettingHit } from '../../src/lib/palette';
import { hardwareName, roleName, targetLabel } from '../../src/lib/naming';
import { batteryCells, batteryTitle, clockText, firmwareShort } from '../../src/shell/topbar';
import { readStored, writeStored } from '../../src/lib/storage';

describe('escape stack', () => {
  const key = (k = 'Escape', prevented = false) => ({
    key: k,
    defaultPrevented: prevented,
    preventDefault: vi.fn(),
  });

  test('the newest handler runs, alone; entries without one are passed over', () => {
    const stack = new EscapeStack();
    const calls: string[] = [];
    const a = stack.push(() => calls.push('a'));
    const busy = stack.push(null);
    const e = key();
    stack.onKey(e);
    expect(calls).toEqual(['a']);
    expect(e.preventDefault).toHaveBeenCalled();
    const b = stack.push(() => calls.push('b'));
    stack.onKey(key());
    expect(calls).toEqual(['a', 'b']);
    // A busy dialog becomes closable again.
    stack.remove(b);
    busy.handler = () => calls.push('busy');
    stack.onKey(key());
    expect(calls).toEqual(['a', 'b', 'busy']);
    stack.remove(busy);
    stack.remove(a);
    expect(stack.size).toBe(0);
  });

  test('other keys, consumed presses and an empty stack do nothing', () => {
    const stack = new EscapeStack();
    const h = vi.fn();
    stack.onKey(key());
    stack.push(h);
    stack.onKey(key('Enter'));
    stack.onKey(key('Escape', true));
    expect(h).not.toHaveBeenCalled();
    const e = key();
    const empty = new EscapeStack();
    empty.push(null);
    empty.onKey(e);
    expect(e.preventDefault).not.toHaveBeenCalled();
  });
});

describe('badges', () => {
  test.each([
    [0, ''],
    [-3, ''],
    [undefined, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [12345, '99+'],
  ])('%s reads %j', (n, text) => {
    expect(badgeText(n)).toBe(text);
  });

  test('safety counts only while connected; survey is 1 while active', () => {
    const base = { chatUnread: 4, connected: false, auditFailures: 3, scriptsActive: 2, surveyActive: true };
    expect(badgeCounts(base)).toEqual({ chat: 4, safety: 0, scripts: 2, survey: 1 });
    expect(badgeCounts({ ...base, connected: true, surveyActive: false })).toMatchObject({ safety: 3, survey: 0 });
  });
});

describe('palette', () => {
  const ran: string[] = [];
  const ctx: PaletteContext = {
    go: (v) => ran.push(`go:${v}`),
    openSection: (s, h) => ran.push(`section:${s}${h ? `#${h}` : ''}`),
    setTheme: (t) => ran.push(`theme:${t}`),
    configSections: [
      { id: 'lora', label: 'LoRa' },
      { id: 'device', label: 'Device' },
    ],
    moduleSections: [{ id: 'mqtt', label: 'MQTT' }],
  };
  const entries = paletteEntries(ctx);
  const hits: SettingHit[] = Array.from({ length: 30 }, (_, i) => ({
    kind: 'config',
    section: 'lora',
    sectionLabel: 'LoRa',
    label: `Hop limit ${i}`,
    path: `lora.hop_limit_${i}`,
  }));
  const search = (q: string) => (q.includes('hop') ? hits : []);
  const labels = (q: string) => filterPalette(entries, q, search, ctx.openSection).map((e) => e.label);
  afterEach(() => {
    ran.length = 0;
  });

  test('with no words only Go to and Do are listed', () => {
    const list = filterPalette(entries, '   ', search, ctx.openSection);
    expect(new Set(list.map((e) => e.group))).toEqual(new Set(['Go to', 'Do']));
    expect(list).toHaveLength(12 + 10);
  });

  test('every word must appear in label, hint, keywords or group', () => {
    expect(labels('--reboot')).toEqual(['Restart the radio']);
    expect(labels('QR')).toEqual(['Channels', 'Share a channel by QR code']);
    expect(labels('radio module')).toEqual(['MQTT module']);
    expect(labels('--set lora')).toEqual(['LoRa']);
    expect(labels('colour night')).toEqual(['Theme: Night']);
  });

  test('settings results follow the matches, at most 25, and open with a highlight', () => {
    const list = filterPalette(entries, 'hop limit', search, ctx.openSection);
    expect(list.filter((e) => e.group !== 'Settings')).toEqual([]);
    expect(list).toHaveLength(25);
    expect(list[0]).toMatchObject({ label: 'LoRa › Hop limit 0', hint: 'lora.hop_limit_0' });
    list[0].run();
    expect(ran).toEqual(['section:config:lora#lora.hop_limit_0']);
  });

  test('entries run their actions', () => {
    const byLabel = (l: string) => entries.find((e) => e.label === l)!;
    byLabel('Set up this radio').run();
    byLabel('MQTT module').run();
    byLabel('Factory reset').run();
    byLabel('Theme: High contrast').run();
    byLabel('Survey').run();
    expect(ran).toEqual(['go:safety', 'section:module:mqtt', 'section:actions', 'theme:contrast', 'go:survey']);
  });
});

describe('naming', () => {
  test.each([
    ['HELTEC_V3', 'Heltec V3'],
    ['T_ECHO', 'T Echo'],
    ['RAK4631', 'Rak4631'],
    ['TRACKER_T1000_E', 'Tracker T1000 E'],
  ])('%s is named %s', (slug, name) => {
    expect(hardwareName(slug)).toBe(name);
  });

  test('the hardware list wins', () => {
    expect(hardwareName('T_ECHO', [{ hwModelSlug: 'T_ECHO', displayName: 'LILYGO T-Echo' }])).toBe('LILYGO T-Echo');
  });

  // A board or role newer than the schema arrives as its number and still reads as something.
  test.each([
    [151, 'Unknown board (151)'],
    [0, 'Unknown board (0)'],
    ['HW_153', 'Unknown board (153)'],
    ['HW_-1', 'Unknown board (-1)'],
    [undefined, ''],
    [null, ''],
  ])('board %s is shown as "%s"', (model, name) => {
    expect(hardwareName(model)).toBe(name);
  });

  test.each([
    [14, 'Role 14'],
    ['ROUTER_LATE', 'router late'],
    [undefined, 'client'],
  ])('role %s is shown as "%s"', (role, name) => {
    expect(roleName(role)).toBe(name);
  });

  test.each([
    [{ kind: 'serial', port: '/dev/ttyACM0' }, 'USB · /dev/ttyACM0'],
    [{ kind: 'tcp', host: '10.0.0.5', port: 4403 }, 'Network · 10.0.0.5'],
    [{ kind: 'ble', id: 'AA', name: 'Meshy' }, 'Bluetooth · Meshy'],
    [null, ''],
  ] as const)('target %j', (target, label) => {
    expect(targetLabel(target as any)).toBe(label);
  });
});

describe('top bar figures', () => {
  test.each([
    [null, 0],
    [0, 0],
    [1, 1],
    [25, 1],
    [26, 2],
    [100, 4],
    [101, 4],
  ])('battery %s fills %i cells', (level, cells) => {
    expect(batteryCells(level)).toBe(cells);
  });

  test('battery title, clock and firmware', () => {
    expect(batteryTitle(101)).toBe('Battery on USB power');
    expect(batteryTitle(42)).toBe('Battery 42%');
    expect(clockText(new Date(2026, 0, 5, 7, 3))).toBe('1/5 07:03');
    expect(clockText(new Date(2026, 11, 25, 23, 59))).toBe('12/25 23:59');
    expect(firmwareShort('2.5.6.abc123')).toBe('2.5.6');
    expect(firmwareShort(undefined)).toBe('');
  });
});

describe('stored choices', () => {
  const isWord = (v: unknown): v is string => typeof v === 'string' && /^\w+$/.test(v);
  function withStorage(items: Record<string, string>, fn: () => void, throwing = false) {
    const fake = {
      getItem: (k: string) => {
        if (throwing) throw new Error('denied');
        return items[k] ?? null;
      },
      setItem: (k: string, v: string) => {
        if (throwing) throw new Error('quota');
        items[k] = v;
      },
    };
    vi.stubGlobal('localStorage', fake);
    try {
      fn();
    } finally {
      vi.unstubAllGlobals();
    }
  }

  test.each([
    [{}, 'dflt'],
    [{ 'zorvi.x': '' }, 'dflt'],
    [{ 'zorvi.x': '{nope' }, 'dflt'],
    [{ 'zorvi.x': '"two words"' }, 'dflt'],
    [{ 'zorvi.x': '7' }, 'dflt'],
    [{ 'zorvi.x': '"dark"' }, 'dark'],
  ])('%j reads %s', (items, value) => {
    withStorage(items, () => expect(readStored('zorvi.x', isWord, 'dflt')).toBe(value));
  });

  test('values are written as JSON; unusable storage is ignored', () => {
    const items: Record<string, string> = {};
    withStorage(items, () => writeStored('zorvi.theme', 'night'));
    expect(items['zorvi.theme']).toBe('"night"');
    withStorage({}, () => {
      expect(readStored('zorvi.x', isWord, 'dflt')).toBe('dflt');
      expect(() => writeStored('zorvi.x', 'y')).not.toThrow();
    }, true);
  });
});
