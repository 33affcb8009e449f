// The Flash firmware view's rules: board detection, screen variants, what may be flashed, steps.
type Json = Record<string, any>;

export type Family = 'esp32' | 'nrf52' | 'rp2040' | 'unknown';

export const FAMILY_NAMES: Record<Family, string> = {
  esp32: 'ESP32',
  nrf52: 'nRF52840',
  rp2040: 'RP2040 / RP2350',
  unknown: 'Unknown chip',
};

export function familyOfArch(architecture: unknown): Family {
  const a = String(architecture ?? '');
  if (a.startsWith('esp32')) return 'esp32';
  if (a.startsWith('nrf52')) return 'nrf52';
  if (a.startsWith('rp2')) return 'rp2040';
  return 'unknown';
}

function asFamily(f: unknown): Family {
  return f === 'esp32' || f === 'nrf52' || f === 'rp2040' ? f : 'unknown';
}

/** The chip family of the selection. */
export function chipFamily(device: Json | null, wifi: boolean, bluetooth: boolean): Family {
  if (wifi) return 'esp32';
  if (bluetooth) return 'nrf52';
  if (!device) return 'unknown';
  if (device.kind === 'serial') return asFamily(device.guess?.family);
  return asFamily(device.family);
}

const squash = (s: unknown) => String(s ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');

function byTargetOrSlug(hardware: Json[], pioEnv: unknown, hwModel: unknown): Json | null {
  return (
    (pioEnv ? hardware.find((h) => h.platformioTarget === pioEnv) : undefined) ??
    (hwModel ? hardware.find((h) => h.hwModelSlug === hwModel) : undefined) ??
    null
  );
}

/** The board of a device: what its radio says, else a remembered board, else a drive's name. */
export function detectBoard(device: Json | null, hardware: Json[]): Json | null {
  if (!device || !hardware.length) return null;
  if (device.kind === 'serial') {
    if (device.probe?.state === 'meshtastic') {
      const id = device.probe.identity ?? {};
      const found = byTargetOrSlug(hardware, id.pioEnv, id.hwModel);
      if (found) return found;
    }
    if (device.known) return byTargetOrSlug(hardware, device.known.pioEnv, device.known.hwModel);
    return null;
  }
  const text = squash([device.boardId, device.model, device.label].join(' '));
  // A drive is never an ESP32: those flash over their serial port.
  const candidates = hardware.filter((h) => !String(h.architecture ?? '').startsWith('esp32'));
  return (
    candidates.find((h) => squash(h.platformioTarget) && text.includes(squash(h.platformioTarget))) ??
    candidates.find((h) => squash(h.hwModelSlug) && text.includes(squash(h.hwModelSlug))) ??
    null
  );
}

export interface Variant {
  suffix: '' | '-tft' | '-inkhud';
  label: string;
}

const VARIANTS: Variant[] = [
  { suffix: '', label: 'Standard screen' },
  { suffix: '-tft', label: 'Touch interface (MUI)' },
  { suffix: '-inkhud', label: 'InkHUD (e-paper)' },
];

/** The builds of the board that the release has. */
export function screenVariants(board: Json | null, targets: string[] | null): Variant[] {
  if (!board || !targets) return [];
  return VARIANTS.filter((v) => targets.includes(`${board.platformioTarget}${v.suffix}`));
}

/** The name shown for a device of the list. */
export function deviceLabel(device: Json): string {
  if (device.kind === 'serial') {
    const name =
      (device.probe?.state === 'meshtastic' ? device.probe.identity?.longName || 'Meshtastic radio' : null) ??
      device.usb?.product ??
      device.guess?.bridge ??
      'USB device';
    return `${name} · ${device.port}`;
  }
  return `${device.model || device.label} · update drive`;
}

/** The boards the picker offers: the family's (all when unknown) that match the search. */
export function pickerBoards(hardware: Json[], family: Family, search: string): Json[] {
  const q = search.trim().toLowerCase();
  return hardware
    .filter((h) => family === 'unknown' || familyOfArch(h.architecture) === family)
    .filter(
      (h) =>
        !q ||
        String(h.displayName ?? '').toLowerCase().includes(q) ||
        String(h.platformioTarget ?? '').toLowerCase().includes(q),
    )
    .sort(
      (a, b) =>
        Number(!!b.activelySupported) - Number(!!a.activelySupported) ||
        String(a.displayName).localeCompare(String(b.displayName)),
    );
}

export const STEPS: { id: string; name: string }[] = [
  { id: 'prepare', name: 'Get firmware' },
  { id: 'backup', name: 'Back up settings' },
  { id: 'bootloader', name: 'Enter update mode' },
  { id: 'write', name: 'Write firmware' },
  { id: 'reboot', name: 'Restart' },
  { id: 'verify', name: "Check it's running" },
];

export type StepState = 'skipped' | 'done' | 'current' | 'error' | 'pending';

export function stepStates(events: Json[], hasOutcome: boolean, hasError: boolean): { id: string; name: string; state: StepState; faint: boolean }[] {
  const seen = new Set(events.map((e) => (e.stage === 'manual' ? 'bootloader' : e.stage)));
  let furthest = -1;
  STEPS.forEach((s, i) => {
    if (seen.has(s.id)) furthest = i;
  });
  return STEPS.map((s, i) => {
    const was = seen.has(s.id);
    let state: StepState = 'pending';
    if (hasError && i === furthest) state = 'error';
    else if (!was && (i < furthest || hasOutcome)) state = 'skipped';
    else if (was && (i < furthest || hasOutcome)) state = 'done';
    else if (i === furthest && !hasOutcome && !hasError) state = 'current';
    return { ...s, state, faint: i > furthest || state === 'skipped' };
  });
}

/** "[stage] message" per event, without an event that repeats the one before it. */
export function detailLines(events: Json[]): string[] {
  const out: string[] = [];
  let previous: string | null = null;
  for (const e of events) {
    if (e.message === previous) continue;
    previous = e.message;
    out.push(`[${e.stage}] ${e.message}`);
  }
  return out;
}

/** The oldest firmware whose update service takes new firmware over WiFi. */
export const WIFI_UPDATE_SINCE = [2, 7, 18] as const;

/** The first three parts of a firmware version as numbers, or null when they aren't numbers. */
export function versionParts(version: string | null | undefined): number[] | null {
  const parts = String(version ?? '').split('.').slice(0, 3);
  if (parts.length < 3 || parts.some((p) => !/^\d+$/.test(p))) return null;
  return parts.map(Number);
}

/** Why the radio on the network can't take the WiFi update, or null when it can. */
export function wifiUpdateRefusal(firmwareVersion: string | null | undefined, board: Json | null): string | null {
  const family = board ? familyOfArch(board.architecture) : 'unknown';
  if (family !== 'esp32' && family !== 'unknown') {
    return `Only ESP32 radios update over WiFi, and this one is an ${FAMILY_NAMES[family]}.`;
  }
  const since = WIFI_UPDATE_SINCE.join('.');
  const parts = versionParts(firmwareVersion);
  if (!parts) return `The WiFi update needs firmware ${since} or later, and this radio hasn't said which firmware it runs.`;
  for (let i = 0; i < 3; i++) {
    if (parts[i] > WIFI_UPDATE_SINCE[i]) return null;
    if (parts[i] < WIFI_UPDATE_SINCE[i]) {
      return `The WiFi update needs firmware ${since} or later, and this radio runs ${parts.join('.')}. Update it over USB once first.`;
    }
  }
  return null;
}
