// The first text in a new size or weight costs the web view a font lookup, the loading of the
// face at that size and its glyphs (20 ms and more on a computer with many fonts), and views
// meet most of theirs in the task that first shows them, such as the one in which a radio
// becomes ready. Once at start, in the pauses between the back end's events, a line is laid out
// in each text style the style sheets set, one style per task, and the lines stay (hidden): the
// web view lets go of fonts no text uses, and would look them up again.

export interface TextStyle {
  size: number;
  weight: number;
  mono: boolean;
}

const WEIGHTS: Record<string, number> = { normal: 400, bold: 700 };
// Elements the browser sets in bold of its own.
const BOLD = /(^|[\s>+~,(])(h[1-6]|th|b|strong)(?![\w-])/i;

/** A font size in pixels, or null for one that depends on where it is used (em, %, var()). */
export function pixelSize(value: string, rootSize: number): number | null {
  const m = /^(\d+(?:\.\d+)?)(px|rem)$/.exec(value.trim());
  if (!m) return null;
  return m[2] === 'px' ? Number(m[1]) : Number(m[1]) * rootSize;
}

function weightOf(value: string): number | null {
  const v = value.trim();
  if (!v) return null;
  if (v in WEIGHTS) return WEIGHTS[v];
  return /^\d{3}$/.test(v) ? Number(v) : null;
}

/** The text styles the rules set, each once: a rule's own size (`base` when it sets only a
 * weight or family), weight (when it sets none, bold for headings and the like, else 400) and
 * whether its family is the monospaced one. */
export function textStyles(rules: Iterable<CSSRule>, base: number, rootSize: number): TextStyle[] {
  const seen = new Map<string, TextStyle>();
  const visit = (list: Iterable<CSSRule>) => {
    for (const rule of list) {
      if ('cssRules' in rule && rule.cssRules) visit(rule.cssRules as CSSRuleList);
      const style = (rule as CSSStyleRule).style;
      if (!style) continue;
      const selector = (rule as CSSStyleRule).selectorText ?? '';
      const sizeText = style.fontSize;
      const size = sizeText ? pixelSize(sizeText, rootSize) : base;
      const weight = weightOf(style.fontWeight);
      const family = style.fontFamily;
      if (size == null || (!sizeText && weight == null && !family)) continue;
      const found: TextStyle = { size, weight: weight ?? (BOLD.test(selector) ? 700 : 400), mono: /mono/i.test(family) };
      const key = `${found.size}/${found.weight}/${found.mono}`;
      if (!seen.has(key)) seen.set(key, found);
    }
  };
  visit(rules);
  return [...seen.values()];
}

/** Every rule of the page's style sheets (a sheet that can't be read is skipped). */
function pageRules(): CSSRule[] {
  const out: CSSRule[] = [];
  for (const sheet of Array.from(document.styleSheets)) {
    try {
      out.push(...Array.from(sheet.cssRules));
    } catch {
      // Another origin's sheet.
    }
  }
  return out;
}

// Letters, digits and the punctuation the views show most.
const SAMPLE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 !·…%:-';

/** Lays out the sample in each of the page's text styles, one per task and only while `quiet`
 * says so (a step costs up to 15 ms); resolves when done. */
export function warmTextStyles(quiet: () => boolean = () => true, root: HTMLElement = document.documentElement): Promise<void> {
  const rootSize = parseFloat(getComputedStyle(root).fontSize) || 16;
  const base = parseFloat(getComputedStyle(document.body).fontSize) || rootSize;
  const pending = textStyles(pageRules(), base, rootSize);
  const host = document.createElement('div');
  host.dataset.textStyles = '';
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none;white-space:nowrap';
  document.body.append(host);
  return new Promise((resolve) => {
    const step = () => {
      if (!quiet()) {
        setTimeout(step, 100);
        return;
      }
      const style = pending.shift();
      if (!style) {
        resolve();
        return;
      }
      const line = document.createElement('span');
      line.textContent = SAMPLE;
      line.style.font = `${style.weight} ${style.size}px var(${style.mono ? '--font-mono' : '--font-sans'})`;
      host.append(line);
      void line.offsetWidth;
      setTimeout(step, 0);
    };
    setTimeout(step, 0);
  });
}
