import { describe, expect, test } from 'vitest';
import { installedBy, presentStack, stackFamilies } from '../../src/lib/font-stack';

const SANS = "system-ui, -apple-system, 'Segoe UI', 'Inter', 'Noto Sans', Ubuntu, sans-serif";

describe('font stacks', () => {
  test('a list splits at commas outside quotes, keeping the quotes', () => {
    expect(stackFamilies(SANS)).toEqual(['system-ui', '-apple-system', "'Segoe UI'", "'Inter'", "'Noto Sans'", 'Ubuntu', 'sans-serif']);
    expect(stackFamilies(`"A, B", C ,, monospace`)).toEqual(['"A, B"', 'C', 'monospace']);
  });

  test.each([
    { here: ["'Noto Sans'"], stack: "'Noto Sans', sans-serif" },
    { here: ['system-ui', "'Noto Sans'", 'Ubuntu'], stack: "system-ui, 'Noto Sans', Ubuntu, sans-serif" },
    { here: [], stack: 'sans-serif' },
  ])('only the families present stay, in their order, with the generic one: $stack', ({ here, stack }) => {
    expect(presentStack(SANS, (f) => here.includes(f))).toBe(stack);
  });

  test('a list of missing families only is left as it is', () => {
    expect(presentStack("'Segoe UI', Inter", () => false)).toBe("'Segoe UI', Inter");
  });

  test('a family counts as installed when it measures otherwise than a generic one', () => {
    // Widths by the first family of the font; a missing family falls through to the generic one.
    const widths: Record<string, number> = { monospace: 600, serif: 500, "'Noto Sans'": 550, "'DejaVu Sans Mono'": 600 };
    const measure = (font: string) => {
      const first = stackFamilies(font.replace(/^\S+\s/, ''))[0];
      return widths[first] ?? widths[stackFamilies(font).at(-1)!];
    };
    const installed = installedBy(measure);
    expect(installed("'Noto Sans'")).toBe(true);
    // The generic monospace font itself: the same width as monospace, not as serif.
    expect(installed("'DejaVu Sans Mono'")).toBe(true);
    expect(installed("'Segoe UI'")).toBe(false);
  });
});
