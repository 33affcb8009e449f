// The note tables of every sound in every pack. Nothing here touches audio: a sound is a list
// of notes that the renderer turns into samples.

export type Waveform = 'sine' | 'square' | 'triangle' | 'sawtooth' | 'pulse12' | 'pulse25' | 'noise';

export interface Note {
  start: number;
  length: number;
  freq: number;
  wave: Waveform;
  level: number;
}

export const SOUNDS = [
  'click', 'select', 'back', 'page', 'toggleOn', 'toggleOff', 'move',
  'message', 'dm', 'sent', 'connect', 'disconnect', 'alert', 'error',
] as const;
export type SoundName = (typeof SOUNDS)[number];

/** What the demonstration buttons call each sound. */
export const SOUND_LABELS: Record<SoundName, string> = {
  click: 'Click',
  select: 'Confirm',
  back: 'Close',
  page: 'Change screen',
  toggleOn: 'Switch on',
  toggleOff: 'Switch off',
  move: 'Move in a list',
  message: 'Message',
  dm: 'Direct message',
  sent: 'Confirmed',
  connect: 'Connected',
  disconnect: 'Dropped',
  alert: 'Warning',
  error: 'Failure',
};

export type CategoryId = 'clicks' | 'messages' | 'connection' | 'alerts';

export const CATEGORIES: { id: CategoryId; name: string; about: string; sounds: SoundName[] }[] = [
  {
    id: 'clicks',
    name: 'Button clicks',
    about:
      'Small sounds as you get around: buttons, confirming, closing, changing screen, switches, moving through a list',
    sounds: ['click', 'select', 'back', 'page', 'toggleOn', 'toggleOff', 'move'],
  },
  {
    id: 'messages',
    name: 'Messages',
    about: 'A message arriving (a different one for direct messages), and yours being confirmed',
    sounds: ['message', 'dm', 'sent'],
  },
  { id: 'connection', name: 'Radio connecting', about: 'The radio connecting, or dropping', sounds: ['connect', 'disconnect'] },
  {
    id: 'alerts',
    name: 'Alerts and errors',
    about: 'Something failing, and safety warnings like a changed key',
    sounds: ['alert', 'error'],
  },
];

export function categoryOf(sound: SoundName): CategoryId {
  return CATEGORIES.find((c) => c.sounds.includes(sound))!.id;
}

export type PackId = 'soft' | 'night' | 'contrast' | 'terminal' | 'ds' | 'pocket';

export const PACK_NAMES: Record<PackId, string> = {
  soft: 'Soft chimes',
  night: 'Night (low and quiet)',
  contrast: 'High contrast (loud and distinct)',
  terminal: 'PC speaker beeps',
  ds: 'DS-style plucks, shimmers and bells',
  pocket: 'Handheld RPG blips and jingles',
};

export function packOfTheme(theme: string): PackId {
  switch (theme) {
    case 'night':
    case 'contrast':
    case 'terminal':
    case 'ds':
    case 'pocket':
      return theme;
    default:
      return 'soft';
  }
}

const MULTIPLIERS: Partial<Record<PackId, Partial<Record<SoundName, number>>>> = {
  ds: { click: 0.55, move: 0.6, back: 0.8, select: 0.8, toggleOff: 0.8, message: 1.6, dm: 1.7, alert: 2.6, error: 2.8 },
  contrast: { message: 1.4, dm: 1.4, alert: 1.4, error: 1.7 },
};

export function levelMultiplier(pack: PackId, sound: SoundName): number {
  return MULTIPLIERS[pack]?.[sound] ?? 1;
}

const n = (start: number, length: number, freq: number, wave: Waveform, level: number): Note => ({
  start,
  length,
  freq,
  wave,
  level,
});

function pluck(start: number, f: number, level: number, length = 0.025): Note[] {
  return [n(start, length, f, 'pulse12', level * 0.55), n(start, length * 0.7, f, 'noise', level * 0.45)];
}

function bell(start: number, f: number, level: number, length: number): Note[] {
  return [n(start, length, f, 'triangle', level), n(start, length * 0.4, 2 * f, 'sine', level * 0.25)];
}

function echo(start: number, f: number, level: number, gap: number, count: number): Note[] {
  const out: Note[] = [];
  for (let k = 1; k <= count; k++) out.push(n(start + gap * k, 0.06, f, 'triangle', level * 0.3 ** k));
  return out;
}

function run(
  start: number,
  freqs: number[],
  step: number,
  lastLength: number,
  level: number,
  wave: Waveform = 'pulse25',
): Note[] {
  return freqs.map((f, i) =>
    n(start + i * step, i === freqs.length - 1 ? lastLength : step * 0.85, f, wave, level),
  );
}

const sine = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'sine', level);
const tri = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'triangle', level);
const sq = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'square', level);

type Pack = Record<SoundName, Note[]>;

const SOFT: Pack = {
  click: [sine(0, 0.025, 1900, 0.12)],
  select: [sine(0, 0.03, 1760, 0.12), sine(0.03, 0.05, 2349, 0.1)],
  back: [sine(0, 0.03, 1760, 0.12), sine(0.03, 0.05, 1318.5, 0.1)],
  page: [sine(0, 0.04, 1318.5, 0.09), sine(0.035, 0.06, 1975.5, 0.08)],
  toggleOn: [sine(0, 0.03, 1568, 0.1), sine(0.025, 0.04, 2093, 0.09)],
  toggleOff: [sine(0, 0.03, 2093, 0.1), sine(0.025, 0.04, 1568, 0.09)],
  move: [sine(0, 0.015, 2637, 0.05)],
  message: [sine(0, 0.16, 880, 0.35), sine(0.1, 0.28, 1318.5, 0.3)],
  dm: [sine(0, 0.14, 784, 0.32), sine(0.09, 0.14, 987.8, 0.3), sine(0.18, 0.3, 1318.5, 0.3)],
  sent: [sine(0, 0.07, 1568, 0.16)],
  connect: [sine(0, 0.12, 523.3, 0.3), sine(0.09, 0.12, 659.3, 0.3), sine(0.18, 0.25, 784, 0.3)],
  disconnect: [sine(0, 0.14, 784, 0.3), sine(0.12, 0.3, 523.3, 0.3)],
  alert: [tri(0, 0.16, 987.8, 0.35), tri(0.22, 0.2, 987.8, 0.35)],
  error: [tri(0, 0.18, 349.2, 0.4), tri(0.15, 0.32, 261.6, 0.4)],
};

const NIGHT: Pack = Object.fromEntries(
  Object.entries(SOFT).map(([name, notes]) => [
    name,
    notes.map((x) => n(x.start * 1.2, x.length * 1.4, x.freq / 2, 'sine', x.level * 0.45)),
  ]),
) as Pack;

const CONTRAST: Pack = {
  click: [sq(0, 0.03, 1400, 0.08)],
  select: [sq(0, 0.04, 1400, 0.08), sq(0.05, 0.05, 2100, 0.08)],
  back: [sq(0, 0.04, 1400, 0.08), sq(0.05, 0.05, 933, 0.08)],
  page: [tri(0, 0.05, 1050, 0.2), tri(0.06, 0.05, 1575, 0.2)],
  toggleOn: [sq(0, 0.04, 1050, 0.08), sq(0.05, 0.06, 1575, 0.08)],
  toggleOff: [sq(0, 0.04, 1575, 0.08), sq(0.05, 0.06, 1050, 0.08)],
  move: [sq(0, 0.02, 1800, 0.05)],
  message: [sq(0, 0.12, 880, 0.22), sq(0.15, 0.2, 1760, 0.22)],
  dm: [sq(0, 0.1, 880, 0.22), sq(0.12, 0.1, 880, 0.22), sq(0.24, 0.25, 1760, 0.22)],
  sent: [tri(0, 0.06, 2093, 0.25)],
  connect: [tri(0, 0.15, 440, 0.4), tri(0.16, 0.3, 880, 0.4)],
  disconnect: [tri(0, 0.15, 880, 0.4), tri(0.16, 0.35, 440, 0.4)],
  alert: [0, 0.18, 0.36].map((s) => sq(s, 0.12, 1318.5, 0.25)),
  error: [n(0, 0.45, 196, 'sawtooth', 0.3)],
};

const TERMINAL: Pack = {
  click: [sq(0, 0.012, 1000, 0.06)],
  select: [sq(0, 0.02, 1000, 0.07), sq(0.025, 0.02, 1500, 0.07)],
  back: [sq(0, 0.02, 1000, 0.07), sq(0.025, 0.02, 667, 0.07)],
  page: [sq(0, 0.015, 750, 0.06), sq(0.02, 0.015, 750, 0.06)],
  toggleOn: [sq(0, 0.02, 800, 0.06), sq(0.025, 0.02, 1200, 0.06)],
  toggleOff: [sq(0, 0.02, 1200, 0.06), sq(0.025, 0.02, 800, 0.06)],
  move: [sq(0, 0.008, 1200, 0.04)],
  message: [sq(0, 0.09, 880, 0.14)],
  dm: [sq(0, 0.07, 880, 0.14), sq(0.1, 0.09, 1320, 0.14)],
  sent: [sq(0, 0.03, 1760, 0.08)],
  connect: [sq(0, 0.06, 440, 0.14), sq(0.07, 0.06, 660, 0.14), sq(0.14, 0.09, 880, 0.14)],
  disconnect: [sq(0, 0.06, 880, 0.14), sq(0.07, 0.06, 660, 0.14), sq(0.14, 0.12, 440, 0.14)],
  alert: [sq(0, 0.1, 1000, 0.15), sq(0.16, 0.1, 1000, 0.15)],
  error: [sq(0, 0.3, 220, 0.16)],
};

const p25 = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'pulse25', level);
const p12 = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'pulse12', level);
const noise = (start: number, length: number, freq: number, level: number) => n(start, length, freq, 'noise', level);

const DS_MESSAGE_LEAD = [p25(0, 0.03, 1318.5, 0.035), p25(0.065, 0.05, 1318.5, 0.08)];

const DS: Pack = {
  click: pluck(0, 2350, 0.5, 0.02),
  select: [...bell(0, 1046.5, 0.22, 0.25), ...echo(0, 1046.5, 0.22, 0.2, 1)],
  back: [noise(0, 0.015, 2100, 0.3), ...pluck(0.04, 820, 0.4)],
  page: [0.06, 0.12, 0.2, 0.32].map((level, i) => noise(i * 0.035, 0.025, 6400, level)),
  toggleOn: [...pluck(0, 932.3, 0.4), ...pluck(0.06, 1046.5, 0.4)],
  toggleOff: [...pluck(0, 830.6, 0.4), ...pluck(0.06, 740, 0.4)],
  move: [noise(0, 0.008, 9000, 0.25)],
  message: [...DS_MESSAGE_LEAD, p25(0.135, 0.12, 1318.5, 0.22)],
  dm: [...DS_MESSAGE_LEAD, p25(0.135, 0.1, 1318.5, 0.2), ...bell(0.25, 2637, 0.1, 0.35)],
  sent: [...bell(0, 1568, 0.18, 0.3), ...echo(0, 1568, 0.18, 0.22, 2)],
  connect: bell(0, 3136, 0.13, 0.6),
  disconnect: [...bell(0, 2960, 0.13, 0.4), ...echo(0.4, 2960, 0.13, 0.1, 3)],
  alert: [0, 0.2].flatMap((s) => [p12(s, 0.14, 293.7, 0.18), noise(s, 0.12, 300, 0.25)]),
  error: [
    ...[1760, 1396.9, 1975.5, 1174.7, 1046.5].map((f, i) => p12([0, 0.05, 0.09, 0.12, 0.15][i], 0.02, f, 0.14)),
    ...pluck(0.18, 523.3, 0.35, 0.08),
  ],
};

const POCKET: Pack = {
  click: [p25(0, 0.035, 1975.5, 0.16)],
  select: run(0, [1568, 2349], 0.045, 0.07, 0.17),
  back: run(0, [1568, 1046.5], 0.045, 0.07, 0.17),
  page: run(0, [1046.5, 1396.9, 2093], 0.026, 0.05, 0.11, 'pulse12'),
  toggleOn: run(0, [1318.5, 1760], 0.04, 0.06, 0.15, 'square'),
  toggleOff: run(0, [1760, 1318.5], 0.04, 0.06, 0.15, 'square'),
  move: [p12(0, 0.02, 2637, 0.09)],
  message: [...run(0, [784, 1046.5, 1318.5, 1568], 0.085, 0.26, 0.1), tri(0, 0.5, 261.6, 0.18), p12(0.255, 0.26, 784, 0.05)],
  dm: [...run(0, [1318.5, 1046.5, 1318.5, 1568], 0.11, 0.24, 0.1), tri(0, 0.22, 329.6, 0.18), tri(0.22, 0.3, 392, 0.18)],
  sent: run(0, [2093, 3136], 0.035, 0.06, 0.12, 'pulse12'),
  connect: [...run(0, [523.3, 659.3, 784, 1046.5, 1318.5], 0.05, 0.3, 0.09), tri(0, 0.5, 130.8, 0.2)],
  disconnect: [...run(0, [1568, 1318.5, 1046.5, 784], 0.07, 0.25, 0.09), tri(0.21, 0.35, 196, 0.2)],
  alert: [0, 0.1, 0.3, 0.4].map((s) => sq(s, 0.07, 1174.7, 0.2)),
  error: [noise(0, 0.09, 160, 0.6), sq(0, 0.07, 98, 0.16), noise(0.12, 0.09, 160, 0.45), sq(0.12, 0.07, 87.3, 0.14)],
};

const PACKS: Record<PackId, Pack> = { soft: SOFT, night: NIGHT, contrast: CONTRAST, terminal: TERMINAL, ds: DS, pocket: POCKET };

export function packNotes(pack: PackId, sound: SoundName): Note[] {
  return PACKS[pack][sound];
}

/** The rendered length: the latest note end plus a short tail. */
export function soundLength(notes: Note[]): number {
  return Math.max(0, ...notes.map((x) => x.start + x.length)) + 0.04;
}

export function isSoundName(v: unknown): v is SoundName {
  return typeof v === 'string' && (SOUNDS as readonly string[]).includes(v);
}
