import { describe, expect, test } from 'vitest';
import { buildItems, MenuStore, type MenuList } from '../../src/lib/menu.svelte';
import { nodeMenu, pointMenu, radioMenu } from '../../src/lib/menus';
import { RadioStore } from '../../src/stores/radio.svelte';

const it = (label: string, danger = false) => ({ label, run: () => {}, ...(danger ? { danger: {} } : {}) });
const shape = (list: MenuList) => buildItems(list).map((e) => (e === '-' ? '-' : e.label));

describe('building the items', () => {
  test.each<[string, MenuList, string[]]>([
    ['only separators', ['-', false, '-', null], []],
    ['absent entries drop out', [false, it('A'), undefined, it('B'), ''], ['A', 'B']],
    ['no leading, doubled or trailing separator', ['-', it('A'), '-', '-', false, '-', it('B'), '-', '-'], ['A', '-', 'B']],
    ['danger items go last after one separator', [it('A'), it('Del', true), '-', it('B'), '-'], ['A', '-', 'B', '-', 'Del']],
    ['a lone danger item needs no separator', ['-', it('Del', true)], ['Del']],
    ['danger items keep their order', [it('X', true), it('A'), it('Y', true)], ['A', '-', 'X', 'Y']],
  ])('%s', (_, list, expected) => {
    expect(shape(list)).toEqual(expected);
  });

  test('a list of nothing but separators opens no menu', () => {
    MenuStore.close();
    MenuStore.show(1, 2, () => ['-', false, '-']);
    expect(MenuStore.open).toBe(null);
    MenuStore.show(1, 2, () => ['-', it('A')]);
    expect(MenuStore.open?.items.length).toBe(1);
    MenuStore.close();
  });
});

describe('the shared menus', () => {
  const own = 0x1234abcd;
  const other = 0x0badcafe;
  const setup = (phase: 'ready' | 'disconnected') => {
    RadioStore.myInfo = { myNodeNum: own };
    RadioStore.nodes = {
      [own]: { num: own, user: { id: '!1234abcd', longName: 'Base' }, position: { latitudeI: 515000000, longitudeI: -1000000 } },
      [other]: { num: other, user: { id: '!0badcafe', longName: 'Hill' }, isFavorite: true, position: { latitudeI: 0, longitudeI: 0 } },
    };
    RadioStore.phase = phase;
    RadioStore.target = { kind: 'tcp', host: 'radio.lan' };
    RadioStore.view = 'chat';
  };

  test('the own node holds only the map entry and the copies', () => {
    setup('ready');
    expect(shape(nodeMenu(own, 'nodes'))).toEqual(['Show on map', '-', 'Copy name', 'Copy ID', 'Copy position']);
    expect(shape(nodeMenu(own, 'map'))).toEqual(['Copy name', 'Copy ID', 'Copy position']);
  });

  test('another node: favourite flips, no position at 0,0, removal last; radio actions wait for a radio', () => {
    setup('disconnected');
    const items = buildItems(nodeMenu(other, 'chat'));
    const labels = items.map((e) => (e === '-' ? '-' : e.label));
    expect(labels).toEqual([
      'Message', 'Show details', '-',
      'Trace route', 'Ask for battery and signal', 'Ask for its position', "Why can't I reach it?", 'Test the connection', '-',
      'Unfavourite', 'Ignore', 'Share contact', '-',
      'Copy name', 'Copy ID', '-',
      'Remove from the node list',
    ]);
    const disabled = items.filter((e) => e !== '-' && e.disabled).map((e) => e !== '-' && e.label);
    expect(disabled).toEqual([
      'Trace route', 'Ask for battery and signal', 'Ask for its position', "Why can't I reach it?", 'Test the connection',
      'Unfavourite', 'Ignore', 'Remove from the node list',
    ]);
    const last = items[items.length - 1];
    expect(last !== '-' && last.danger?.confirm).toBe(
      "Remove Hill from your radio's node list and Zorvi's history? It comes back if it's heard again.",
    );
  });

  test('the radio menu and the point menu', () => {
    setup('ready');
    const radio = buildItems(radioMenu());
    expect(radio.map((e) => (e === '-' ? '-' : [e.label, e.hint ?? '']))).toEqual([
      ['Show on Radios', ''], ['Radio settings', ''], ['Safety audit', ''], ['Check this radio', ''],
      ['Back up settings', '--export-config'], ['Update firmware', ''], '-',
      ['Copy name', ''], ['Copy ID', '!1234abcd'], ["Copy how it's connected", 'Network · radio.lan'], '-',
      ['Disconnect', ''],
    ]);
    const point = buildItems(pointMenu(51.5, -0.1234567, [it('Add a waypoint here')]));
    expect(point.map((e) => (e === '-' ? '-' : [e.label, e.hint ?? '']))).toEqual([
      ['Add a waypoint here', ''], '-', ['Copy coordinates', '51.50000, -0.12346'],
    ]);
  });
});
