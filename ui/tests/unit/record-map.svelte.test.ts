import { flushSync } from 'svelte';
import { expect, test, vi } from 'vitest';
import { RecordMap } from '../../src/lib/record-map.svelte';

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

test('records read back at once, before and after the version step that follows a change', async () => {
  const map = new RecordMap<{ v: number }>();
  for (let i = 0; i < 500; i++) map.set(i, { v: i });
  const listed = (m: RecordMap<{ v: number }>) => m.values.map((r) => r.v).sort((a, b) => a - b);
  expect([map.count, map.get(42)?.v, map.all[499]?.v]).toEqual([500, 42, 499]);
  await settle();
  const before = map.values;
  expect(map.count).toBe(500);

  map.delete(3);
  map.delete(9999);
  map.set(7, { v: -7 });
  // Read in the task of the change: already the new records.
  expect(map.count).toBe(499);
  expect(listed(map).slice(0, 3)).toEqual([-7, 0, 1]);
  await settle();
  expect(map.values).not.toBe(before);
  expect([map.count, map.get(3), map.get(7)?.v]).toEqual([499, undefined, -7]);

  map.replace({ 1: { v: 1 } });
  expect(map.values).toEqual([{ v: 1 }]);
  await settle();
  expect([map.count, map.get(7)]).toEqual([1, undefined]);
});

test('maps changed in one task step together, so a reader of several runs once for them', async () => {
  const stored = new RecordMap<{ v: number }>();
  const live = new RecordMap<{ v: number }>();
  const probe = new RecordMap<{ v: number }>();
  const seen: number[][] = [];
  let probed = 0;
  const stop = $effect.root(() => {
    $effect(() => {
      seen.push([stored.count, live.count]);
    });
    $effect(() => {
      probed = probe.count;
    });
  });
  await vi.waitFor(() => expect(seen).toEqual([[0, 0]]));
  for (let i = 0; i < 3; i++) {
    stored.set(i, { v: i });
    live.set(i, { v: -i });
  }
  await vi.waitFor(() => expect(seen.length).toBeGreaterThan(1));
  // Steps wake in order: once a step asked for later has come, every earlier one has.
  probe.set(0, { v: 0 });
  await vi.waitFor(() => expect(probed).toBe(1));
  flushSync();
  expect(seen).toEqual([[0, 0], [3, 3]]);
  stop();
});
