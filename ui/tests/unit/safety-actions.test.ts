import { afterEach, describe, expect, test } from 'vitest';
import { webcrypto } from 'node:crypto';
import { audit_radio, order_audit, type AuditContext } from '../../src/safety/audit';
import { DISCARD_REMOTE, queue_all_and_review, queue_fix, queue_wizard } from '../../src/safety/actions';
import { PendingChanges } from '../../src/stores/pending.svelte';

if (!(globalThis as any).crypto) (globalThis as any).crypto = webcrypto;
(globalThis as any).__ZORVI__ = { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) };

afterEach(() => {
  PendingChanges.clear();
  PendingChanges.setDest(null);
  PendingChanges.reviewing = false;
});

const REMOTE = 0x10000002;
const remoteEdit = { key: 'config:lora.hop_limit', label: 'LoRa › Hop limit', from: 3, to: 5, change: { kind: 'config', section: 'lora', field: 'hop_limit', value: 5 } };

function radio(): AuditContext {
  return {
    config: { lora: { region: 'UNSET', ignoreMqtt: true }, bluetooth: { enabled: true, mode: 'NO_PIN' }, security: { serialEnabled: true } },
    moduleConfig: { mqtt: { enabled: true } },
    channels: [{ index: 0, role: 'PRIMARY', settings: { psk: 'AQ==', moduleSettings: { positionPrecision: 32 } } }],
    owner: { longName: 'Meshtastic 2c3d', shortName: '2c3d' },
    metadata: { firmwareVersion: '2.6.0' },
    link: 'tcp',
  };
}

function remotePending() {
  PendingChanges.setDest(REMOTE);
  PendingChanges.set(remoteEdit);
}

describe('fixes go to the connected radio', () => {
  test.each([
    ['declined: the remote changes stay and nothing is queued', false, REMOTE, ['config:lora.hop_limit']],
    ['accepted: the remote changes go and the fix is queued', true, null, ['module:mqtt.enabled']],
  ])('%s', (_what, answer, dest, keys) => {
    remotePending();
    const asked: string[] = [];
    const mqtt = audit_radio(radio(), 'community').find((r) => r.id === 'mqtt')!;
    queue_fix(mqtt, (q) => (asked.push(q), answer));
    expect(asked).toEqual([DISCARD_REMOTE]);
    expect(PendingChanges.dest).toBe(dest);
    expect(PendingChanges.items.map((e) => e.key)).toEqual(keys);
  });

  test('a remote target without changes is left without asking', () => {
    PendingChanges.setDest(REMOTE);
    queue_fix(audit_radio(radio(), 'community').find((r) => r.id === 'mqtt')!, () => {
      throw new Error('asked');
    });
    expect(PendingChanges.dest).toBeNull();
    expect(PendingChanges.count).toBe(1);
  });

  test('"Fix K and review" queues the failures\' fixes in display order, not a review\'s, and opens the review', () => {
    const shown = order_audit(audit_radio(radio(), 'hardened'));
    queue_all_and_review(shown, () => true);
    expect(PendingChanges.items.map((e) => e.key)).toEqual(['channel:0', 'module:mqtt.enabled', 'config:bluetooth.mode']);
    expect(PendingChanges.items[0].summary).toBe('position not shared');
    expect(PendingChanges.reviewing).toBe(true);
    expect(shown.find((r) => r.id === 'serial')).toMatchObject({ status: 'review', fix: [{ key: 'config:security.serial_enabled' }] });
  });
});

describe('the wizard\'s review', () => {
  test('discards a remote node\'s changes, queues its own entries and then the other fixes', () => {
    remotePending();
    queue_wizard(radio(), {
      longName: 'Heron 42',
      shortName: 'HE42',
      region: 'US',
      channel: 'new',
      channelName: 'group',
      linkChannels: null,
      profile: 'community',
    });
    expect(PendingChanges.dest).toBeNull();
    expect(PendingChanges.reviewing).toBe(true);
    expect(PendingChanges.items.map((e) => e.key)).toEqual([
      'owner:long_name',
      'owner:short_name',
      'config:lora.region',
      'channel:1',
      'channel:0',
      'module:mqtt.enabled',
      'config:bluetooth.mode',
    ]);
  });

  test('hardened: the audit\'s fix of the primary gives way to the new primary', () => {
    queue_wizard(radio(), {
      longName: 'Meshtastic 2c3d',
      shortName: '2c3d',
      region: 'UNSET',
      channel: 'new',
      channelName: '',
      linkChannels: null,
      profile: 'hardened',
    });
    const keys = PendingChanges.items.map((e) => e.key);
    expect(keys).toEqual(['channel:0', 'module:mqtt.enabled', 'config:bluetooth.mode', 'config:security.serial_enabled']);
    expect(PendingChanges.items[0]).toMatchObject({ summary: 'new channel, random key', to: { index: 0, role: 'PRIMARY', settings: { name: 'group', moduleSettings: { positionPrecision: 0 } } } });
  });
});
