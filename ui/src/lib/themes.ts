// The themes, accents, favourite colours and phosphors the user picks from.

import { readableText } from './colour';

export const THEMES = [
  { id: 'system', name: 'System', hint: "Follows your computer's light or dark setting" },
  { id: 'light', name: 'Light', hint: 'Warm off-white' },
  { id: 'dark', name: 'Dark', hint: 'Easy on the eyes indoors' },
  { id: 'night', name: 'Night', hint: 'Dim red on black, keeps your night vision' },
  { id: 'contrast', name: 'High contrast', hint: 'For bright sun and low vision' },
  {
    id: 'terminal',
    name: 'Terminal',
    hint: 'A monochrome CRT: one phosphor colour, with glow and scanlines',
  },
  {
    id: 'ds',
    name: 'DS',
    hint: 'Handheld-console menus: soft glossy buttons, a faint grid, and a favourite colour',
  },
  {
    id: 'pocket',
    name: 'Pocket',
    hint: 'A handheld RPG: dialogue boxes, a party menu, status bars and tall grass',
  },
] as const;

export type ThemeId = (typeof THEMES)[number]['id'];
export type ResolvedTheme = Exclude<ThemeId, 'system'>;

export const ACCENTS = [
  { id: 'lime', name: 'Default: lime when dark, orange when light', light: '#c2410c', dark: '#c3ff60' },
  { id: 'orange', name: 'Signal orange', light: '#c2410c', dark: '#f97316' },
  { id: 'amber', name: 'Amber', light: '#b45309', dark: '#f59e0b' },
  { id: 'red', name: 'Red', light: '#b91c1c', dark: '#ef4444' },
  { id: 'pink', name: 'Pink', light: '#be185d', dark: '#f472b6' },
  { id: 'violet', name: 'Violet', light: '#6d28d9', dark: '#a78bfa' },
  { id: 'blue', name: 'Blue', light: '#1d4ed8', dark: '#60a5fa' },
  { id: 'teal', name: 'Teal', light: '#0f766e', dark: '#2dd4bf' },
  { id: 'green', name: 'Green', light: '#15803d', dark: '#4ade80' },
] as const;

export const DS_COLORS = [
  { id: 'gray', name: 'Gray', hex: '#61829a' },
  { id: 'brown', name: 'Brown', hex: '#ba4900' },
  { id: 'red', name: 'Red', hex: '#fb0018' },
  { id: 'pink', name: 'Pink', hex: '#fb8afb' },
  { id: 'orange', name: 'Orange', hex: '#fb9200' },
  { id: 'yellow', name: 'Yellow', hex: '#f3e300' },
  { id: 'lime', name: 'Lime', hex: '#aafb00' },
  { id: 'green', name: 'Green', hex: '#00fb00' },
  { id: 'darkgreen', name: 'Dark green', hex: '#00a238' },
  { id: 'seagreen', name: 'Sea green', hex: '#49db8a' },
  { id: 'turquoise', name: 'Turquoise', hex: '#30baf3' },
  { id: 'blue', name: 'Blue', hex: '#0059f3' },
  { id: 'navy', name: 'Navy', hex: '#000092' },
  { id: 'purple', name: 'Purple', hex: '#8a00d3' },
  { id: 'violet', name: 'Violet', hex: '#d300eb' },
  { id: 'fuchsia', name: 'Fuchsia', hex: '#fb0092' },
] as const;

export const PHOSPHORS = [
  { id: 'amber', name: 'Amber', hex: '#ffb000' },
  { id: 'green', name: 'Green', hex: '#33ff66' },
  { id: 'sepia', name: 'Sepia', hex: '#e3c48f' },
] as const;

export const FALLBACK_ACCENT = '#c2410c';

export function isThemeId(v: unknown): v is ThemeId {
  return THEMES.some((t) => t.id === v);
}

export function isCustomColour(v: unknown): v is string {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v);
}

export function resolveTheme(theme: ThemeId, systemDark: boolean): ResolvedTheme {
  if (theme === 'system') return systemDark ? 'dark' : 'light';
  return theme;
}

export function isDarkTheme(resolved: ResolvedTheme): boolean {
  return resolved === 'dark' || resolved === 'night' || resolved === 'terminal';
}

/** The accent's value for the theme in force; custom colours pass unchanged. */
export function accentColor(accent: string, resolved: ResolvedTheme): string {
  if (isCustomColour(accent)) return accent;
  const entry = ACCENTS.find((a) => a.id === accent);
  if (!entry) return FALLBACK_ACCENT;
  return resolved === 'dark' || resolved === 'night' ? entry.dark : entry.light;
}

export function dsColorHex(id: string): string {
  return (DS_COLORS.find((c) => c.id === id) ?? DS_COLORS[4]).hex;
}

export function phosphorHex(id: string): string {
  return (PHOSPHORS.find((p) => p.id === id) ?? PHOSPHORS[0]).hex;
}

/** The accent that a theme puts in force; three themes bring their own. */
export function themeAccent(
  resolved: ResolvedTheme,
  choice: { accent: string; phosphor: string; dsColor: string },
): string {
  switch (resolved) {
    case 'night':
      return '#e06a5a';
    case 'contrast':
      return '#000000';
    case 'terminal':
      return phosphorHex(choice.phosphor);
    case 'ds':
      return dsColorHex(choice.dsColor);
    case 'pocket':
      return '#c04418';
    default:
      return accentColor(choice.accent, resolved);
  }
}

/** Index of a node's identity colour among the favourite colours. */
export function whoIndex(num: number): number {
  return (Math.imul(num >>> 0, 2654435761) >>> 0) % 16;
}

const WHO_LEVELS = ['100%', '84%', '70%', '58%'];

export function whoStyle(num: number): string {
  const i = whoIndex(num);
  const colour = DS_COLORS[i].hex;
  return `--who: ${colour}; --who-text: ${readableText(colour)}; --who-level: ${WHO_LEVELS[i % 4]}`;
}
