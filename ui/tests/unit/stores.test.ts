import { describe, expect, test } from 'vitest';
import { LayoutStore } from '../../src/stores/layout.svelte';
import { RadioStore } from '../../src/stores/radio.svelte';
import { ChatStore } from '../../src/stores/chat.svelte';

describe('layout panes', () => {
  test.each([
    [false, false, '', ''],
    [false, true, '', ''],
    [true, false, '', 'hidden'],
    [true, true, 'hidden', ''],
  ])('narrow %s, detail %s: list %j, detail %j', (narrow, detail, list, det) => {
    LayoutStore.narrow = narrow;
    if (detail) LayoutStore.open();
    else LayoutStore.back();
    expect([LayoutStore.listPane, LayoutStore.detailPane]).toEqual([list, det]);
  });
});

describe('radio store as the shell uses it', () => {
  test('opening a setting shows Radio settings with its detail pane', () => {
    LayoutStore.back();
    RadioStore.openSetting('config:lora', 'lora.region');
    expect(RadioStore.view).toBe('radio');
    expect([RadioStore.settingsSection, RadioStore.settingsHighlight]).toEqual(['config:lora', 'lora.region']);
    expect(LayoutStore.detail).toBe(true);
    RadioStore.openSetting('backup');
    expect(RadioStore.settingsHighlight).toBe(null);
  });

  test('the own node and the connected flag derive from the reported state', () => {
    expect([RadioStore.myNode, RadioStore.connected]).toEqual([null, false]);
    RadioStore.nodes = { 7: { num: 7, user: { longName: 'Me' } } };
    RadioStore.myInfo = { myNodeNum: 7 };
    RadioStore.phase = 'ready';
    expect(RadioStore.myNode?.user.longName).toBe('Me');
    expect(RadioStore.connected).toBe(true);
  });

  test('chat unread is the sum over conversations', () => {
    ChatStore.conversations = [
      { conv: 'ch:0', last: null, unread: 3 },
      { conv: 'dm:5', last: null, unread: 0 },
      { conv: 'dm:6', last: null, unread: 120 },
    ];
    expect(ChatStore.unread).toBe(123);
  });
});
