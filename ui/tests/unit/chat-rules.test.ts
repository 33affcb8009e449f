import { describe, expect, test } from 'vitest';
import {
  convName,
  nodeIdText,
  nodeName,
  hostPort,
  parseAddress,
  presetName,
  signalLevel,
} from '../../src/lib/naming';
import { byteLength, chatNodes, grouped, quoteText, reactionChips, sendable, statusShown } from '../../src/lib/chat-rules';
import { saveErrorOf, storageBlock } from '../../src/stores/storage.svelte';
import { deliveryFooter, eventText, showsRadioLogHint, type Delivery } from '../../src/lib/delivery';
import { RadioStore } from '../../src/stores/radio.svelte';
import { ChatStore, type StoredMessage } from '../../src/stores/chat.svelte';

describe('typed network addresses', () => {
  test.each([
    ['192.168.1.40', { host: '192.168.1.40', port: 4403 }],
    ['  radio.local  ', { host: 'radio.local', port: 4403 }],
    ['radio.local:4404', { host: 'radio.local', port: 4404 }],
    // IPv6: bracketed with or without a port, and bare (never split at its first ":").
    ['[::1]:4403', { host: '::1', port: 4403 }],
    ['[fe80::2%eth0]:9', { host: 'fe80::2%eth0', port: 9 }],
    ['[::1]', { host: '::1', port: 4403 }],
    ['fe80::1', { host: 'fe80::1', port: 4403 }],
    ['', null],
    ['   ', null],
    [':4403', null],
    ['[]:4403', null],
  ])('%j', (text, want) => {
    expect(parseAddress(text)).toEqual(want);
  });

  test('found radios read back as the same address', () => {
    for (const [host, port] of [['fd00::9', 4403], ['10.0.0.2', 4404]] as const) {
      expect(parseAddress(hostPort(host, port))).toEqual({ host, port });
    }
  });

  test.each(['radio.local:abc', 'radio.local:', 'radio.local:0', 'radio.local:65536', '[::1', '[::1]4403', '[::1]:x'])(
    '%j is refused with a sentence',
    (text) => {
      const r = parseAddress(text);
      expect(r && 'error' in r && r.error.length).toBeGreaterThan(10);
    },
  );

  test.each([
    ['http://10.0.0.5:4403', 'http://'],
    ['  HTTPS://radio.local ', 'HTTPS://'],
    ['tcp://[::1]:4403', 'tcp://'],
  ])('a pasted link %j is told to give only the address', (text, scheme) => {
    expect(parseAddress(text)).toEqual({
      error: `Type only the radio's address, such as 10.0.0.5 or 10.0.0.5:4403, without "${scheme}" in front`,
    });
  });
});

describe('while storage waits', () => {
  test('the chat says why and Send has a sentence', () => {
    const waiting = storageBlock({ waiting: 'keyring', error: null, open: null });
    expect(waiting?.waiting).toBe(true);
    expect(waiting?.banner).toBe('Waiting for the keyring…');
    expect(waiting?.send).toMatch(/keyring/);
    const locked = storageBlock({ mode: 'passphrase', unlocked: false, error: null, open: null });
    expect([locked?.waiting, locked?.banner]).toEqual([false, "Storage is locked, so messages can't be shown or kept."]);
    const broken = "Zorvi's storage key isn't in the system keyring (is the keyring unlocked?)";
    expect(storageBlock({ error: broken, open: null })).toEqual({ waiting: false, banner: broken, send: broken });
    // Open storage, also with an error about one radio's history, blocks nothing.
    expect(storageBlock({ mode: 'keyring', unlocked: true, error: null, open: 5 })).toBeNull();
    expect(storageBlock({ mode: 'passphrase', unlocked: true, error: 'Couldn\'t open this radio\'s history: x', open: null }))
      .toBeNull();
    expect(storageBlock(null)).toBeNull();
  });

  test('a failing save is shown while the status carries it, and blocks nothing', () => {
    const open = { mode: 'keyring', unlocked: true, keyFile: false, retentionDays: null, error: null, open: 5 };
    const why = "Storage can't save: No space left on device. What changed since then is kept only in memory until saving works again";
    expect(saveErrorOf({ ...open, saveError: why })).toBe(why);
    expect(storageBlock({ ...open, saveError: why })).toBeNull();
    for (const status of [open, { ...open, saveError: '' }, null]) expect(saveErrorOf(status)).toBeNull();
  });

  test("the radio's nodes stand in for the stored ones until the history opens", () => {
    const stored = { 7: { num: 7, info: { num: 7 }, firstSeen: 1, lastHeard: 5000, keyChanged: false, previousKey: null } };
    const radio = { 7: { num: 7, lastHeard: 9 }, 8: { num: 8, lastHeard: 10 } };
    expect(chatNodes(true, stored, radio)).toEqual([{ num: 7, info: { num: 7 }, lastHeard: 5000 }]);
    expect(chatNodes(false, stored, radio)).toEqual([
      { num: 7, info: radio[7], lastHeard: 9000 },
      { num: 8, info: radio[8], lastHeard: 10000 },
    ]);
  });
});

describe('names', () => {
  test('node ids, signal levels and presets', () => {
    expect(nodeIdText(0x00ab)).toBe('!000000ab');
    expect(nodeIdText(-1)).toBe('!ffffffff');
    expect([5, 4.9, -5, -5.1, -12, -12.25, null].map((s) => signalLevel(s))).toEqual([3, 2, 2, 1, 1, 0, 0]);
    expect([presetName('MEDIUM_SLOW'), presetName(undefined), presetName('SHORT_TURBO')]).toEqual([
      'MediumSlow',
      'LongFast',
      'ShortTurbo',
    ]);
  });

  test('live records first, then the history; conversations by channel settings', () => {
    RadioStore.nodes = { 5: { num: 5, user: { longName: 'Live Bob', shortName: 'LB' } } };
    ChatStore.nodes = {
      5: { num: 5, info: { user: { longName: 'Stored Bob' } } } as any,
      6: { num: 6, info: { user: { longName: '', shortName: 'CAR' } } } as any,
    };
    expect([nodeName(5), nodeName(5, true), nodeName(6), nodeName(6, true), nodeName(7)]).toEqual([
      'Live Bob',
      'LB',
      'CAR',
      'CAR',
      '!00000007',
    ]);
    RadioStore.channels = [{ settings: { name: '' } }, { index: 1, settings: { name: 'Hikers' } }];
    RadioStore.config = {};
    expect([convName('ch:0'), convName('ch:1'), convName('ch:3'), convName('dm:5')]).toEqual([
      'LongFast',
      'Hikers',
      'Channel 3',
      'Live Bob',
    ]);
    RadioStore.config = { lora: { modemPreset: 'MEDIUM_FAST' } };
    expect(convName('ch:0')).toBe('MediumFast');
  });
});

const msg = (over: Partial<StoredMessage>): StoredMessage => ({
  id: 1,
  conv: 'ch:0',
  packetId: 100,
  fromNode: 5,
  toNode: 4294967295,
  text: 'hi',
  time: 1_700_000_000_000,
  outgoing: false,
  status: 'received',
  error: null,
  snr: null,
  hops: null,
  viaMqtt: false,
  pki: false,
  replyId: 0,
  emoji: false,
  ...over,
});

describe('composer and message list rules', () => {
  test('the limit counts UTF-8 bytes of the trimmed text', () => {
    expect(byteLength('😀')).toBe(4);
    expect(sendable('a'.repeat(200))).toBe(true);
    expect(sendable('a'.repeat(201))).toBe(false);
    expect(sendable(`  ${'a'.repeat(196)}😀  `)).toBe(true);
    expect(sendable(`${'a'.repeat(197)}😀`)).toBe(false);
    expect(sendable('   \n ')).toBe(false);
  });

  test('grouping needs the same sender, direction and day, within five minutes', () => {
    const now = 1_700_000_400_000;
    const a = msg({ time: 1_700_000_000_000 });
    expect(grouped(undefined, a, now)).toBe(false);
    expect(grouped(a, msg({ time: a.time + 299_999 }), now)).toBe(true);
    expect(grouped(a, msg({ time: a.time + 300_000 }), now)).toBe(false);
    expect(grouped(a, msg({ time: a.time + 10, fromNode: 6 }), now)).toBe(false);
    expect(grouped(a, msg({ time: a.time + 10, outgoing: true }), now)).toBe(false);
  });

  test('reactions: one chip per emoji in first-seen order, mine when any is outgoing', () => {
    const list = [
      msg({ id: 1, packetId: 100 }),
      msg({ id: 2, emoji: true, replyId: 100, text: '❤️' }),
      msg({ id: 3, emoji: true, replyId: 100, text: '👍', fromNode: 6 }),
      msg({ id: 4, emoji: true, replyId: 100, text: '❤️', outgoing: true }),
      msg({ id: 5, emoji: true, replyId: 999, text: '👍' }),
    ];
    const chips = reactionChips(list);
    expect(chips.get(100)).toEqual([
      { emoji: '❤️', count: 2, mine: true },
      { emoji: '👍', count: 1, mine: false },
    ]);
    expect(chips.get(999)).toHaveLength(1);
  });

  test('status lines: the newest outgoing message and every failed, unconfirmed or sending one', () => {
    const list = [
      msg({ id: 1, outgoing: true, status: 'failed' }),
      msg({ id: 7, outgoing: true, status: 'unconfirmed' }),
      msg({ id: 2, outgoing: true, status: 'delivered' }),
      msg({ id: 3, outgoing: true, status: 'sending' }),
      msg({ id: 4, outgoing: true, status: 'delivered' }),
      msg({ id: 5, outgoing: true, status: 'sending', emoji: true }),
      msg({ id: 6 }),
    ];
    expect([...statusShown(list)].sort()).toEqual([1, 3, 4, 7]);
    expect(quoteText('x'.repeat(81))).toBe('x'.repeat(80) + '…');
    expect(quoteText('x'.repeat(80))).toBe('x'.repeat(80));
  });
});

describe('delivery explanation texts', () => {
  const base: Delivery = { packetId: 0xab, fromNode: 1, toNode: 5, time: 1000, hopLimit: 3, pki: false, events: [] };
  const text = (e: object, events: object[] = []) =>
    eventText({ t: 0, ...(e as any) }, { ...base, events: events as any });

  test.each([
    [{ kind: 'handed' }, 'Zorvi gave it to your radio'],
    [{ kind: 'queued', max: 16, free: 14 }, 'Your radio queued it (2 of 16 places in use)'],
    [{ kind: 'queued', max: 16 }, 'Your radio queued it (16 of 16 places in use)'],
    [{ kind: 'queued', max: 0, free: 0 }, 'Your radio queued it'],
    [{ kind: 'queued' }, 'Your radio queued it'],
    [{ kind: 'retry' }, 'Your radio transmitted it again'],
    [{ kind: 'refused', code: 'TOO_LARGE' }, 'Your radio refused it (code TOO_LARGE)'],
    [{ kind: 'relayHeard', relay: 10, snr: -3.25 }, 'Your radio heard a radio whose ID ends in 0a pass it on (at -3.3 dB)'],
    [{ kind: 'relayHeard', via: 5 }, 'Your radio heard Live Bob pass it on'],
    [{ kind: 'confirmed', by: 5, hops: 1, relay: 255, snr: 6 }, 'Live Bob confirmed it arrived (1 hop); the answer came through a radio whose ID ends in ff, heard at 6.0 dB'],
    [{ kind: 'confirmed', by: 5, hops: 0, relay: 3 }, 'Live Bob confirmed it arrived (0 hops)'],
    [{ kind: 'confirmed' }, '!00000000 confirmed it arrived'],
    [{ kind: 'ack', by: 1 }, 'your radio acknowledged it'],
    [{ kind: 'error', by: 5, code: 'NO_CHANNEL' }, 'Live Bob reported NO_CHANNEL'],
    [{ kind: 'noConfirmation', detail: 'noRepeat' }, 'Your radio gave up: nobody repeated it'],
    [{ kind: 'noConfirmation' }, 'Still no confirmation: Zorvi stopped waiting'],
    [{ kind: 'sendFailed', detail: 'The connection to the radio closed' }, "Couldn't reach your radio: The connection to the radio closed"],
    [{ kind: 'sendFailed' }, "Couldn't reach your radio"],
    [{ kind: 'somethingNew' }, 'somethingNew'],
  ])('%j', (e, want) => {
    expect(text(e)).toBe(want);
  });

  test('"repeated" and the radio-log hint depend on whether a relay was heard', () => {
    const repeated = [{ kind: 'repeated', t: 0 }];
    const heard = [...repeated, { kind: 'relayHeard', t: 1, relay: 1 }];
    expect(text({ kind: 'repeated' }, repeated)).toBe('Your radio heard another radio pass it on');
    expect(text({ kind: 'repeated' }, heard)).toBe('Your radio counted that as passed on');
    expect(showsRadioLogHint({ ...base, events: repeated as any })).toBe(true);
    expect(showsRadioLogHint({ ...base, events: heard as any })).toBe(false);
    expect(showsRadioLogHint(base)).toBe(false);
  });

  test('the footer names the kind of message and the packet in hex', () => {
    expect(deliveryFooter({ ...base, toNode: 4294967295 })).toBe('Channel message · up to 3 hops · packet 000000ab');
    expect(deliveryFooter({ ...base, pki: true })).toMatch(/^Direct message, end-to-end encrypted · /);
    expect(deliveryFooter(base)).toBe(
      'Direct message, encrypted with the channel key (no key for them yet) · up to 3 hops · packet 000000ab',
    );
  });
});
