// A connected radio with a small history, as the fake back end answers it.
import type { Page } from 'playwright-core';
import type { CommandTable } from './fake-backend';

export const ME = 1;
export const BOB = 5;

export function message(over: Record<string, unknown>) {
  return {
    id: 1,
    conv: 'ch:0',
    packetId: 1000,
    fromNode: BOB,
    toNode: 4294967295,
    channel: 0,
    text: 'hello',
    time: Date.now() - 60_000,
    outgoing: false,
    status: 'received',
    error: null,
    snr: 6.5,
    rssi: -80,
    hops: 0,
    viaMqtt: false,
    pki: false,
    replyId: 0,
    emoji: false,
    ...over,
  };
}

export function storedNode(num: number, user: Record<string, unknown>, over: Record<string, unknown> = {}) {
  return {
    num,
    info: { num, user },
    firstSeen: Date.now() - 86_400_000,
    lastHeard: Date.now() - 60_000,
    keyChanged: false,
    previousKey: null,
    ...over,
  };
}

const bob = { id: '!00000005', longName: 'Bob', shortName: 'BOB', publicKey: 'AAAA' };

export function connectedRadio(over: CommandTable = {}): CommandTable {
  return {
    radio_snapshot: {
      result: {
        target: { kind: 'tcp', host: '127.0.0.1', port: 4403 },
        snapshot: {
          myInfo: { myNodeNum: ME },
          metadata: { firmwareVersion: '2.5.6.abcdef' },
          nodes: {
            [ME]: { num: ME, user: { id: '!00000001', longName: 'Base camp', shortName: 'BASE', hwModel: 'HELTEC_V3' } },
            [BOB]: { num: BOB, user: bob, hopsAway: 0 },
          },
          channels: [
            { index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } },
            { index: 1, role: 'SECONDARY', settings: { name: 'Hikers', psk: 'AAECAwQFBgcICQoLDA0ODw==' } },
            { index: 2, role: 'DISABLED' },
            // An unused slot as the back end writes it: the default role is left out.
            { index: 3, settings: {} },
          ],
          config: [{ lora: { region: 'EU_868', modemPreset: 'LONG_FAST' } }, { device: { role: 'CLIENT' } }],
          moduleConfig: [],
          complete: true,
        },
      },
    },
    list_devices: { result: [] },
    hardware_list: { result: [{ hwModelSlug: 'HELTEC_V3', displayName: 'Heltec V3' }] },
    conversations: { result: [] },
    list_nodes: { result: [storedNode(BOB, bob)] },
    messages: { result: [] },
    mark_read: { result: null },
    send_message: { result: null },
    'plugin:notification|is_permission_granted': { result: true },
    'plugin:notification|notify': { result: null },
    ...over,
  };
}

export const fake = {
  emit: (page: Page, event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const),
  mesh: (page: Page, type: string, data: unknown) =>
    page.evaluate(([t, d]) => (window as any).__fake.emit('mesh', { type: t, data: d }), [type, data] as const),
  calls: (page: Page, cmd: string) =>
    page.evaluate(
      (c) => (window as any).__fake.calls.filter((x: any) => x.cmd === c).map((x: any) => x.args),
      cmd,
    ),
  set: (page: Page, cmd: string, answer: unknown) =>
    page.evaluate(([c, a]) => (window as any).__fake.set(c, a), [cmd, answer] as const),
  settle: (page: Page, cmd: string, answer: unknown) =>
    page.evaluate(([c, a]) => (window as any).__fake.settle(c, a), [cmd, answer] as const),
};
