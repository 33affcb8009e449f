// Figures and geometry of the Survey view: bands, projection, scale bar, axes and texts.
import { distanceText } from './location';

export type SurveyKind = 'wardrive' | 'rangeTest';

export interface SurveySummary {
  id: number;
  kind: SurveyKind;
  name: string;
  started: number;
  ended: number | null;
  samples: number;
  withPosition: number;
}

export interface SurveySample {
  time: number | null;
  fromNode: number | null;
  snr: number | null;
  rssi: number | null;
  hops: number | null;
  port: number | string | null;
  seq: number | null;
  lat: number | null;
  lon: number | null;
  alt: number | null;
  accuracy: number | null;
  source: string | null;
  distance: number | null;
}

export interface SurveyStatus {
  active: SurveySummary | null;
  pingSecs: number | null;
  pingsSent: number;
}

export const KIND_LABELS: Record<SurveyKind, string> = { wardrive: 'Wardriving', rangeTest: 'Range test' };

export const PING_CHOICES: { secs: number; label: string }[] = [
  { secs: 15, label: '15 seconds' },
  { secs: 30, label: '30 seconds' },
  { secs: 60, label: '1 minute' },
  { secs: 120, label: '2 minutes' },
  { secs: 300, label: '5 minutes' },
];

export const SNR_BANDS: { label: string; from: number }[] = [
  { label: 'Below −7 dB', from: -Infinity },
  { label: '−7 to 0 dB', from: -7 },
  { label: '0 to 5 dB', from: 0 },
  { label: '5 dB and up', from: 5 },
];

/** The highest band whose lower limit is at most the snr; −1 without one. */
export function snrBand(snr: number | null | undefined): number {
  if (snr == null) return -1;
  for (let i = SNR_BANDS.length - 1; i >= 0; i--) if (snr >= SNR_BANDS[i].from) return i;
  return 0;
}

const dB = (v: number) => `${v.toFixed(1)} dB`;

export interface Figure {
  label: string;
  value: string;
  detail: string;
}

/** The four figures over a survey's samples; the count comes from the summary. */
export function surveyFigures(count: number, samples: SurveySample[]): Figure[] {
  const direct = samples.filter((s) => s.hops === 0).length;
  const senders = new Set(samples.map((s) => s.fromNode).filter((n) => n != null)).size;
  const snrs = samples.map((s) => s.snr).filter((v): v is number => v != null);
  const best = snrs.length ? Math.max(...snrs) : null;
  const worst = snrs.length ? Math.min(...snrs) : null;
  let far: SurveySample | null = null;
  for (const s of samples) if (s.distance != null && (far == null || s.distance > far.distance!)) far = s;
  let farthest: Figure;
  if (!far) farthest = { label: 'Farthest', value: '–', detail: 'Needs both positions' };
  else if (far.accuracy != null && far.accuracy > far.distance!)
    farthest = { label: 'Farthest', value: 'Too rough', detail: `Positions are only good to ±${distanceText(far.accuracy)}` };
  else farthest = { label: 'Farthest', value: distanceText(far.distance!), detail: 'from the sender' };
  return [
    { label: 'Packets heard', value: String(count), detail: `${direct} directly` },
    { label: 'Radios heard', value: String(senders), detail: '' },
    { label: 'Signal (SNR)', value: best == null ? '–' : dB(best), detail: worst == null ? '' : `best · worst ${dB(worst)}` },
    farthest,
  ];
}

export interface Arrival {
  node: number;
  got: number;
  expected: number;
  text: string;
}

export function arrivalText(got: number, expected: number): string {
  return `${got} of ${expected} (${Math.round((got / expected) * 100)}%)`;
}

/** Per sender of numbered packets: how many arrived of the span of numbers seen. */
export function arrivals(samples: SurveySample[]): Arrival[] {
  const by = new Map<number, { got: number; lo: number; hi: number }>();
  for (const s of samples) {
    if (s.seq == null || s.fromNode == null) continue;
    const a = by.get(s.fromNode);
    if (!a) by.set(s.fromNode, { got: 1, lo: s.seq, hi: s.seq });
    else {
      a.got++;
      a.lo = Math.min(a.lo, s.seq);
      a.hi = Math.max(a.hi, s.seq);
    }
  }
  return [...by].map(([node, a]) => {
    const expected = a.hi - a.lo + 1;
    return { node, got: a.got, expected, text: arrivalText(a.got, expected) };
  });
}

/** The save dialog's name: the survey's name without unsafe characters, and the format. */
export function exportName(name: string, format: string): string {
  const base = name.replace(/[^\p{L}\p{N}_\- ]+/gu, '').trim();
  return `${base || 'survey'}.${format}`;
}

// ---- the route plot

export const PLOT_HEIGHT = 340;
const M_PER_DEG = 111320;

export interface PlotPoint {
  x: number;
  y: number;
  sample: SurveySample;
}

/** Samples with a position, projected flat around their middle and fitted to the plot. */
export function projectRoute(samples: SurveySample[], width: number): { points: PlotPoint[]; scale: number } {
  const withPos = samples.filter((s) => s.lat != null && s.lon != null);
  if (!withPos.length) return { points: [], scale: 1 };
  const lats = withPos.map((s) => s.lat!);
  const k = Math.cos(((Math.min(...lats) + Math.max(...lats)) / 2) * (Math.PI / 180));
  const xs = withPos.map((s) => s.lon! * k * M_PER_DEG);
  const ys = withPos.map((s) => s.lat! * M_PER_DEG);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const scale = Math.min((width - 48) / Math.max(x1 - x0, 50), 292 / Math.max(y1 - y0, 50));
  const mx = (x0 + x1) / 2;
  const my = (y0 + y1) / 2;
  return {
    scale,
    points: withPos.map((s, i) => ({ x: width / 2 + (xs[i] - mx) * scale, y: 170 - (ys[i] - my) * scale, sample: s })),
  };
}

const BAR_STEPS = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000];

/** The scale bar: a round length near a fifth of the width, its pixels and its label. */
export function scaleBar(width: number, scale: number): { metres: number; px: number; label: string } {
  const want = width / 5 / scale;
  const metres = BAR_STEPS.find((m) => m >= want) ?? 100000;
  const label = metres >= 10000 ? `${Math.round(metres / 1000)} km` : metres >= 1000 ? `${(metres / 1000).toFixed(1)} km` : `${metres} m`;
  return { metres, px: metres * scale, label };
}

/** The point nearest to (x, y) within `limit` pixels, or null. */
export function nearestPoint<T extends { x: number; y: number }>(points: T[], x: number, y: number, limit: number): T | null {
  let best: T | null = null;
  let bestD = limit;
  for (const p of points) {
    const d = Math.hypot(p.x - x, p.y - y);
    if (d <= bestD) {
      best = p;
      bestD = d;
    }
  }
  return best;
}

// ---- the SNR chart

export const CHART_HEIGHT = 180;
export const CHART_MARGIN = { left: 36, right: 12, top: 10, bottom: 22 };

export function snrAxis(snrs: number[]): { lo: number; hi: number; step: number; lines: number[] } {
  const lo = Math.floor(Math.min(-10, ...snrs) / 5) * 5;
  const hi = Math.ceil(Math.max(10, ...snrs) / 5) * 5;
  const step = hi - lo > 30 ? 10 : 5;
  const lines: number[] = [];
  for (let v = lo; v <= hi; v += step) lines.push(v);
  return { lo, hi, step, lines };
}

export interface ChartPoint {
  x: number;
  y: number;
  sample: SurveySample;
}

/** Samples with an snr placed on the chart, with the axis and the time span used. */
export function chartPoints(samples: SurveySample[], width: number) {
  const withSnr = samples.filter((s) => s.snr != null && s.time != null);
  const axis = snrAxis(withSnr.map((s) => s.snr!));
  const inner = CHART_HEIGHT - CHART_MARGIN.top - CHART_MARGIN.bottom;
  const y = (v: number) => CHART_MARGIN.top + ((axis.hi - v) / (axis.hi - axis.lo)) * inner;
  if (!withSnr.length) return { points: [] as ChartPoint[], axis, t0: 0, t1: 0, y };
  const t0 = withSnr[0].time!;
  const t1 = Math.max(withSnr[withSnr.length - 1].time!, t0 + 60_000);
  return {
    axis,
    t0,
    t1,
    y,
    points: withSnr.map((s) => ({
      x: CHART_MARGIN.left + ((s.time! - t0) / (t1 - t0)) * (width - CHART_MARGIN.left - CHART_MARGIN.right),
      y: y(s.snr!),
      sample: s,
    })),
  };
}

export function isSurveyStatus(v: unknown): v is SurveyStatus {
  return !!v && typeof v === 'object' && 'active' in (v as object);
}
