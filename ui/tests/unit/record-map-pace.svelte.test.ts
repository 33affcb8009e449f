import { flushSync } from 'svelte';
import { afterEach, expect, test, vi } from 'vitest';
import { RecordMap } from '../../src/lib/record-map.svelte';

afterEach(() => {
  vi.useRealTimers();
});

// Waits on the real event loop (the fake clock stands still meanwhile).
async function until(seen: unknown[], want: unknown[]) {
  while (JSON.stringify(seen) !== JSON.stringify(want)) await new Promise((r) => setImmediate(r));
}

test('records that keep coming wake readers at most every 100 ms; the first after a pause at once', async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  const map = new RecordMap<{ v: number }>();
  const seen: (number | undefined)[] = [];
  const stop = $effect.root(() => {
    $effect(() => {
      seen.push(map.get(1)?.v);
    });
  });
  await until(seen, [undefined]);

  map.set(1, { v: 1 });
  await until(seen, [undefined, 1]);

  // Within the gap: the records are there at once, the readers wait for the clock.
  map.set(1, { v: 2 });
  expect(vi.getTimerCount()).toBe(1);
  vi.advanceTimersByTime(50);
  map.set(1, { v: 3 });
  expect([map.get(1)?.v, vi.getTimerCount()]).toEqual([3, 1]);
  vi.advanceTimersByTime(49);
  flushSync();
  expect([seen, vi.getTimerCount()]).toEqual([[undefined, 1], 1]);
  vi.advanceTimersByTime(1);
  await until(seen, [undefined, 1, 3]);
  expect(vi.getTimerCount()).toBe(0);

  vi.advanceTimersByTime(1000);
  map.set(1, { v: 4 });
  await until(seen, [undefined, 1, 3, 4]);
  stop();
});
