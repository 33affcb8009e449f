// How a setting row reads what is typed and shows a value.
import type { SettingField } from '../../settings/schema';

/** A number from a number field: undefined for an empty text (the default), null when it is no number. */
export function parseNumberText(text: string, integer: boolean): number | null | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  // Number() reads the whole text, so "1e9" is a billion and "12abc" nothing, never 1 or 12.
  const n = Number(t);
  if (!Number.isFinite(n) || (integer && !Number.isInteger(n))) return null;
  return n;
}

/** Why a number cannot go into the field (its own bounds and what its type holds), or null. */
export function numberProblem(field: SettingField, n: number | null): string | null {
  const integer = field.type === 'int' || field.itemType === 'int';
  if (n === null) return `${field.label} takes ${integer ? 'a whole number' : 'a number'}.`;
  const lo = Math.max(field.min ?? -Infinity, field.typeMin ?? -Infinity);
  const hi = Math.min(field.max ?? Infinity, field.typeMax ?? Infinity);
  if (n >= lo && n <= hi) return null;
  if (lo > -Infinity && hi < Infinity) return `${field.label} must be between ${lo} and ${hi}.`;
  return lo > -Infinity ? `${field.label} can't be below ${lo}.` : `${field.label} can't be above ${hi}.`;
}

/** Why a comma-separated list of whole numbers cannot go into the field, or null. */
export function listProblem(field: SettingField, items: (string | number)[]): string | null {
  if (field.itemType !== 'int') return null;
  for (const item of items) {
    const n = typeof item === 'number' && Number.isInteger(item) ? item : null;
    if (n === null) return `${field.label} takes whole numbers separated by commas.`;
    const problem = numberProblem(field, n);
    if (problem) return problem;
  }
  return null;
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
