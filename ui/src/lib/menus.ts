// The item lists that several views share: a node, the connected radio, a place.
import { callCommand } from './bridge';
import { copyText } from './clipboard';
import type { MenuList } from './menu.svelte';
import { nodeIdText, nodeName, targetLabel } from './naming';
import { ChatStore } from '../stores/chat.svelte';
import { LayoutStore } from '../stores/layout.svelte';
import { RadioStore } from '../stores/radio.svelte';

/** Latitude and longitude of the radio's record of the node, when it has a real one. */
export function nodePosition(num: number): { lat: number; lon: number } | null {
  const p = RadioStore.nodes[num]?.position;
  const lat = p?.latitudeI;
  const lon = p?.longitudeI;
  if (!Number.isInteger(lat) || !Number.isInteger(lon) || (lat === 0 && lon === 0)) return null;
  return { lat: lat * 1e-7, lon: lon * 1e-7 };
}

const coords = (lat: number, lon: number, digits: number) => `${lat.toFixed(digits)}, ${lon.toFixed(digits)}`;

export function nodeMenu(num: number, where: string): MenuList {
  const own = num === RadioStore.myInfo?.myNodeNum;
  const node = { ...(ChatStore.nodes[num]?.info ?? {}), ...(RadioStore.nodes[num] ?? {}) };
  const pos = nodePosition(num);
  const off = !RadioStore.connected;
  const other = !own;
  const action = (a: string) => () => callCommand('node_action', { node: num, action: a });
  const name = nodeName(num);
  return [
    other && {
      label: 'Message',
      run: () => {
        void ChatStore.select('dm:' + num);
        RadioStore.view = 'chat';
        LayoutStore.open();
      },
    },
    other && where !== 'nodes' && { label: 'Show details', run: () => RadioStore.openNode(num) },
    where !== 'map' && pos && { label: 'Show on map', run: () => RadioStore.showOnMap(pos.lat, pos.lon) },
    '-',
    other && { label: 'Trace route', hint: '--traceroute', disabled: off, run: () => RadioStore.openNode(num, 'trace') },
    other && {
      label: 'Ask for battery and signal',
      hint: '--request-telemetry',
      disabled: off,
      run: () => RadioStore.openNode(num, 'telemetry'),
    },
    other && {
      label: 'Ask for its position',
      hint: '--request-position',
      disabled: off,
      run: () => RadioStore.openNode(num, 'position'),
    },
    other && { label: "Why can't I reach it?", disabled: off, run: () => RadioStore.openDiagnostics(num) },
    other && { label: 'Test the connection', disabled: off, run: () => RadioStore.openDiagnostics(num, 'node', true) },
    '-',
    other &&
      (node.isFavorite
        ? { label: 'Unfavourite', hint: '--remove-favorite-node', disabled: off, run: action('unfavorite') }
        : { label: 'Favourite', hint: '--set-favorite-node', disabled: off, run: action('favorite') }),
    other &&
      (node.isIgnored
        ? { label: 'Stop ignoring', hint: '--remove-ignored-node', disabled: off, run: action('unignore') }
        : { label: 'Ignore', hint: '--set-ignored-node', disabled: off, run: action('ignore') }),
    other && { label: 'Share contact', run: () => RadioStore.openNode(num, 'share') },
    '-',
    { label: 'Copy name', run: () => copyText(name) },
    { label: 'Copy ID', hint: nodeIdText(num), run: () => copyText(nodeIdText(num)) },
    pos && { label: 'Copy position', run: () => copyText(coords(pos.lat, pos.lon, 6)) },
    other && {
      label: 'Remove from the node list',
      hint: '--remove-node',
      disabled: off,
      danger: {
        confirm: `Remove ${name} from your radio's node list and Zorvi's history? It comes back if it's heard again.`,
      },
      run: () => RadioStore.openNode(num, 'remove'),
    },
  ];
}

export function radioMenu(): MenuList {
  const user = RadioStore.myNode?.user;
  const target = RadioStore.target;
  const serialKey =
    target?.kind === 'serial'
      ? (RadioStore.devices.find((d) => d.kind === 'serial' && d.port === target.port)?.key ?? null)
      : null;
  return [
    RadioStore.view !== 'radios' && { label: 'Show on Radios', run: () => (RadioStore.view = 'radios') },
    { label: 'Radio settings', run: () => (RadioStore.view = 'radio') },
    { label: 'Safety audit', run: () => (RadioStore.view = 'safety') },
    { label: 'Check this radio', run: () => RadioStore.openDiagnostics() },
    { label: 'Back up settings', hint: '--export-config', run: () => RadioStore.openSetting('backup') },
    target?.kind !== 'ble' && { label: 'Update firmware', run: () => RadioStore.openFlasher(serialKey) },
    '-',
    user?.longName && { label: 'Copy name', run: () => copyText(user.longName) },
    user?.id && { label: 'Copy ID', hint: user.id, run: () => copyText(user.id) },
    RadioStore.connected &&
      target && { label: "Copy how it's connected", hint: targetLabel(target), run: () => copyText(targetLabel(target)) },
    '-',
    { label: 'Disconnect', run: () => callCommand('disconnect').catch((e) => RadioStore.addLog('app', String(e))) },
  ];
}

export function pointMenu(lat: number, lon: number, items: MenuList): MenuList {
  return [
    ...items,
    '-',
    { label: 'Copy coordinates', hint: coords(lat, lon, 5), run: () => copyText(coords(lat, lon, 6)) },
  ];
}
