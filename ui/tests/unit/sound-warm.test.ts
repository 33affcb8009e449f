import { afterEach, beforeEach, expect, test, vi } from 'vitest';

// Each rendering waits until the test settles it, so the test sees how many are under way.
const renders = vi.hoisted(() => [] as { notes: unknown; settle: (ok: boolean) => void }[]);
vi.mock('../../src/lib/sound-render', () => ({
  renderNotes: (notes: unknown) =>
    new Promise((resolve, reject) => {
      renders.push({ notes, settle: (ok) => (ok ? resolve({} as AudioBuffer) : reject(new Error('no engine'))) });
    }),
}));

import { SOUNDS } from '../../src/lib/sound-packs';
import { SoundStore } from '../../src/stores/sound.svelte';

beforeEach(() => {
  vi.useFakeTimers();
  renders.length = 0;
  SoundStore.cache.clear();
});
afterEach(() => vi.useRealTimers());

// Lets the pending timer run and the promises after it settle.
const tick = () => vi.advanceTimersByTimeAsync(0);

test('the pack is rendered ahead one sound at a time, each in a later task, skipping cached ones', async () => {
  void SoundStore.rendered('soft', 'click', 48000);
  expect(renders).toHaveLength(1);
  renders[0].settle(true);

  const done = SoundStore.warm('soft', 48000);
  expect(renders).toHaveLength(1);
  for (let i = 1; i < SOUNDS.length; i++) {
    await tick();
    expect(renders).toHaveLength(i + 1);
    await tick();
    expect(renders, 'one at a time').toHaveLength(i + 1);
    // A failed one is left for a later try and does not stop the rest.
    renders[i].settle(i !== 3);
  }
  await done;
  expect(SoundStore.cache.size).toBe(SOUNDS.length - 1);
  expect(SoundStore.cache.has(`soft/${SOUNDS[3]}/48000`)).toBe(false);
});

test('a warm-up of another pack ends the one under way, and asking again while it runs starts nothing', async () => {
  const first = SoundStore.warm('soft', 48000);
  await tick();
  expect(renders).toHaveLength(1);
  void SoundStore.warm('soft', 48000);
  const second = SoundStore.warm('night', 48000);
  renders[0].settle(true);
  await tick();
  await first;
  expect(renders).toHaveLength(2);
  for (let i = 1; i <= SOUNDS.length; i++) {
    renders[i].settle(true);
    await tick();
  }
  await second;
  expect(renders).toHaveLength(SOUNDS.length + 1);
  expect([...SoundStore.cache.keys()].filter((k) => k.startsWith('soft/'))).toEqual([`soft/${SOUNDS[0]}/48000`]);
  expect([...SoundStore.cache.keys()].filter((k) => k.startsWith('night/'))).toHaveLength(SOUNDS.length);
});

test('rendering ahead waits while the back end sends events and goes on in the next pause', async () => {
  let quiet = false;
  const before = SoundStore.quiet;
  SoundStore.quiet = () => quiet;
  try {
    const done = SoundStore.warm('soft', 48000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(renders, 'nothing while events come').toHaveLength(0);
    quiet = true;
    await vi.advanceTimersByTimeAsync(100);
    expect(renders).toHaveLength(1);
    renders[0].settle(true);
    quiet = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(renders, 'paused again').toHaveLength(1);
    quiet = true;
    for (let i = 1; i < SOUNDS.length; i++) {
      await vi.advanceTimersByTimeAsync(100);
      expect(renders).toHaveLength(i + 1);
      renders[i].settle(true);
    }
    await done;
    expect(SoundStore.cache.size).toBe(SOUNDS.length);
  } finally {
    SoundStore.quiet = before;
  }
});
