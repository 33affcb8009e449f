import { accentInk, accentSoft, readableText } from '../lib/colour';
import { readStored, writeStored } from '../lib/storage';
import {
  accentColor,
  dsColorHex,
  isCustomColour,
  isDarkTheme,
  isThemeId,
  phosphorHex,
  resolveTheme,
  themeAccent,
  ACCENTS,
  type ResolvedTheme,
  type ThemeId,
} from '../lib/themes';

const isString = (v: unknown): v is string => typeof v === 'string';
const isAccent = (v: unknown): v is string =>
  isCustomColour(v) || ACCENTS.some((a) => a.id === v);

const darkQuery = '(prefers-color-scheme: dark)';

class ThemeStoreImpl {
  theme = $state<ThemeId>(readStored('zorvi.theme', isThemeId, 'system'));
  accent = $state<string>(readStored('zorvi.accent', isAccent, 'lime'));
  phosphor = $state<string>(readStored('zorvi.phosphor', isString, 'amber'));
  dsColor = $state<string>(readStored('zorvi.dsColor', isString, 'orange'));
  systemDark = $state(false);

  resolved: ResolvedTheme = $derived(resolveTheme(this.theme, this.systemDark));
  isDark = $derived(isDarkTheme(this.resolved));
  dsColorHex = $derived(dsColorHex(this.dsColor));
  phosphorColor = $derived(phosphorHex(this.phosphor));

  constructor() {
    const mq = globalThis.matchMedia?.(darkQuery);
    if (mq) {
      this.systemDark = mq.matches;
      mq.addEventListener?.('change', (e) => (this.systemDark = e.matches));
    }
  }

  setTheme(id: ThemeId) {
    this.theme = id;
    writeStored('zorvi.theme', id);
  }
  setAccent(accent: string) {
    this.accent = accent;
    writeStored('zorvi.accent', accent);
  }
  setPhosphor(id: string) {
    this.phosphor = id;
    writeStored('zorvi.phosphor', id);
  }
  setDsColor(id: string) {
    this.dsColor = id;
    writeStored('zorvi.dsColor', id);
  }

  accentColor(accent: string = this.accent): string {
    return accentColor(accent, this.resolved);
  }

  /** Writes the theme and its accent tokens into the page root. */
  apply(root: HTMLElement = document.documentElement) {
    const resolved = this.resolved;
    root.setAttribute('data-theme', resolved);
    const accent = themeAccent(resolved, {
      accent: this.accent,
      phosphor: this.phosphor,
      dsColor: this.dsColor,
    });
    const style = root.style;
    if (resolved === 'terminal') style.setProperty('--phos', accent);
    else style.removeProperty('--phos');
    style.setProperty('--accent', accent);
    style.setProperty('--accent-text', resolved === 'pocket' ? '#ffffff' : readableText(accent));
    // Read back after the attribute changed, so the values are the new theme's.
    const css = getComputedStyle(root);
    const token = (name: string) => css.getPropertyValue(name).trim();
    const soft = accentSoft(accent, {
      panel: token('--panel'),
      faint: token('--faint'),
      warn: token('--warn'),
      ok: token('--ok'),
    });
    style.setProperty('--accent-soft', soft);
    style.setProperty(
      '--accent-ink',
      accentInk(accent, [token('--bg'), token('--panel'), token('--panel-2'), soft]),
    );
  }
}

export const ThemeStore = new ThemeStoreImpl();

/** Applies the theme now and whenever a value it reads changes. */
export function startTheme() {
  $effect.root(() => {
    $effect(() => ThemeStore.apply());
  });
}
