import { afterEach, describe, expect, test, vi } from 'vitest';
import { ChatStore, type StoredMessage } from '../../src/stores/chat.svelte';
import { RadioStore } from '../../src/stores/radio.svelte';
import { SoundStore } from '../../src/stores/sound.svelte';

const calls: string[] = [];
(globalThis as any).__ZORVI__ = {
  invoke: (cmd: string) => {
    calls.push(cmd);
    return Promise.resolve(null);
  },
  listen: () => Promise.resolve(() => {}),
};

afterEach(() => vi.restoreAllMocks());

const out = (over: Partial<StoredMessage>) =>
  ({ id: 1, conv: 'dm:5', packetId: 1, fromNode: 1, toNode: 5, text: 'x', time: 0, outgoing: true, status: 'sent', error: null, snr: null, hops: null, viaMqtt: false, pki: false, replyId: 0, emoji: false, ...over }) as StoredMessage;

describe('status and node events', () => {
  test.each([
    ['not loaded: counts as sending', null, 'sent', ['sent']],
    ['not loaded, delivered', null, 'delivered', ['sent']],
    ['sending to delivered', 'sending', 'delivered', ['sent']],
    ['sent to delivered: already sounded', 'sent', 'delivered', []],
    ['sending to failed', 'sending', 'failed', ['error']],
    ['failed again', 'failed', 'failed', []],
    ['sending to unconfirmed', 'sending', 'unconfirmed', []],
  ])('%s', (_name, before, after, sounds) => {
    const play = vi.spyOn(SoundStore, 'play');
    ChatStore.messages = before ? { 'dm:5': [out({ status: before })] } : {};
    ChatStore.onEvent('status', out({ status: after }));
    expect(play.mock.calls.map((c) => c[0])).toEqual(sounds);
    if (before) expect(ChatStore.messages['dm:5'][0].status).toBe(after);
  });

  test('incoming status changes never sound', () => {
    const play = vi.spyOn(SoundStore, 'play');
    ChatStore.onEvent('status', out({ outgoing: false, status: 'failed' }));
    expect(play).not.toHaveBeenCalled();
  });

  test('a key change sounds once; node records merge into the radio\'s', () => {
    const play = vi.spyOn(SoundStore, 'play');
    ChatStore.nodes = {};
    RadioStore.nodes = { 5: { num: 5, snr: 3, user: { longName: 'Old' } } };
    const node = (keyChanged: boolean) => ({ num: 5, info: { num: 5, user: { longName: 'Bob' } }, firstSeen: 0, lastHeard: 0, keyChanged, previousKey: null });
    ChatStore.onEvent('node', node(true)); // first sight: nothing to compare with
    ChatStore.onEvent('node', node(false));
    ChatStore.onEvent('node', node(true));
    ChatStore.onEvent('node', node(true));
    expect(play.mock.calls.map((c) => c[0])).toEqual(['alert']);
    expect(RadioStore.nodes[5]).toEqual({ num: 5, snr: 3, user: { longName: 'Bob' } });
    ChatStore.onEvent('nodeRemoved', { num: 5 });
    expect([ChatStore.nodes[5], RadioStore.nodes[5]]).toEqual([undefined, undefined]);
  });
});

describe('notifications', () => {
  test('a refused permission is asked once; messages still count as unread', async () => {
    calls.length = 0;
    RadioStore.view = 'radios';
    ChatStore.notifyAllowed = null;
    ChatStore.conversations = [];
    const incoming = (id: number) => out({ id, outgoing: false, fromNode: 5, toNode: 1 });
    ChatStore.addMessage(incoming(1));
    await vi.waitFor(() => expect(ChatStore.notifyAllowed).toBe(false));
    ChatStore.addMessage(incoming(2));
    await new Promise((r) => setTimeout(r, 10));
    expect(calls).toEqual(['plugin:notification|is_permission_granted']);
    expect(ChatStore.unreadFor('dm:5')).toBe(2);
  });
});
