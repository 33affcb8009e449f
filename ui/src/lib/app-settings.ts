// Plain rules of the App settings view, the lock screen and their dialogs: no components.

export const RETENTION_CHOICES: { label: string; days: number | null }[] = [
  { label: '7 days', days: 7 },
  { label: '30 days', days: 30 },
  { label: '90 days', days: 90 },
  { label: '1 year', days: 365 },
  { label: 'Forever', days: null },
];

/** The select's value for a retention: "Forever" is 0, since a select holds no null. */
export function retentionValue(days: number | null | undefined): number {
  return days ?? 0;
}

/** What the select's value sends: 0 ("Forever") keeps everything. */
export function retentionDays(value: number | string): number | null {
  const n = Number(value);
  return n > 0 ? n : null;
}

export type Strength = 'Too short' | 'Strong' | 'OK' | 'Weak: add a word or two';

export function passphraseStrength(p: string): Strength {
  const length = [...p].length;
  if (length < 8) return 'Too short';
  const words = p.trim().split(/\s+/).filter((w) => w.length > 0).length;
  if (words >= 4 || length >= 20) return 'Strong';
  if (words >= 3 || length >= 14) return 'OK';
  return 'Weak: add a word or two';
}

export function strengthTone(s: Strength): 'ok' | 'muted' | 'warn' {
  return s === 'Strong' ? 'ok' : s === 'OK' ? 'muted' : 'warn';
}

/** "Turn on" needs 8 characters, the same text twice and no request running. */
export function canTurnOn(passphrase: string, repeat: string, busy: boolean): boolean {
  return [...passphrase].length >= 8 && passphrase === repeat && !busy;
}

/** Why a passphrase and its repetition can't be used yet: said once the repetition is being typed. */
export function mismatchText(passphrase: string, repeat: string): string {
  return repeat !== '' && passphrase !== repeat ? "The two passphrases don't match." : '';
}

export type WipeKind = 'location' | 'chat';

export interface WipeCounts {
  messages: number;
  surveys: number;
  positions: number;
}

export const WIPE_KINDS: Record<
  WipeKind,
  { title: string; short: string; deletes: string[]; keeps: string; note: string }
> = {
  location: {
    title: 'Delete location data',
    short: 'Surveys, and where nodes have been. Messages stay.',
    deletes: [
      'Every survey (wardriving and range tests), with the positions they recorded',
      'Where other nodes have been (their position history)',
      "Each node's last known position",
      'Location sources are turned off',
    ],
    keeps: 'Messages, nodes, telemetry and scripts stay.',
    note: 'Settings backups can hold a fixed position set on the radio: delete those under Radio settings → Backups if needed.',
  },
  chat: {
    title: 'Delete chat history',
    short: 'Every message. Nodes, positions and surveys stay.',
    deletes: ['Every message in every channel and direct conversation', "Which messages you've read"],
    keeps: 'Nodes, positions, surveys, telemetry and scripts stay.',
    note: "Other people's radios and apps keep their own copies of messages.",
  },
};

function plural(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

export function wipeSuccessLine(kind: WipeKind, counts: WipeCounts): string {
  const what =
    kind === 'location'
      ? `Deleted ${plural(counts.surveys, 'survey')} and ${plural(counts.positions, 'saved position')}.`
      : `Deleted ${plural(counts.messages, 'message')}.`;
  return `${what} Old copies on disk can't be read any more: the storage key was changed.`;
}

/** The wipe_data request the dialog sends. */
export function wipeRequest(
  kind: WipeKind,
  logs: boolean,
  forgetNodes: boolean,
  connected: boolean,
  hardened: boolean,
  passphrase: string,
) {
  return {
    location: kind === 'location',
    chat: kind === 'chat',
    logs,
    radioNodes: kind === 'location' && forgetNodes && connected,
    passphrase: hardened ? passphrase : null,
  };
}

export const HOLD_MS = 2000;
export const HOLD_TICK_MS = 30;

/**
 * The 2-second hold of the panic button: progress every tick, cancelled by a release before the
 * end, and `done` called once when it is reached. The timer functions are the page's unless given.
 */
export class Hold {
  progress = 0;
  private started = 0;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly done: () => void,
    private readonly changed: (progress: number) => void = () => {},
    private readonly now: () => number = () => Date.now(),
  ) {}

  get running(): boolean {
    return this.timer !== null;
  }

  start() {
    if (this.timer) return;
    this.started = this.now();
    this.set(0);
    this.timer = setInterval(() => this.tick(), HOLD_TICK_MS);
  }

  cancel() {
    this.stop();
    this.set(0);
  }

  private tick() {
    const p = Math.min(1, (this.now() - this.started) / HOLD_MS);
    this.set(p);
    if (p >= 1) {
      this.stop();
      this.done();
    }
  }

  private stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private set(p: number) {
    this.progress = p;
    this.changed(p);
  }
}
