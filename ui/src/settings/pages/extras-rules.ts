// The rules of the Messages & ringtone, Fixed position and Actions pages.
import type { PendingChange } from '../pending-rules';

export const splitCanned = (text: string | null | undefined): string[] => (text ? text.split('|') : []);

/** The list as the radio stores it: "|" would split a message, so it becomes "/"; blanks go. */
export function joinCanned(list: string[]): string {
  return list
    .map((m) => m.replaceAll('|', '/').trim())
    .filter((m) => m)
    .join('|');
}

export function cannedEntry(from: string, list: string[]): PendingChange {
  const value = joinCanned(list);
  return { key: 'cannedMessages', label: 'Canned messages', from, to: value, change: { kind: 'cannedMessages', value } };
}

export function ringtoneEntry(from: string, text: string): PendingChange {
  const value = text.trim();
  return { key: 'ringtone', label: 'Ringtone', from, to: value, change: { kind: 'ringtone', value } };
}

const DECIMAL = /^[-+]?(\d+(\.\d*)?|\.\d+)$/;

/** A coordinate typed as a decimal number, else nothing. */
export function readDecimal(text: string): number | null {
  const t = text.trim();
  return DECIMAL.test(t) ? Number(t) : null;
}

/** Both coordinates, when they read and are on the globe. */
export function fixedEntryValues(lat: string, lon: string, alt: string): { lat: number; lon: number; alt: number } | null {
  const la = readDecimal(lat);
  const lo = readDecimal(lon);
  if (la == null || lo == null || Math.abs(la) > 90 || Math.abs(lo) > 180) return null;
  const m = /^[-+]?\d+/.exec(alt.trim());
  return { lat: la, lon: lo, alt: m ? Number.parseInt(m[0], 10) : 0 };
}

export function fixedEntry(v: { lat: number; lon: number; alt: number }, fixedNow: string | null): PendingChange {
  return {
    key: 'fixedPosition',
    label: 'Fixed position',
    from: fixedNow ?? 'GPS / none',
    to: `${v.lat}, ${v.lon} (${v.alt} m)`,
    change: { kind: 'fixedPosition', lat: v.lat, lon: v.lon, alt: v.alt },
  };
}

export const removeFixedEntry: PendingChange = {
  key: 'removeFixedPosition',
  label: 'Fixed position',
  from: 'fixed',
  to: 'removed',
  change: { kind: 'removeFixedPosition' },
};

export interface DeviceAction {
  id: string;
  label: string;
  help: string;
  confirm: string | null;
  dangerous: boolean;
}

export const ACTIONS: DeviceAction[] = [
  { id: 'setTime', label: 'Set clock', help: "Send this computer's time to the radio. Useful for radios without GPS.", confirm: null, dangerous: false },
  { id: 'reboot', label: 'Restart', help: 'Restart the radio in 5 seconds.', confirm: null, dangerous: false },
  {
    id: 'shutdown',
    label: 'Shut down',
    help: 'Turn the radio off in 5 seconds. It needs its button or power cycled to start again.',
    confirm: 'Shut the radio down? Someone will have to turn it back on by hand.',
    dangerous: false,
  },
  {
    id: 'resetNodeDb',
    label: 'Forget other nodes',
    help: 'Clear the list of nodes this radio has heard. Settings stay.',
    confirm: "Clear this radio's node list?",
    dangerous: false,
  },
  {
    id: 'enterDfu',
    label: 'Enter update mode',
    help: 'nRF52 and RP2040 radios only: show up as a USB drive for firmware updates.',
    confirm: null,
    dangerous: false,
  },
  {
    id: 'factoryResetConfig',
    label: 'Reset settings',
    help: 'Put every setting back to factory defaults: channels, keys you set, names and options.',
    confirm: 'Reset all settings to factory defaults? Channels and keys you set will be gone. Take a backup first.',
    dangerous: true,
  },
  {
    id: 'factoryResetDevice',
    label: 'Full factory reset',
    help: "Erase everything, including the radio's own identity keys and node list.",
    confirm: "Erase everything on this radio, including its identity? This can't be undone.",
    dangerous: true,
  },
];
