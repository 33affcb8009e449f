import { describe, expect, test } from 'vitest';
import { pixelSize, textStyles } from '../../src/lib/text-styles';

// Rules as the style sheets give them: only the members read are filled in.
const rule = (selectorText: string, style: { fontSize?: string; fontWeight?: string; fontFamily?: string }) =>
  ({ selectorText, style: { fontSize: '', fontWeight: '', fontFamily: '', ...style } }) as unknown as CSSRule;

describe('text styles', () => {
  test.each([
    { value: '13px', size: 13 },
    { value: '0.75rem', size: 12 },
    { value: ' 14.5px ', size: 14.5 },
    { value: '0.85em', size: null },
    { value: '120%', size: null },
    { value: 'var(--size)', size: null },
    { value: 'calc(1rem + 2px)', size: null },
  ])('$value is $size px', ({ value, size }) => {
    expect(pixelSize(value, 16)).toBe(size);
  });

  test('each size, weight and family a rule sets comes once, nested rules included', () => {
    const media = { cssRules: [rule('.title', { fontSize: '20px', fontWeight: '700' })] } as unknown as CSSRule;
    const rules = [
      rule('.name', { fontSize: '13px', fontWeight: '600' }),
      rule('.other-name', { fontSize: '13px', fontWeight: '600' }),
      rule('.id', { fontSize: '11px', fontFamily: 'var(--font-mono)' }),
      rule('.strong', { fontWeight: 'bold' }),
      rule('.plain', { fontSize: '0.75rem' }),
      media,
    ];
    expect(textStyles(rules, 14, 16)).toEqual([
      { size: 13, weight: 600, mono: false },
      { size: 11, weight: 400, mono: true },
      { size: 14, weight: 700, mono: false },
      { size: 12, weight: 400, mono: false },
      { size: 20, weight: 700, mono: false },
    ]);
  });

  test('headings and table heads are bold unless a rule says otherwise', () => {
    const rules = [
      rule('.view h1', { fontSize: '20px' }),
      rule('.table th', { fontSize: '11px' }),
      rule('.thin h2', { fontSize: '18px', fontWeight: '400' }),
      // Not a heading: a class that only starts like one.
      rule('.h1-ish', { fontSize: '15px' }),
    ];
    expect(textStyles(rules, 14, 16)).toEqual([
      { size: 20, weight: 700, mono: false },
      { size: 11, weight: 700, mono: false },
      { size: 18, weight: 400, mono: false },
      { size: 15, weight: 400, mono: false },
    ]);
  });

  test('rules that set no text style, or a size that depends on its place, give none', () => {
    const rules = [rule('.box', { fontSize: '' }), rule('.rel', { fontSize: '0.9em', fontWeight: '600' })];
    expect(textStyles(rules, 14, 16)).toEqual([]);
  });
});
