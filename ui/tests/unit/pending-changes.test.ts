import { afterEach, describe, expect, test } from 'vitest';
import {
  format_change_value,
  maskLine,
  queueEntries,
  secretsOf,
  setEntry,
  type PendingChange,
} from '../../src/settings/pending-rules';
import { PendingChanges } from '../../src/stores/pending.svelte';
import { RadioStore } from '../../src/stores/radio.svelte';
import { parseListText, parseNumberText } from '../../src/views/radio/row-rules';

const answers: Record<string, () => Promise<unknown>> = {};
const calls: { cmd: string; args: any }[] = [];
(globalThis as any).__ZORVI__ = {
  invoke: (cmd: string, args: any) => {
    calls.push({ cmd, args });
    return answers[cmd]?.() ?? Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
};

afterEach(() => {
  PendingChanges.clear();
  PendingChanges.setDest(null);
  calls.length = 0;
});

const hop = (from: unknown, to: unknown): PendingChange => ({
  key: 'config:lora.hop_limit',
  label: 'LoRa › Hop limit',
  from,
  to,
  change: { kind: 'config', section: 'lora', field: 'hop_limit', value: to },
});

const channel = (from: any, to: any, summary?: string, mut?: (c: any) => void): PendingChange => ({
  key: 'channel:1',
  label: 'Channels › group',
  from,
  to,
  change: { kind: 'channel', channel: to },
  summary,
  mut,
});

describe('setting entries', () => {
  test('a value set back removes its entry; a third value keeps the first from', () => {
    let items = setEntry([], hop(3, 5));
    items = setEntry(items, hop(5, 6));
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ from: 3, to: 6 });
    expect(setEntry(items, hop(6, 3))).toEqual([]);
    expect(setEntry([], hop(3, 3))).toEqual([]);
  });

  test('a channel entry stays even when it equals what the radio holds', () => {
    const same = { index: 1, role: 'SECONDARY', settings: { name: 'group' } };
    expect(setEntry([], channel(same, structuredClone(same)))).toHaveLength(1);
  });

  test('two edits of one channel merge into one entry with both edits and joined summaries', () => {
    const start = { index: 1, role: 'SECONDARY', settings: { name: 'group', moduleSettings: {} } };
    let items = setEntry([], channel(start, structuredClone(start), 'lower precision'));
    items = queueEntries(items, [
      channel(start, null, 'MQTT off', (c) => {
        c.settings.uplinkEnabled = false;
      }),
      channel(start, null, undefined, (c) => {
        c.settings.moduleSettings.positionPrecision = 13;
      }),
    ]);
    expect(items).toHaveLength(1);
    expect(items[0].summary).toBe('lower precision, MQTT off');
    expect((items[0].to as any).settings).toEqual({ name: 'group', uplinkEnabled: false, moduleSettings: { positionPrecision: 13 } });
    expect(items[0].change).toEqual({ kind: 'channel', channel: items[0].to });
    expect(items[0].from).toBe(start);
    expect('mut' in items[0]).toBe(false);
  });
});

describe('review values', () => {
  test.each([
    [null, '(empty)'],
    ['', '(empty)'],
    [true, 'on'],
    [false, 'off'],
    [[], '(none)'],
    [[1, 2], '1, 2'],
    [{ index: 2, role: 'DISABLED' }, '(removed)'],
    [{ index: 2, role: 'SECONDARY', settings: { name: 'ops' } }, 'ops'],
    [{ index: 2, role: 'SECONDARY', settings: {} }, 'unnamed'],
    [{ index: 0, role: 'PRIMARY', settings: {} }, 'Primary'],
    [{ lat: 1 }, '…'],
    [5, '5'],
    ['x'.repeat(40), 'x'.repeat(40)],
    ['y'.repeat(41), `${'y'.repeat(37)}…`],
  ])('%j reads %s', (value, text) => {
    expect(format_change_value(value)).toBe(text);
  });

  test('enum names read as their labels', () => {
    expect(format_change_value('EU_868', { EU_868: 'EU 868' })).toBe('EU 868');
  });

  test('masked values and channel keys are masked in shown lines', () => {
    const items: PendingChange[] = [
      { ...hop('', 'c2VjcmV0LWtleS1ieXRlcw=='), key: 'config:security.private_key', masked: true },
      channel(null, { index: 1, role: 'SECONDARY', settings: { psk: 'AQID0000' } }),
    ];
    const secrets = secretsOf(items);
    expect(maskLine('meshtastic --set security.private_key base64:c2VjcmV0LWtleS1ieXRlcw== --ch-set psk base64:AQID0000 --ch-index 1', secrets)).toBe(
      'meshtastic --set security.private_key base64:•••••••• --ch-set psk base64:•••••••• --ch-index 1',
    );
  });
});

describe('the pending store', () => {
  test('a new target empties the list; applying sends every change in order and logs the outcome', async () => {
    PendingChanges.set(hop(3, 5));
    PendingChanges.setDest(null);
    expect(PendingChanges.count).toBe(1);
    PendingChanges.setDest(7);
    expect(PendingChanges.count).toBe(0);
    PendingChanges.setDest(null);

    PendingChanges.set(hop(3, 5));
    PendingChanges.set({ ...hop(20, 27), key: 'config:lora.tx_power', change: { kind: 'config', section: 'lora', field: 'tx_power', value: 27 } });
    answers.apply_changes = () => Promise.resolve(1);
    await PendingChanges.apply();
    expect(calls.at(-1)).toEqual({
      cmd: 'apply_changes',
      args: {
        dest: null,
        changes: [
          { kind: 'config', section: 'lora', field: 'hop_limit', value: 5 },
          { kind: 'config', section: 'lora', field: 'tx_power', value: 27 },
        ],
      },
    });
    expect(PendingChanges.result?.ok).toBe(true);
    expect(PendingChanges.result?.message).toMatch(/^Saved 2 changes\. The radio may restart to apply them;/);
    expect(PendingChanges.count).toBe(0);
    expect(RadioStore.log.at(-1)?.text).toBe('Applied 2 settings change(s) in 1 update(s)');
  });

  test('a failed apply keeps every entry and shows the sentence; a remote success names the node', async () => {
    PendingChanges.set(hop(3, 5));
    answers.apply_changes = () => Promise.reject('No radio connected');
    await PendingChanges.apply();
    expect(PendingChanges.result).toEqual({ ok: false, message: 'No radio connected' });
    expect(PendingChanges.count).toBe(1);
    expect(PendingChanges.applying).toBe(false);

    PendingChanges.setDest(9);
    PendingChanges.set(hop(3, 4));
    answers.apply_changes = () => Promise.resolve(1);
    await PendingChanges.apply();
    expect(PendingChanges.result?.message).toBe('Sent 1 change to the remote node, and it acknowledged them.');
  });
});

describe('what a row reads', () => {
  test.each([
    ['7', true, 7],
    [' 12 ', true, 12],
    ['', true, undefined],
    ['abc', true, null],
    ['1e9', true, 1e9],
    ['12abc', true, null],
    ['2.5', true, null],
    ['2.5', false, 2.5],
    ['x1', false, null],
  ])('%j (integer %s) reads %j', (text, integer, value) => {
    expect(parseNumberText(text, integer)).toBe(value);
  });

  test('lists split at commas, drop empty pieces and convert numbers', () => {
    expect(parseListText(' 5, ,7,', true)).toEqual([5, 7]);
    expect(parseListText('a=, b', false)).toEqual(['a=', 'b']);
  });
});
