// Reading settings out of a radio's configuration objects and turning edits into pending changes.
import { find_setting, type SettingField } from './schema';
import type { PendingChange } from './pending-rules';

type Json = Record<string, any>;

/** The value that a missing member of the configuration stands for. */
export function default_setting_value(field: SettingField): unknown {
  switch (field.type) {
    case 'bool':
      return false;
    case 'int':
    case 'float':
      return 0;
    case 'enum':
      return field.choices?.[0]?.name ?? '';
    case 'list':
      return [];
    default:
      return '';
  }
}

/** The field's value in one kind's configuration object ({lora: {...}, ...}). */
export function setting_value(field: SettingField, sections: Json | null | undefined): unknown {
  const section = sections?.[field.sectionJson];
  if (section == null || typeof section !== 'object') return default_setting_value(field);
  const value = section[field.json];
  return value === undefined ? default_setting_value(field) : value;
}

export interface SettingsContext {
  config?: Json | null;
  moduleConfig?: Json | null;
}

export function current_setting(ctx: SettingsContext, kind: string, path: string): unknown {
  const field = find_setting(kind, path);
  if (!field) return undefined;
  return setting_value(field, kind === 'config' ? ctx.config : ctx.moduleConfig);
}

/** A pending change that sets the setting to `value`; throws "unknown setting <path>". */
export function setting_change(kind: string, path: string, value: unknown, ctx: SettingsContext): PendingChange {
  const field = find_setting(kind, path);
  if (!field) throw new Error(`unknown setting ${path}`);
  const dot = path.indexOf('.');
  const entry: PendingChange = {
    key: `${kind}:${path}`,
    label: `${field.sectionLabel} › ${field.label}`,
    from: current_setting(ctx, kind, path),
    to: value,
    change: { kind, section: path.slice(0, dot), field: path.slice(dot + 1), value },
  };
  if (field.type === 'enum' && field.choices) {
    entry.names = Object.fromEntries(field.choices.map((c) => [c.name, c.label]));
  }
  return entry;
}
