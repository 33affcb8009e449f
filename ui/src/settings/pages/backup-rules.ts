// The rules of the Backup & restore page: passphrases, export names and the restore plan's entries.
import { find_section, find_setting } from '../schema';
import type { PendingChange } from '../pending-rules';

type Json = Record<string, any>;

export function passphraseOk(hardened: boolean, pass: string, again: string): boolean {
  if (pass !== again) return false;
  // Characters, as the back end counts them: an emoji is one, not two UTF-16 units.
  return !hardened || [...pass].length >= 8;
}

/** Whether the three backup buttons may run. */
export function canBackUp(hardened: boolean, pass: string, again: string, busy: boolean): boolean {
  return !busy && passphraseOk(hardened, pass, again) && !(hardened && pass === '');
}

/** The save dialog's default name and filter for an export. */
export function exportDialog(format: 'yaml' | 'binary', encrypted: boolean) {
  const ext = format === 'yaml' ? 'yaml' : 'cfg';
  return {
    title: format === 'yaml' ? 'Export config file' : 'Export as device profile',
    defaultPath: `meshtastic-config.${ext}${encrypted ? '.age' : ''}`,
    filters: [{ name: format === 'yaml' ? 'Meshtastic config' : 'Device profile', extensions: [encrypted ? 'age' : ext] }],
  };
}

export const OPEN_FILTERS = [{ name: 'Backups and config files', extensions: ['yaml', 'yml', 'json', 'cfg', 'age', 'bin'] }];

function sectionLabel(kind: 'config' | 'module', id: string): string {
  return find_section(kind, id)?.label ?? id;
}

/** The label of a section id of a plan, whichever kind it is. */
export function planSectionLabel(id: string): string {
  return find_section('config', id)?.label ?? find_section('module', id)?.label ?? id;
}

/** One pending entry per plan change, in plan order. */
export function planEntries(changes: Json[]): PendingChange[] {
  return changes.map((change) => {
    const kind = String(change?.kind ?? '');
    const entry = (key: string, label: string): PendingChange => ({
      key,
      label,
      from: 'current',
      to: kind === 'owner' ? change.value : 'from backup',
      change: change as PendingChange['change'],
    });
    switch (kind) {
      case 'config':
      case 'module': {
        // Keyed as the settings editor keys the same field, so an edit of it replaces this one.
        const path = `${change.section}.${change.field}`;
        const field = find_setting(kind, path);
        const label = field ? `${field.sectionLabel} › ${field.label}` : `${sectionLabel(kind, change.section)} › ${change.field}`;
        return { ...entry(`${kind}:${path}`, label), to: change.value };
      }
      case 'configSection':
        return entry(`${kind}:${change.section}`, `${sectionLabel('config', change.section)} › all settings`);
      case 'moduleSection':
        return entry(`${kind}:${change.section}`, `${sectionLabel('module', change.section)} › all settings`);
      case 'owner':
        return entry(`owner:${change.field}`, `User › ${String(change.field ?? '').replaceAll('_', ' ')}`);
      case 'channel': {
        const c = change.channel ?? {};
        const i = c.index ?? 0;
        const what = c.role === 'DISABLED' ? '(remove)' : c.settings?.name || 'unnamed';
        return entry(`channel:${i}`, `Channels › ${i}: ${what}`);
      }
      case 'cannedMessages':
        return entry('cannedMessages', 'Canned messages');
      case 'ringtone':
        return entry('ringtone', 'Ringtone');
      case 'fixedPosition':
        return entry('fixedPosition', 'Fixed position');
      default:
        return entry(kind, kind);
    }
  });
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The plan panel's sentences. */
export function planText(plan: Json): { holds: string; changes: string; review: string | null } {
  const n = Array.isArray(plan.changes) ? plan.changes.length : 0;
  const sections: string[] = Array.isArray(plan.sections) ? plan.sections : [];
  const including = sections.length ? `, including ${sections.map(planSectionLabel).join(', ')}` : '';
  return {
    holds: `Holds ${plural(Number(plan.channels ?? 0), 'channel')} and a full set of settings.`,
    changes: n
      ? `Restoring it changes ${plural(n, 'thing')}${including}.`
      : 'This radio already matches the backup. Nothing to restore.',
    review: n ? `Review ${plural(n, 'change')}…` : null,
  };
}
