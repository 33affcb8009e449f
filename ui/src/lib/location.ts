// Texts of the location sources, kept apart from the markup so they can be tested.

export type SourceId = 'radio' | 'computer' | 'usb';
export const SOURCE_IDS: SourceId[] = ['radio', 'computer', 'usb'];

export interface Fix {
  time: number;
  lat: number | null;
  lon: number | null;
  alt: number | null;
  accuracy: number | null;
  sats: number | null;
  kind: string | null;
  source: string;
}

export interface SourceStatus {
  source: SourceId;
  on: boolean;
  fix: Fix | null;
  error: string | null;
  detail: string | null;
}

export interface PositionStatus {
  sources: SourceStatus[];
  active: boolean;
  recording: string[];
}

export interface GpsPort {
  port: string;
  label: string;
  likelyGps: boolean;
}

export const SOURCE_LABELS: Record<SourceId, { long: string; short: string; about: string }> = {
  radio: {
    long: "The radio's position",
    short: 'Radio',
    about:
      'Asks your radio where it is (its GPS, or a fixed position set on it). The question stays between Zorvi and the radio, nothing goes on air. The radio answers every 3 minutes at most, and rounds its answer to your most precise channel\'s position setting. For wardriving, a USB GPS or this computer is better.',
  },
  computer: {
    long: "This computer's location",
    short: 'Computer',
    about:
      'Asks the operating system. Depending on the computer, it may look up nearby Wi-Fi networks with an online service (Microsoft, Apple, or your Linux location service) to work this out.',
  },
  usb: {
    long: 'A USB GPS',
    short: 'USB GPS',
    about: 'Reads a GPS receiver plugged in by USB. Works offline and is the most precise.',
  },
};

export const BAUD_CHOICES = [4800, 9600, 38400, 115200];

export const ROUGH_NOTE =
  'Rounded because your channels share positions roughly. A channel set to share precise positions gives a closer answer, but the radio would also share that precision with everyone on the channel.';

export const KEPT_NOTE =
  'Sources turn off when Zorvi closes and are never turned on for you. Positions are kept in memory only, unless you start a survey, which records them (encrypted) until you delete it or your history\'s retention removes it.';

export const NO_GEOLOCATION = "Location isn't available in this window";

/** The sentence for a failed web-view location request, by its error code. */
export function geolocationError(code: number): string {
  if (code === 1) return "The operating system didn't allow it. Check its location or privacy settings.";
  if (code === 2) return "This computer can't tell where it is (no location service, or no Wi-Fi/GPS to go by).";
  return 'Still waiting for a location…';
}

export function ageText(time: number, now: number): string {
  const s = Math.max(0, Math.round((now - time) / 1000));
  if (s < 10) return 'just now';
  if (s < 120) return `${s} s ago`;
  return `${Math.round(s / 60)} min ago`;
}

export function distanceText(m: number): string {
  return m >= 1000 ? `${(m / 1000).toFixed(1)} km` : `${Math.round(m)} m`;
}

export function accuracyText(m: number | null | undefined): string {
  return m == null ? '' : `±${distanceText(m)}`;
}

export function coordText(lat: number, lon: number): string {
  return `${lat.toFixed(5)}, ${lon.toFixed(5)}`;
}

/** What a card says about a fix: accuracy, satellites, fixed position and age. */
export function fixDetail(fix: Fix, now: number): string {
  const parts = [accuracyText(fix.accuracy)];
  if (fix.sats != null) parts.push(`${fix.sats} satellites`);
  if (fix.kind === 'fixed') parts.push('fixed position set on the radio');
  parts.push(ageText(fix.time, now));
  return parts.filter((p) => p).join(' · ');
}

/** The radio's answer is rounded to the channels' position precision. */
export function roughRadioFix(source: SourceId, fix: Fix | null): boolean {
  return source === 'radio' && fix?.accuracy != null && fix.accuracy > 500;
}

export function windowTitle(status: PositionStatus): string {
  if (status.recording.length > 0) return 'Zorvi · recording location';
  if (status.active) return 'Zorvi · location on';
  return 'Zorvi';
}

export function portOptionText(p: GpsPort): string {
  return `${p.label} (${p.port})${p.likelyGps ? ' · GPS' : ''}`;
}

/** Keeps the chosen port while it is offered, else the first likely GPS, else the first port. */
export function choosePort(ports: GpsPort[], current: string): string {
  if (current && ports.some((p) => p.port === current)) return current;
  return (ports.find((p) => p.likelyGps) ?? ports[0])?.port ?? '';
}

export function isPositionStatus(v: unknown): v is PositionStatus {
  const s = v as PositionStatus;
  return !!s && typeof s === 'object' && Array.isArray(s.sources) && Array.isArray(s.recording);
}
