// Colour arithmetic for the accent tokens and identity colours. Works on plain
// hex colours (# and six hex digits); anything else is left to CSS.

export type Rgb = [number, number, number];

export function isHex(c: string | null | undefined): c is string {
  return typeof c === 'string' && /^#[0-9a-fA-F]{6}$/.test(c);
}

export function parseHex(c: string): Rgb {
  const n = parseInt(c.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

export function toHex([r, g, b]: Rgb): string {
  return '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
}

export function luminance(c: string): number {
  const [r, g, b] = parseHex(c).map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** A mixed with B, A taking share `s` of each channel. */
export function mix(a: string, b: string, s: number): string {
  const pa = parseHex(a);
  const pb = parseHex(b);
  return toHex([0, 1, 2].map((i) => Math.round(pa[i] * s + pb[i] * (1 - s))) as Rgb);
}

export function readableText(c: string): string {
  return luminance(c) > 0.19 ? '#1a0d05' : '#ffffff';
}

/**
 * A soft accent background on the panel: as much accent as possible (16% at
 * most, 5% at least) while the accent and the faint, warn and ok texts stay
 * readable on it.
 */
export function accentSoft(
  accent: string,
  tokens: { panel: string; faint: string; warn: string; ok: string },
): string {
  if (!isHex(accent) || !isHex(tokens.panel)) {
    return `color-mix(in oklab, ${accent} 16%, var(--panel))`;
  }
  const texts = [accent, tokens.faint, tokens.warn, tokens.ok].filter(isHex);
  // Shares in hundredths, so that repeated steps of 0.01 do not drift.
  let share = 16;
  let soft = mix(accent, tokens.panel, share / 100);
  while (share > 5 && texts.some((t) => contrast(t, soft) < 4.5)) {
    share -= 1;
    soft = mix(accent, tokens.panel, share / 100);
  }
  return soft;
}

/** Accent-coloured text that reads at 4.5:1 on every background given. */
export function accentInk(accent: string, backgrounds: string[]): string {
  const bgs = backgrounds.filter(isHex);
  if (!isHex(accent) || bgs.length === 0) return accent;
  const toward = contrast('#000000', bgs[0]) > contrast('#ffffff', bgs[0]) ? '#000000' : '#ffffff';
  let ink = accent;
  // t = step × 0.04, up to 1.
  for (let step = 1; step <= 25 && bgs.some((b) => contrast(ink, b) < 4.5); step++) {
    ink = mix(toward, accent, (step * 4) / 100);
  }
  return ink;
}
