// How a setting row reads what is typed and shows a value.
import type { SettingField } from '../../settings/schema';

/** A number from a number field: undefined for an empty text (the default), null to ignore. */
export function parseNumberText(text: string, integer: boolean): number | null | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  const n = integer ? Number.parseInt(t, 10) : Number.parseFloat(t);
  return Number.isNaN(n) ? null : n;
}

export function parseListText(text: string, numbers: boolean): (string | number)[] {
  const pieces = text
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p);
  return numbers ? pieces.map((p) => Number(p)) : pieces;
}

/** An enum value by its choice label, anything else as plain text. */
export function displayValue(field: SettingField, value: unknown): string {
  if (field.type === 'enum') {
    const choice = field.choices?.find((c) => c.name === value);
    if (choice) return choice.label;
  }
  if (Array.isArray(value)) return value.join(', ');
  return value == null ? '' : String(value);
}
