// The command palette's entries and its filter.
import { THEMES, type ThemeId } from './themes';
import type { ViewId } from './views';

export interface PaletteEntry {
  group: string;
  label: string;
  hint?: string;
  keywords?: string;
  run: () => void;
}

export interface SectionRef {
  id: string;
  label: string;
}

export interface SettingHit {
  kind: 'config' | 'module' | string;
  section: string;
  sectionLabel: string;
  label: string;
  path: string;
}

export interface PaletteContext {
  go: (view: ViewId) => void;
  openSection: (section: string, highlight?: string | null) => void;
  setTheme: (id: ThemeId) => void;
  configSections: SectionRef[];
  moduleSections: SectionRef[];
}

const GO_TO: [ViewId, string, string?][] = [
  ['radios', 'Radios', 'connect usb bluetooth network devices'],
  ['chat', 'Chat', 'messages'],
  ['nodes', 'Nodes'],
  ['map', 'Map'],
  ['stats', 'Stats', 'telemetry'],
  ['logs', 'Logs', 'debug'],
  ['survey', 'Survey', 'range test wardriving coverage gps location gpx kml'],
  ['scripts', 'Scripts', 'automation when every schedule command line console'],
  ['safety', 'Safety audit', 'security privacy check'],
  [
    'diagnostics',
    'Diagnostics',
    'why message failed delivery test connection traceroute keys troubleshoot compare',
  ],
  ['flash', 'Flash firmware', 'update install erase'],
  ['settings', 'App settings', 'theme appearance hardened diagnostics'],
];

const ACTIONS: [string, string][] = [
  ['Restart the radio', '--reboot'],
  ['Shut down the radio', '--shutdown'],
  ["Set the radio's clock", '--set-time'],
  ['Forget other nodes', '--reset-nodedb'],
  ['Factory reset', '--factory-reset'],
  ['Enter update mode (DFU)', '--enter-dfu'],
];

export function paletteEntries(ctx: PaletteContext): PaletteEntry[] {
  const out: PaletteEntry[] = [];
  for (const [view, label, keywords] of GO_TO) {
    out.push({ group: 'Go to', label, keywords, run: () => ctx.go(view) });
  }
  const section = (s: string) => () => ctx.openSection(s);
  const rs = 'Radio settings';
  out.push(
    { group: rs, label: 'User', hint: '--set-owner', keywords: 'name owner ham', run: section('user') },
    {
      group: rs,
      label: 'Channels',
      hint: '--ch-set',
      keywords: 'key psk qr share join url',
      run: section('channels'),
    },
  );
  for (const s of ctx.configSections) {
    out.push({ group: rs, label: s.label, hint: `--set ${s.id}.…`, run: section(`config:${s.id}`) });
  }
  for (const s of ctx.moduleSections) {
    out.push({
      group: rs,
      label: `${s.label} module`,
      hint: `--set ${s.id}.…`,
      run: section(`module:${s.id}`),
    });
  }
  out.push(
    {
      group: rs,
      label: 'Messages & ringtone',
      hint: '--set-canned-message',
      keywords: 'canned rtttl',
      run: section('extras'),
    },
    {
      group: rs,
      label: 'Fixed position',
      hint: '--setlat --setlon',
      keywords: 'gps location',
      run: section('fixed'),
    },
  );
  out.push(
    {
      group: 'Do',
      label: 'Back up or restore settings',
      hint: '--export-config / --configure',
      keywords: 'backup restore export import yaml',
      run: section('backup'),
    },
    {
      group: 'Do',
      label: 'Set up this radio',
      keywords: 'wizard new hardened',
      run: () => ctx.go('safety'),
    },
    {
      group: 'Do',
      label: 'Share a channel by QR code',
      hint: '--qr',
      keywords: 'qr url link',
      run: section('channels'),
    },
  );
  for (const [label, hint] of ACTIONS) {
    out.push({ group: 'Do', label, hint, run: section('actions') });
  }
  out.push({
    group: 'Do',
    label: 'Copy support info',
    keywords: 'help bug report',
    run: section('actions'),
  });
  for (const t of THEMES) {
    out.push({
      group: 'Theme',
      label: `Theme: ${t.name}`,
      keywords: 'appearance colour color',
      run: () => ctx.setTheme(t.id),
    });
  }
  return out;
}

export function queryWords(query: string): string[] {
  return query.toLowerCase().split(/\s+/).filter((w) => w);
}

export function filterPalette(
  entries: PaletteEntry[],
  query: string,
  search: (query: string) => SettingHit[],
  openSection: (section: string, highlight?: string | null) => void,
): PaletteEntry[] {
  const words = queryWords(query);
  if (words.length === 0) return entries.filter((e) => e.group === 'Go to' || e.group === 'Do');
  const matches = entries.filter((e) => {
    const text = [e.label, e.hint ?? '', e.keywords ?? '', e.group].join(' ').toLowerCase();
    return words.every((w) => text.includes(w));
  });
  const settings = search(query)
    .slice(0, 25)
    .map<PaletteEntry>((hit) => ({
      group: 'Settings',
      label: `${hit.sectionLabel} › ${hit.label}`,
      hint: hit.path,
      run: () => openSection(`${hit.kind}:${hit.section}`, hit.path),
    }));
  return [...matches, ...settings];
}
