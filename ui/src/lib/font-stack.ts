// The web view looks up every family of a font list in the system's font library for each new
// text size and weight it meets (3-4 ms a family on a computer with many fonts), so a view's
// first layout spent most of its time there. Once at start the theme's stacks lose the families
// this computer does not have: the first family present stays the one used and the rest stay the
// fallbacks, so the text looks the same.

// Wide, narrow and distinctive glyphs, so that two fonts hardly ever measure the same.
const SAMPLE = 'mmmmmmmmmmlli1WwQq@0';
// CSS's own generic families always resolve.
const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy']);

/** The entries of a CSS font-family list, as written (quotes kept). */
export function stackFamilies(list: string): string[] {
  const out: string[] = [];
  let current = '';
  let quote: string | null = null;
  for (const ch of list) {
    if (quote) {
      current += ch;
      if (ch === quote) quote = null;
    } else if (ch === '"' || ch === "'") {
      current += ch;
      quote = ch;
    } else if (ch === ',') {
      out.push(current.trim());
      current = '';
    } else {
      current += ch;
    }
  }
  out.push(current.trim());
  return out.filter((f) => f !== '');
}

/** The list without the families `installed` says are missing; generic ones always stay. */
export function presentStack(list: string, installed: (family: string) => boolean): string {
  const kept = stackFamilies(list).filter((f) => GENERIC.has(f.toLowerCase()) || installed(f));
  return kept.length ? kept.join(', ') : list;
}

/** Whether text in `family` measures otherwise than in a generic family alone, against two
 * generic families (a family that is itself the generic one differs from the other); `measure`
 * gives the width of a fixed sample text in a CSS font. */
export function installedBy(measure: (font: string) => number): (family: string) => boolean {
  return (family) =>
    ['monospace', 'serif'].some((generic) => measure(`72px ${family}, ${generic}`) !== measure(`72px ${generic}`));
}

const STACKS = ['--font-sans', '--font-mono'];

/** Sets the page's stacks to the families present here, measured one family per task (each
 * first measurement is itself a lookup), and applied together at the end. */
export function trimFontStacks(root: HTMLElement = document.documentElement): Promise<void> {
  const context = document.createElement('canvas').getContext('2d');
  if (!context) return Promise.resolve();
  const widths = new Map<string, number>();
  const measure = (font: string) => {
    let w = widths.get(font);
    if (w === undefined) {
      context.font = font;
      w = context.measureText(SAMPLE).width;
      widths.set(font, w);
    }
    return w;
  };
  const installed = installedBy(measure);
  const styles = getComputedStyle(root);
  const lists = STACKS.map((name) => [name, styles.getPropertyValue(name).trim()] as const).filter(([, v]) => v);
  const pending = [...new Set(lists.flatMap(([, v]) => stackFamilies(v)))].filter((f) => !GENERIC.has(f.toLowerCase()));
  const known = new Map<string, boolean>();
  return new Promise((resolve) => {
    const step = () => {
      const family = pending.shift();
      if (family !== undefined) {
        known.set(family, installed(family));
        setTimeout(step, 0);
        return;
      }
      for (const [name, value] of lists) root.style.setProperty(name, presentStack(value, (f) => known.get(f) ?? true));
      resolve();
    };
    setTimeout(step, 0);
  });
}
