import { afterEach, describe, expect, test, vi } from 'vitest';
import { keyTarget, rowAt, rowOffsets, rowRange, Windowed } from '../../src/lib/windowed.svelte';

// Rows of 10, 20, 30 and 40 px: tops at 0, 10, 30 and 60, the list 100 px high.
const offsets = rowOffsets(4, (i) => (i + 1) * 10);

describe('row geometry', () => {
  test('offsets add up each row, measured or estimated', () => {
    expect(Array.from(offsets)).toEqual([0, 10, 30, 60, 100]);
    expect(Array.from(rowOffsets(0, () => 5))).toEqual([0]);
  });

  test.each([
    [0, 0],
    [9.5, 0],
    [10, 1], // a row's bottom edge belongs to the next row
    [59, 2],
    [60, 3],
    [99, 3],
    [100, 4], // past the end
    [500, 4],
  ])('the row under y = %s is %s', (y, row) => {
    expect(rowAt(offsets, y)).toBe(row);
  });

  test.each([
    ['the top band', 0, 25, 0, { start: 0, end: 2 }],
    ['a band inside one row', 35, 40, 0, { start: 2, end: 3 }],
    ['the last rows', 65, 120, 0, { start: 3, end: 4 }],
    ['widened, clamped at both ends', 35, 40, 2, { start: 0, end: 4 }],
    ['a band scrolled past the end still draws the last row', 400, 500, 0, { start: 3, end: 4 }],
    ['a band above the list (a header in view) draws from the first row', -50, 5, 0, { start: 0, end: 1 }],
  ])('%s', (_name, from, to, extra, want) => {
    expect(rowRange(offsets, from, to, extra)).toEqual(want);
  });

  test('an empty list draws nothing', () => {
    expect(rowRange(rowOffsets(0, () => 10), 0, 100, 3)).toEqual({ start: 0, end: 0 });
  });

  test('10,000 rows of mixed heights: the range covers the band exactly', () => {
    const heights = Array.from({ length: 10_000 }, (_, i) => 18 + (i % 7) * 9);
    const o = rowOffsets(heights.length, (i) => heights[i]);
    const from = o[7_777] + 3;
    const r = rowRange(o, from, from + 600, 0);
    expect(r.start).toBe(7_777);
    expect(o[r.end - 1]).toBeLessThan(from + 600);
    expect(o[r.end]).toBeGreaterThanOrEqual(from + 600);
  });
});

describe('a first filling over frames', () => {
  const frames: FrameRequestCallback[] = [];
  afterEach(() => {
    vi.unstubAllGlobals();
    frames.length = 0;
  });
  const nextFrame = () => frames.splice(0).forEach((f) => f(0));

  // Before its viewport is known a list draws 800 px: 17 rows of 50 px (the one at the edge too)
  // and 2 beyond it.
  test.each([
    { follow: false, first: [0, 6] },
    { follow: true, first: [13, 19] },
  ])('rows come a few a frame until the screenful is drawn, then as wanted (kept at its end: $follow)', ({ follow, first }) => {
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    const items = Array.from({ length: 1000 }, (_, i) => i);
    const win = new Windowed(() => items, (n) => n, { estimate: 50, overscan: 2, ramp: 6, follow: follow ? () => true : undefined });
    const window = () => [win.start, win.end];
    expect(window()).toEqual(first);
    const seen = [];
    for (let i = 0; i < 4; i++) {
      seen.push(win.shown.length);
      nextFrame();
    }
    expect(seen).toEqual([6, 12, 18, 19]);
    expect(window()).toEqual([0, 19]);
    expect(frames, 'no frame asked for once every row is drawn').toHaveLength(0);
    expect(win.before + win.shown.length * 50 + win.after).toBe(50_000);
  });

  test('a row keeps its entry while its item and place stay; a new item or place gets a new one', () => {
    const rec = [{ n: 1 }, { n: 2 }, { n: 3 }];
    let items = [...rec];
    const win = new Windowed(() => items, (it) => it.n, { estimate: 50 });
    const first = win.shown;
    // The second record is replaced.
    items = [rec[0], { n: 2 }, rec[2]];
    const second = win.shown;
    expect(second.map((e, i) => e === first[i])).toEqual([true, false, true]);
    expect(second[1]).toEqual({ item: items[1], index: 1 });
    // A new first row moves the others down.
    items = [{ n: 0 }, ...items];
    const third = win.shown;
    expect(third.map((e) => [e.item.n, e.index])).toEqual([[0, 0], [1, 1], [2, 2], [3, 3]]);
    expect(third.slice(1).some((e, i) => e === second[i])).toBe(false);
  });

  test('without a ramp every wanted row is drawn at once', () => {
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    const win = new Windowed(() => Array.from({ length: 1000 }, (_, i) => i), (n) => n, { estimate: 50, overscan: 2 });
    expect(win.shown.length).toBe(19);
    expect(frames).toHaveLength(0);
  });
});

describe('keyboard moves', () => {
  test.each([
    ['ArrowDown', 3, 4],
    ['ArrowDown', 9, 9],
    ['ArrowUp', 0, 0],
    ['ArrowUp', 5, 4],
    ['PageDown', 5, 9],
    ['PageUp', 5, 1],
    ['PageUp', 2, 0],
    ['Home', 7, 0],
    ['End', 2, 9],
    ['Enter', 2, null],
    ['a', 2, null],
  ])('%s from row %s of 10 goes to %s', (key, from, to) => {
    expect(keyTarget(key, from, 10, 4)).toBe(to);
  });

  test('no rows, no move', () => {
    expect(keyTarget('End', 0, 0)).toBe(null);
  });
});
