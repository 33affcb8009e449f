import { expect, test } from 'vitest';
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
