import { afterEach, describe, expect, test, vi } from 'vitest';
import { RadioStore } from '../../src/stores/radio.svelte';

const calls: { cmd: string; args: any }[] = [];
(globalThis as any).__ZORVI__ = {
  invoke: (cmd: string, args: any) => {
    calls.push({ cmd, args });
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
};

afterEach(() => {
  vi.useRealTimers();
  calls.length = 0;
});

describe('the connection log', () => {
  test('keeps the newest 5000 lines; app and flash lines go to the logbook in one batch, radio lines never', async () => {
    vi.useFakeTimers();
    RadioStore.log = [];
    RadioStore.keepLogs = true;
    for (let i = 0; i < 5003; i++) RadioStore.addLog('radio', `line ${i}`);
    expect(RadioStore.log).toHaveLength(5000);
    expect(RadioStore.log[0].text).toBe('line 3');
    RadioStore.addLog('app', 'one');
    await vi.advanceTimersByTimeAsync(2999);
    RadioStore.addLog('flash', 'two');
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([{ cmd: 'logbook_add', args: { lines: [['app', 'one'], ['flash', 'two']] } }]);
    RadioStore.keepLogs = false;
    RadioStore.addLog('app', 'three');
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(1);
  });
});

describe('radio events', () => {
  test('phases, targets, errors and their log lines', () => {
    RadioStore.log = [];
    RadioStore.nodes = { 1: { num: 1 } };
    const target = { kind: 'tcp' as const, host: '::1', port: 4403 };
    RadioStore.onRadio({ type: 'status', phase: 'connecting', target, detail: null });
    expect([RadioStore.phase, RadioStore.target, RadioStore.nodes]).toEqual(['connecting', target, {}]);
    RadioStore.onRadio({ type: 'status', phase: 'configuring', target, detail: null });
    RadioStore.onRadio({ type: 'status', phase: 'ready', target, detail: null });
    RadioStore.onRadio({ type: 'fromRadio', msg: { nodeInfo: { num: 9, user: { longName: 'Nine' } } } });
    RadioStore.onRadio({ type: 'status', phase: 'disconnected', target, detail: 'Connection reset by peer' });
    expect([RadioStore.phase, RadioStore.target, RadioStore.lastError]).toEqual([
      'disconnected',
      null,
      'Connection reset by peer',
    ]);
    // What the radio reported stays readable after it went away.
    expect(RadioStore.nodes[9].user.longName).toBe('Nine');
    expect(RadioStore.log.map((l) => [l.source, l.text])).toEqual([
      ['app', 'Connecting to Network · ::1'],
      ['app', "Loading the radio's settings"],
      ['app', 'Connected to Network · ::1'],
      ['app', 'Disconnected: Connection reset by peer'],
    ]);
  });

  test('the views see a ready radio a task after its status; one that drops at once never', async () => {
    const target = { kind: 'tcp' as const, host: '::1', port: 4403 };
    const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
    RadioStore.onRadio({ type: 'status', phase: 'disconnected', target: null, detail: null });
    RadioStore.onRadio({ type: 'status', phase: 'ready', target, detail: null });
    expect([RadioStore.phase, RadioStore.connected]).toEqual(['ready', false]);
    await nextTask();
    expect(RadioStore.connected).toBe(true);

    RadioStore.onRadio({ type: 'status', phase: 'disconnected', target: null, detail: null });
    expect(RadioStore.connected).toBe(false);
    RadioStore.onRadio({ type: 'status', phase: 'ready', target, detail: null });
    RadioStore.onRadio({ type: 'status', phase: 'disconnected', target: null, detail: 'gone' });
    await nextTask();
    expect([RadioStore.phase, RadioStore.connected]).toEqual(['disconnected', false]);
  });

  test('a restore keeps its detail through the attempts and ends with the reason', () => {
    const target = { kind: 'tcp' as const, host: '10.0.0.5', port: 4403 };
    const lost = 'Connection lost; reconnecting…';
    const status = (phase: any, detail: string | null = null) =>
      RadioStore.onRadio({ type: 'status', phase, target, detail });
    status('connecting');
    expect(RadioStore.detail).toBeNull();
    status('configuring');
    status('connecting', lost);
    expect([RadioStore.phase, RadioStore.detail, RadioStore.lastError]).toEqual(['connecting', lost, null]);
    status('configuring');
    expect([RadioStore.phase, RadioStore.detail]).toEqual(['configuring', lost]);
    status('connecting', lost);
    status('disconnected', 'The radio closed the network connection');
    expect([RadioStore.detail, RadioStore.lastError]).toEqual([null, 'The radio closed the network connection']);
    // A restore that succeeds clears it too.
    status('connecting', lost);
    status('configuring');
    status('ready');
    expect(RadioStore.detail).toBeNull();
  });

  test('fromRadio: channels by index (missing counts as 0), config sections merged', () => {
    RadioStore.reset();
    const fr = (msg: object) => RadioStore.onRadio({ type: 'fromRadio', msg });
    fr({ channel: { role: 'PRIMARY', settings: { name: 'old' } } });
    fr({ channel: { index: 1, role: 'SECONDARY' } });
    fr({ channel: { index: 0, role: 'PRIMARY', settings: { name: 'new' } } });
    expect(RadioStore.channels.map((c) => c.settings?.name ?? c.index)).toEqual(['new', 1]);
    fr({ config: { lora: { region: 'EU_868' } } });
    fr({ config: { device: { role: 'ROUTER' } } });
    fr({ moduleConfig: { mqtt: { enabled: true } } });
    fr({ configCompleteId: 7 });
    expect(RadioStore.config).toEqual({ lora: { region: 'EU_868' }, device: { role: 'ROUTER' } });
    expect(RadioStore.moduleConfig).toEqual({ mqtt: { enabled: true } });
  });
});
