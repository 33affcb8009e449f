import { describe, expect, test } from 'vitest';
import { Ring } from '../../src/lib/ring';

describe('Ring', () => {
  test.each([
    ['below its capacity', 3, [1, 2, 3]],
    ['exactly full', 5, [1, 2, 3, 4, 5]],
    ['wrapped once', 7, [3, 4, 5, 6, 7]],
    ['wrapped several times', 23, [19, 20, 21, 22, 23]],
  ])('keeps the newest items, oldest first: %s', (_, pushed, kept) => {
    const ring = new Ring<number>(5);
    for (let i = 1; i <= pushed; i++) ring.push(i);
    expect(ring.toArray()).toEqual(kept);
    expect(ring.size).toBe(kept.length);
  });

  test('starts afresh after clear, even when it had wrapped', () => {
    const ring = new Ring<string>(2);
    for (const s of ['a', 'b', 'c']) ring.push(s);
    ring.clear();
    expect(ring.toArray()).toEqual([]);
    ring.push('d');
    expect(ring.toArray()).toEqual(['d']);
  });
});
