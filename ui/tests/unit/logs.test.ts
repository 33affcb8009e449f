import { describe, expect, test } from 'vitest';
import {
  chunkSize,
  hexDump,
  hopsText,
  lineTone,
  packetSummary,
  parseNodeId,
  powerCommand,
  shellWord,
  tunnelCommand,
  typeName,
} from '../../src/lib/logs';
import { PACKET_CAP, PacketStore } from '../../src/stores/packets.svelte';

let sendEvent: ((payload: unknown) => void) | null = null;
(globalThis as any).__ZORVI__ = {
  invoke: () => Promise.resolve(null),
  listen: (event: string, handler: (payload: unknown) => void) => {
    if (event === 'radio') sendEvent = handler;
    return Promise.resolve(() => {});
  },
};

describe('log lines', () => {
  test.each([
    ['Failed to send', 'error'],
    ['an ERROR here', 'error'],
    ['a warning in lower case', 'normal'],
    ['WARN  | low battery', 'warn'],
    ['WARNING is not the word', 'normal'],
    ['DEBUG | radio idle', 'faint'],
    ['nothing special', 'normal'],
  ])('%s is %s', (text, tone) => expect(lineTone(text)).toBe(tone));
});

describe('packets', () => {
  test('the 2001st packet drops the first; paused adds nothing; radio events fill the store', async () => {
    PacketStore.init();
    await Promise.resolve();
    PacketStore.clear();
    for (let i = 1; i <= PACKET_CAP + 1; i++) PacketStore.add('in', { id: i });
    expect(PacketStore.rows).toHaveLength(PACKET_CAP);
    expect(PacketStore.rows[0].packet.id).toBe(2);
    PacketStore.clear();
    sendEvent!({ type: 'sent', packet: { id: 7 } });
    sendEvent!({ type: 'fromRadio', msg: { packet: { id: 8 } } });
    sendEvent!({ type: 'fromRadio', msg: { myInfo: {} } });
    expect(PacketStore.rows.map((r) => [r.dir, r.packet.id])).toEqual([
      ['out', 7],
      ['in', 8],
    ]);
    PacketStore.paused = true;
    PacketStore.add('in', { id: 9 });
    expect(PacketStore.rows).toHaveLength(2);
    PacketStore.paused = false;
  });

  test('hops, type names and summaries', () => {
    expect(hopsText({})).toBe('–');
    expect(hopsText({ hopStart: 0, hopLimit: 0 })).toBe('–');
    expect(hopsText({ hopStart: 7, hopLimit: 4 })).toBe('3');
    expect(typeName('TEXT_MESSAGE_APP')).toBe('text message');
    expect(packetSummary({})).toBe('Encrypted (not one of your channels)');
    expect(packetSummary({ decoded: { portnum: 'TEXT_MESSAGE_APP', payload: btoa('hi') } })).toBe('“hi”');
    expect(packetSummary({ decoded: { portnum: 'ROUTING_APP', payload: 'GAA=', requestId: 0xab } })).toBe(
      'reply to 000000ab',
    );
    expect(packetSummary({ decoded: { portnum: 'PRIVATE_APP', payload: 'AQID' } })).toBe('3 bytes');
    expect(packetSummary({ decoded: { portnum: 'PRIVATE_APP' } })).toBe('');
  });

  test('the hex dump pads the last row', () => {
    const bytes = Uint8Array.from({ length: 18 }, (_, i) => 0x3e + i);
    expect(hexDump(bytes)).toBe(
      '0000  3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d  >?@ABCDEFGHIJKLM\n' +
        '0010  4e 4f' + ' '.repeat(42) + '  NO',
    );
    expect(hexDump(new Uint8Array())).toBe('(empty)');
    expect(hexDump(Uint8Array.from([0, 127]))).toBe('0000  00 7f' + ' '.repeat(42) + '  ..');
  });

  test.each([
    ['!A3F2C19E', 0xa3f2c19e],
    [' !a3f2c19e ', 0xa3f2c19e],
    ['123', 123],
    ['!123', 123],
    ['10002000', 0x10002000],
    ['4000000000', 4000000000],
    ['4294967296', null],
    ['a3f2c1', null],
    ['12ab', null],
    ['', null],
  ])('node id %s reads as %s', (text, num) => expect(parseNodeId(text)).toBe(num));

  test('saved log sizes', () => {
    expect(chunkSize(0)).toBe('1 KB');
    expect(chunkSize(1_000_000)).toBe('1000 KB');
    expect(chunkSize(1_250_000)).toBe('1.3 MB');
  });
});

describe('tool command lines', () => {
  const serial = { kind: 'serial', port: '/dev/ttyACM0' };
  const tcp = { kind: 'tcp', host: '192.168.1.40', port: 4403 };
  const ble = { kind: 'ble', id: 'AA:BB', name: 'Pocket' };
  test.each([
    ['meter over USB', serial, 'ppk2-meter', 5, false, 'zorvi --port /dev/ttyACM0 --slog --power-ppk2-meter'],
    ['PPK2 supply', tcp, 'ppk2-supply', 3.3, true,
      'zorvi --host 192.168.1.40 --slog --power-ppk2-supply --power-voltage 3.3 --power-stress'],
    ['Riden, arrows rounding', ble, 'riden', 3.3000000000000003, false,
      'zorvi --slog --power-riden /dev/ttyUSB0 --power-voltage 3.3'],
    ['simulated, no radio', null, 'sim', 0.8, false, 'zorvi --slog --power-sim --power-voltage 0.8'],
  ] as const)('%s', (_name, target, equipment, volts, stress, line) =>
    expect(powerCommand(target, equipment, '/dev/ttyUSB0', volts, stress)).toBe(line),
  );

  test('the tunnel line, and words a shell would read otherwise are quoted', () => {
    expect(tunnelCommand(tcp)).toBe('sudo zorvi --host 192.168.1.40 --tunnel');
    expect(tunnelCommand(null)).toBe('sudo zorvi --tunnel');
    expect(tunnelCommand({ kind: 'tcp', host: 'x; rm -rf ~', port: 1 })).toBe("sudo zorvi --host 'x; rm -rf ~' --tunnel");
    expect(shellWord("it's $(here)")).toBe(`'it'\\''s $(here)'`);
    expect(powerCommand(null, 'riden', '/dev/serial/by-id/usb Riden', 5, false)).toBe(
      "zorvi --slog --power-riden '/dev/serial/by-id/usb Riden' --power-voltage 5",
    );
  });
});
