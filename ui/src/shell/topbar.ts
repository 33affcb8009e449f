// Figures of the top bar, kept apart from the markup so they can be tested.

export function clockText(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** Cells of the DS battery gauge: 0 with no level, 4 on USB power. */
export function batteryCells(level: number | null | undefined): number {
  if (level == null) return 0;
  if (level > 100) return 4;
  return Math.min(4, Math.max(0, Math.ceil(level / 25)));
}

export function batteryTitle(level: number): string {
  return level > 100 ? 'Battery on USB power' : `Battery ${level}%`;
}

export function batteryBarToken(level: number): string {
  if (level > 50) return 'var(--hp)';
  if (level > 20) return 'var(--hp-mid)';
  return 'var(--hp-low)';
}

export function firmwareShort(version: string | null | undefined): string {
  return version ? version.split('.').slice(0, 3).join('.') : '';
}
