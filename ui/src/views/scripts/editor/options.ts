// The command-line options the editor knows, in the order the reference lists them.
import list from './options.json';

// Which permission a script needs for the option.
export type OptionKind = 'settings' | 'danger' | 'other';
export type OptionStatus = 'ok' | 'connection' | 'noEffect' | 'notYet' | 'zorviOnly';

export interface CliOptionEntry {
  names: string[];
  dest: string;
  group: string;
  help: string;
  takes: string | null;
  kind: OptionKind;
  status: OptionStatus;
}

export const OPTIONS: readonly CliOptionEntry[] = list as CliOptionEntry[];

// The option a word names: an exact spelling, else the only option with a spelling that starts
// with it. Anything after the first "=" is the value.
export function findOption(word: string): CliOptionEntry | null {
  const eq = word.indexOf('=');
  const name = eq < 0 ? word : word.slice(0, eq);
  if (!name) return null;
  const exact = OPTIONS.find((o) => o.names.includes(name));
  if (exact) return exact;
  const starting = OPTIONS.filter((o) => o.names.some((n) => n.startsWith(name)));
  return starting.length === 1 ? starting[0] : null;
}
