import { afterEach, describe, expect, test, vi } from 'vitest';
import { oncePerFrame } from '../../src/lib/frame';
import { RadioStore } from '../../src/stores/radio.svelte';
import { PacketStore } from '../../src/stores/packets.svelte';

(globalThis as any).__ZORVI__ = {
  invoke: () => Promise.resolve(null),
  listen: () => Promise.resolve(() => {}),
};

afterEach(() => {
  vi.useRealTimers();
});

describe('work coalesced to frames', () => {
  test('any number of asks before a frame runs once at the frame, and asks after it run again', async () => {
    vi.useFakeTimers();
    let runs = 0;
    const ask = oncePerFrame(() => runs++);
    for (let i = 0; i < 10_000; i++) ask();
    expect(runs).toBe(0);
    await vi.advanceTimersByTimeAsync(20);
    expect(runs).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(runs).toBe(1);
    ask();
    await vi.advanceTimersByTimeAsync(20);
    expect(runs).toBe(2);
  });

  // A read between frames (a command handler, a test) must not see a stale list.
  test.each([
    ['console lines', 5000, () => RadioStore.log.map((l) => l.text), (i: number) => RadioStore.addLog('radio', `${i}`), () => (RadioStore.log = [])],
    ['packets', 2000, () => PacketStore.rows.map((r) => String(r.packet.id)), (i: number) => PacketStore.add('in', { id: i }), () => PacketStore.clear()],
  ])('%s read before the frame hold the newest %s, oldest first', async (_name, kept, read, add, empty) => {
    vi.useFakeTimers();
    empty();
    for (let i = 0; i < 10_000; i++) add(i);
    const before = read();
    expect(before).toHaveLength(kept);
    expect([before[0], before.at(-1)]).toEqual([String(10_000 - kept), '9999']);
    await vi.advanceTimersByTimeAsync(20);
    expect(read()).toEqual(before);
    empty();
    expect(read()).toEqual([]);
  });
});
