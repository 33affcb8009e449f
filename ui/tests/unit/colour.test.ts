import { describe, expect, test } from 'vitest';
import { accentInk, accentSoft, contrast, luminance, mix, readableText } from '../../src/lib/colour';

const light = { bg: '#f4f2ee', panel: '#fbfaf8', panel2: '#efece6', faint: '#6d6962', warn: '#a94e08', ok: '#147839' };

describe('colour arithmetic', () => {
  test('luminance and contrast', () => {
    expect(luminance('#ffffff')).toBeCloseTo(1, 6);
    expect(luminance('#000000')).toBe(0);
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 6);
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 6);
    // A channel at the linear cut-off uses the straight segment.
    expect(luminance('#0a0a0a')).toBeCloseTo(10 / 255 / 12.92, 9);
  });

  test('mixing rounds each channel and gives A the share', () => {
    expect(mix('#ffffff', '#000000', 0.5)).toBe('#808080');
    expect(mix('#ff0000', '#0000ff', 0.25)).toBe('#4000bf');
    expect(mix('#123456', '#abcdef', 1)).toBe('#123456');
  });

  test.each([
    ['#c3ff60', '#1a0d05'],
    ['#c2410c', '#ffffff'],
    ['#000000', '#ffffff'],
    ['#ffb000', '#1a0d05'],
  ])('readable text on %s is %s', (accent, text) => {
    expect(readableText(accent)).toBe(text);
  });
});

describe('accent soft background', () => {
  const tokens = { panel: light.panel, faint: light.faint, warn: light.warn, ok: light.ok };

  test('keeps every text readable, or stops at 5%', () => {
    for (const accent of ['#00ff00', '#c2410c', '#1d4ed8', '#ffff00']) {
      const soft = accentSoft(accent, tokens);
      const texts = [accent, light.faint, light.warn, light.ok];
      const readable = texts.every((t) => contrast(t, soft) >= 4.5);
      expect(readable || soft === mix(accent, light.panel, 0.05), accent).toBe(true);
    }
  });

  test('pure green in the light theme cannot be read at any share and stops at 5%', () => {
    expect(accentSoft('#00ff00', tokens)).toBe(mix('#00ff00', light.panel, 0.05));
  });

  test('takes the largest share, in hundredths from 16%, at which everything reads', () => {
    const dark = { panel: '#18191c', faint: '#8b8a84', warn: '#fbbf24', ok: '#4ade80' };
    for (const [accent, t] of [
      ['#60a5fa', dark],
      ['#c3ff60', dark],
      ['#1d4ed8', tokens],
      ['#6d28d9', tokens],
    ] as const) {
      const reads = (k: number) =>
        [accent, t.faint, t.warn, t.ok].every((c) => contrast(c, mix(accent, t.panel, k / 100)) >= 4.5);
      let k = 16;
      while (k > 5 && !reads(k)) k--;
      expect(accentSoft(accent, t), accent).toBe(mix(accent, t.panel, k / 100));
    }
  });

  test('a panel that is not plain hex gives the CSS mix', () => {
    expect(accentSoft('#ffb000', { ...tokens, panel: 'color-mix(in oklab, red, blue)' })).toBe(
      'color-mix(in oklab, #ffb000 16%, var(--panel))',
    );
    expect(accentSoft('#000000', { ...tokens, panel: '#fff' })).toMatch(/^color-mix/);
  });
});

describe('accent ink', () => {
  test('reads at 4.5 on every plain background', () => {
    for (const accent of ['#c3ff60', '#00ff00', '#c2410c', '#f59e0b']) {
      const bgs = [light.bg, light.panel, light.panel2, accentSoft(accent, { ...light })];
      const ink = accentInk(accent, bgs);
      for (const b of bgs) expect(contrast(ink, b), `${accent} on ${b}`).toBeGreaterThanOrEqual(4.5);
    }
  });

  test('an accent that already reads is kept', () => {
    expect(accentInk('#1d4ed8', [light.bg, light.panel])).toBe('#1d4ed8');
  });

  test('darkens toward black on light pages and lightens toward white on dark ones', () => {
    expect(luminance(accentInk('#f59e0b', [light.panel]))).toBeLessThan(luminance('#f59e0b'));
    expect(luminance(accentInk('#1d4ed8', ['#121315', '#18191c']))).toBeGreaterThan(luminance('#1d4ed8'));
  });

  test('without a plain background, or a plain accent, the accent is used', () => {
    expect(accentInk('#ffb000', ['color-mix(in oklab, red, blue)', '#fff'])).toBe('#ffb000');
    expect(accentInk('var(--x)', [light.bg])).toBe('var(--x)');
  });
});
