import { afterEach, describe, expect, test, vi } from 'vitest';
import { LOG_LIMIT, ScriptStore } from '../../src/stores/scripts.svelte';
import { SoundStore } from '../../src/stores/sound.svelte';

(globalThis as any).__ZORVI__ = {
  invoke: () => Promise.resolve(null),
  listen: () => Promise.resolve(() => {}),
};

afterEach(() => vi.restoreAllMocks());

describe('script log lines', () => {
  test('a full log drops its oldest line, and only an error line sounds', () => {
    const play = vi.spyOn(SoundStore, 'play').mockImplementation(() => {});
    for (let i = 0; i < LOG_LIMIT; i++) ScriptStore.addLine({ script: 'a', time: i, level: 'info', text: `l${i}` });
    expect(play).not.toHaveBeenCalled();
    ScriptStore.addLine({ script: 'a', time: 999, level: 'error', text: 'broke' });
    const lines = ScriptStore.logs['a'];
    expect(lines).toHaveLength(LOG_LIMIT);
    expect([lines[0].text, lines[LOG_LIMIT - 1].text]).toEqual(['l1', 'broke']);
    expect(play.mock.calls).toEqual([['error']]);
  });

  test('listening and running both count as active; an error does not', () => {
    (ScriptStore as any).setStatus([
      { id: 'a', state: 'listening' },
      { id: 'b', state: 'running' },
      { id: 'c', state: 'error', error: 'Line 1: bad' },
      { id: 'd', state: 'idle' },
    ]);
    expect(ScriptStore.active).toBe(2);
  });
});
