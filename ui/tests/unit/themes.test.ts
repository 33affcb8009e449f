import { describe, expect, test } from 'vitest';
import {
  accentColor,
  dsColorHex,
  isDarkTheme,
  phosphorHex,
  resolveTheme,
  themeAccent,
  whoIndex,
  whoStyle,
} from '../../src/lib/themes';

describe('accents', () => {
  test.each([
    ['lime', 'light', '#c2410c'],
    ['lime', 'dark', '#c3ff60'],
    ['lime', 'night', '#c3ff60'],
    ['lime', 'terminal', '#c2410c'],
    ['blue', 'ds', '#1d4ed8'],
    ['#A1B2C3', 'dark', '#A1B2C3'],
    ['#abc', 'light', '#c2410c'],
    ['mauve', 'dark', '#c2410c'],
  ] as const)('%s in %s is %s', (accent, theme, value) => {
    expect(accentColor(accent, theme)).toBe(value);
  });

  test('themes with a colour of their own ignore the chosen accent', () => {
    const choice = { accent: 'blue', phosphor: 'green', dsColor: 'navy' };
    expect(themeAccent('night', choice)).toBe('#e06a5a');
    expect(themeAccent('contrast', choice)).toBe('#000000');
    expect(themeAccent('pocket', choice)).toBe('#c04418');
    expect(themeAccent('terminal', choice)).toBe('#33ff66');
    expect(themeAccent('ds', choice)).toBe('#000092');
    expect(themeAccent('dark', choice)).toBe('#60a5fa');
  });

  test('unknown phosphor and favourite colour give Amber and Orange', () => {
    expect(phosphorHex('nope')).toBe('#ffb000');
    expect(dsColorHex('nope')).toBe('#fb9200');
  });

  test('system resolves by the computer, and which themes are dark', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('pocket', true)).toBe('pocket');
    expect(['light', 'dark', 'night', 'contrast', 'terminal', 'ds', 'pocket'].filter((t) => isDarkTheme(t as any))).toEqual([
      'dark',
      'night',
      'terminal',
    ]);
  });
});

describe('identity colours', () => {
  test('the multiplicative hash over 32 bits', () => {
    // 2654435761 mod 16 = 1, so small numbers step through the list.
    expect(whoIndex(1)).toBe(1);
    expect(whoIndex(2)).toBe(2);
    expect(whoIndex(0)).toBe(0);
    // Computed with exact integers: (0xdeadbeef × 2654435761) mod 2^32 mod 16.
    const exact = Number((0xdeadbeefn * 2654435761n) % 2n ** 32n % 16n);
    expect(whoIndex(0xdeadbeef)).toBe(exact);
    // Negative input is taken as unsigned.
    expect(whoIndex(-1)).toBe(whoIndex(0xffffffff));
  });

  test('style: colour, readable text and level', () => {
    expect(whoStyle(1)).toBe('--who: #ba4900; --who-text: #ffffff; --who-level: 84%');
    expect(whoStyle(5)).toBe('--who: #f3e300; --who-text: #1a0d05; --who-level: 84%');
    expect(whoStyle(1)).not.toBe(whoStyle(2));
    expect(whoStyle(0x1234abcd)).toBe(whoStyle(0x1234abcd));
  });
});
