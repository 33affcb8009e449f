import { expect, test } from 'vitest';
import { PIXEL_ART, pixelPath, pixelSize } from '../../src/lib/pixel-icons';
import { VIEWS } from '../../src/lib/views';

test('every drawing is a 12 × 12 grid, and every view has one', () => {
  for (const [name, rows] of Object.entries(PIXEL_ART)) {
    expect(rows, name).toHaveLength(12);
    for (const row of rows) expect(row, name).toMatch(/^[.#]{12}$/);
    expect(rows.join('').includes('#'), name).toBe(true);
  }
  for (const v of VIEWS) expect(PIXEL_ART[v.id], v.id).toBeDefined();
});

test('runs of pixels become one rectangle each', () => {
  expect(pixelPath('more')).toBe('M1 5h2v1h-2zM5 5h2v1h-2zM9 5h2v1h-2zM1 6h2v1h-2zM5 6h2v1h-2zM9 6h2v1h-2z');
  expect(pixelPath('no-such-icon')).toBeNull();
});

test.each([
  [12, 12],
  [14, 12],
  [16, 18],
  [20, 18],
  [22, 24],
  [32, 24],
])('size %i snaps to %i', (size, px) => {
  expect(pixelSize(size)).toBe(px);
});
