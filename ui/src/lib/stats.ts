// The Stats view's rules: which metrics it charts, how a chart scales and breaks its line, the
// packet bars of the last hour, and the texts its menus copy.
import type { MenuList } from './menu.svelte';

export type Json = Record<string, any>;

export interface TelemetryPoint {
  time: number;
  data: Json;
}
export interface ChartPoint {
  t: number;
  v: number;
}

export const RANGES = [
  { id: '6h', label: '6 hours', ms: 21_600_000 },
  { id: '24h', label: '24 hours', ms: 86_400_000 },
  { id: '7d', label: '7 days', ms: 604_800_000 },
  { id: '30d', label: '30 days', ms: 2_592_000_000 },
] as const;
export type RangeId = (typeof RANGES)[number]['id'];

export function rangeOf(id: string) {
  return RANGES.find((r) => r.id === id) ?? RANGES[1];
}

export interface Metric {
  key: string;
  group: string;
  field: string;
  title: string;
  unit: string;
  digits: number;
  min?: number;
  max?: number;
  convert?: (v: number) => number;
}

const usesFahrenheit = (lang: string) => lang === 'en-US';

/** The charted metrics in their order; the temperature follows the page's language. */
export function metrics(lang: string): Metric[] {
  const f = usesFahrenheit(lang);
  return [
    { key: 'battery', group: 'deviceMetrics', field: 'batteryLevel', title: 'Battery', unit: '%', digits: 0, min: 0, max: 100 },
    { key: 'voltage', group: 'deviceMetrics', field: 'voltage', title: 'Voltage', unit: ' V', digits: 2 },
    {
      key: 'chutil',
      group: 'deviceMetrics',
      field: 'channelUtilization',
      title: "Channel use (everyone's traffic)",
      unit: '%',
      digits: 1,
      min: 0,
    },
    {
      key: 'airtx',
      group: 'deviceMetrics',
      field: 'airUtilTx',
      title: 'Airtime (this radio transmitting)',
      unit: '%',
      digits: 1,
      min: 0,
    },
    { key: 'online', group: 'localStats', field: 'numOnlineNodes', title: 'Radios heard in the last 2 hours', unit: '', digits: 0, min: 0 },
    {
      key: 'temp',
      group: 'environmentMetrics',
      field: 'temperature',
      title: 'Temperature',
      unit: f ? ' °F' : ' °C',
      digits: 1,
      convert: f ? (c) => (c * 9) / 5 + 32 : undefined,
    },
    { key: 'hum', group: 'environmentMetrics', field: 'relativeHumidity', title: 'Humidity', unit: '%', digits: 0, min: 0, max: 100 },
    { key: 'press', group: 'environmentMetrics', field: 'barometricPressure', title: 'Air pressure', unit: ' hPa', digits: 0 },
  ];
}

/** The metric's values over the points: numbers only, no external-power battery, no 0 V. */
export function metricPoints(points: TelemetryPoint[], m: Metric): ChartPoint[] {
  const out: ChartPoint[] = [];
  for (const p of points) {
    const v = p.data?.[m.group]?.[m.field];
    if (typeof v !== 'number' || !Number.isFinite(v)) continue;
    if (m.key === 'battery' && v > 100) continue;
    if (m.key === 'voltage' && v === 0) continue;
    out.push({ t: p.time, v: m.convert ? m.convert(v) : v });
  }
  return out;
}

export function ageText(now: number, latest: number): string {
  const m = Math.round((now - latest) / 60_000);
  if (m < 1) return 'just now';
  if (m < 60) return `${m} min ago`;
  if (m < 1440) return `${Math.round(m / 60)} h ago`;
  return `${Math.round(m / 1440)} d ago`;
}

const PORT_NAMES: Record<string, string> = {
  TEXT_MESSAGE_APP: 'Messages',
  POSITION_APP: 'Positions',
  NODEINFO_APP: 'Node info',
  TELEMETRY_APP: 'Telemetry',
  ROUTING_APP: 'Acknowledgements',
  TRACEROUTE_APP: 'Traceroutes',
  NEIGHBORINFO_APP: 'Neighbour info',
  RANGE_TEST_APP: 'Range test',
  ADMIN_APP: 'Admin',
  STORE_FORWARD_APP: 'Store & forward',
  WAYPOINT_APP: 'Waypoints',
};

export function portTypeName(port: string): string {
  return PORT_NAMES[port] ?? port.replace(/_APP$/, '').toLowerCase().replace(/_/g, ' ');
}

/** The "By type" lines, most packets first. */
export function byTypeLines(byPort: Record<string, number> | null | undefined): { name: string; count: number }[] {
  return Object.entries(byPort ?? {})
    .map(([port, count]) => ({ name: portTypeName(port), count }))
    .sort((a, b) => b.count - a.count);
}

// ---- TelemetryChart

export const CHART_HEIGHT = 140;
const LEFT = 40;
const RIGHT = 10;
const TOP = 8;
const BOTTOM = 20;

export interface Scale {
  lo: number;
  hi: number;
}

export function chartScale(values: number[], min?: number, max?: number): Scale {
  let lo = min ?? Math.min(...values);
  let hi = max ?? Math.max(...values);
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  if (min === undefined || max === undefined) {
    const margin = (hi - lo) * 0.1;
    if (min === undefined) lo -= margin;
    if (max === undefined) hi += margin;
  }
  return { lo, hi };
}

export interface Geometry {
  x: (t: number) => number;
  y: (v: number) => number;
}

export function chartGeometry(width: number, from: number, to: number, scale: Scale): Geometry {
  const span = Math.max(to - from, 1);
  return {
    x: (t) => LEFT + ((t - from) / span) * (width - LEFT - RIGHT),
    y: (v) => TOP + ((scale.hi - v) / (scale.hi - scale.lo)) * (CHART_HEIGHT - TOP - BOTTOM),
  };
}

export const chartMargins = { left: LEFT, right: RIGHT, top: TOP, bottom: BOTTOM };

/** The points split where the gap to the previous one is over four times the usual gap. */
export function lineSegments(points: ChartPoint[]): ChartPoint[][] {
  if (points.length < 2) return points.length ? [points] : [];
  const gaps = points.slice(1).map((p, i) => p.t - points[i].t);
  const sorted = [...gaps].sort((a, b) => a - b);
  const usual = sorted[Math.floor(sorted.length / 2)] || 1;
  const out: ChartPoint[][] = [];
  points.forEach((p, i) => {
    if (i === 0 || p.t - points[i - 1].t > 4 * usual) out.push([p]);
    else out[out.length - 1].push(p);
  });
  return out;
}

const oneDecimal = (n: number) => n.toFixed(1);

/** An SVG path of one segment, coordinates with one decimal. */
export function segmentPath(segment: ChartPoint[], g: Geometry): string {
  return segment.map((p, i) => `${i ? 'L' : 'M'}${oneDecimal(g.x(p.t))},${oneDecimal(g.y(p.v))}`).join(' ');
}

export function gridLabel(value: number, digits: number): string {
  return value >= 100 || digits === 0 ? value.toFixed(0) : value.toFixed(1);
}

/**
 * The grid's labels: as `gridLabel` gives them, with more decimals (up to one past the metric's
 * own) while two lines would read the same, so that a narrow scale is seen to be narrow.
 */
export function gridLabels(values: number[], digits: number): string[] {
  let labels = values.map((v) => gridLabel(v, digits));
  const most = Math.max(digits, 1) + 1;
  for (let d = 1; new Set(labels).size < labels.length && d <= most; d++) {
    labels = values.map((v) => v.toFixed(d));
  }
  return labels;
}

const two = { hour: '2-digit', minute: '2-digit' } as const;

export function timeLabel(t: number, span: number): string {
  const d = new Date(t);
  if (span > 172_800_000) return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  if (span > 43_200_000) return d.toLocaleString(undefined, { weekday: 'short', ...two });
  return d.toLocaleTimeString(undefined, two);
}

/** The point nearest to the pointer's horizontal position. */
export function nearestPoint(points: ChartPoint[], g: Geometry, x: number): ChartPoint | null {
  let best: ChartPoint | null = null;
  for (const p of points) if (!best || Math.abs(g.x(p.t) - x) < Math.abs(g.x(best.t) - x)) best = p;
  return best;
}

export function tooltipLeft(x: number, width: number): number {
  return Math.min(Math.max(x - 60, 0), width - 130);
}

// ---- the packet bars

export interface Bar {
  minute: number;
  count: number;
  x: number;
  height: number;
  path: string;
}

export const BAR_BASE = 100;
const BAR_TOP = 90;

/** The 60 minute slots of the last hour, left to right; minutes without packets get no bar. */
export function minuteCounts(perMinute: [number, number][], now: number): ChartPoint[] {
  const last = Math.floor(now / 60_000) * 60_000;
  const counts = new Map(perMinute.map(([m, c]) => [m, c]));
  return Array.from({ length: 60 }, (_, i) => {
    const t = last - (59 - i) * 60_000;
    return { t, v: counts.get(t) ?? 0 };
  });
}

export function minuteBars(perMinute: [number, number][], now: number, width: number): Bar[] {
  const minutes = minuteCounts(perMinute, now);
  const top = Math.max(1, ...minutes.map((m) => m.v));
  const slot = width / 60;
  const flat = Math.max(1, slot - 6);
  const bars: Bar[] = [];
  minutes.forEach((m, i) => {
    if (m.v === 0) return;
    const height = (m.v / top) * BAR_TOP;
    const x = i * slot + 1;
    const r = Math.min(2, height);
    const topY = BAR_BASE - height;
    // A flat top with a 2 px curved corner each side.
    const path =
      `M${oneDecimal(x)},${BAR_BASE} L${oneDecimal(x)},${oneDecimal(topY + r)} ` +
      `Q${oneDecimal(x)},${oneDecimal(topY)} ${oneDecimal(x + r)},${oneDecimal(topY)} ` +
      `L${oneDecimal(x + r + flat)},${oneDecimal(topY)} ` +
      `Q${oneDecimal(x + 2 * r + flat)},${oneDecimal(topY)} ${oneDecimal(x + 2 * r + flat)},${oneDecimal(topY + r)} ` +
      `L${oneDecimal(x + 2 * r + flat)},${BAR_BASE} Z`;
    bars.push({ minute: m.t, count: m.v, x, height, path });
  });
  return bars;
}

// ---- copying and saving

export function latestValueText(points: ChartPoint[], unit: string): string {
  const v = points[points.length - 1].v;
  return unit ? `${v} ${unit}` : `${v}`;
}

export function csvText(title: string, unit: string, points: ChartPoint[]): string {
  const head = `time,${title}${unit ? ` (${unit})` : ''}`;
  return [head, ...points.map((p) => `${new Date(p.t).toISOString()},${p.v}`)].join('\n');
}

export function csvFileName(title: string): string {
  const kept = title.replace(/[^A-Za-z0-9_\- ]/g, '').trim();
  return `${kept || 'chart'}.csv`;
}

export interface ChartMenuHooks {
  copy: (text: string) => void;
  save: (defaultName: string, text: string) => void;
  /** Present when the chosen node is not this radio. */
  askFresh?: { disabled: boolean; run: () => void };
}

/** The context menu of a chart of title T, unit U and points P. */
export function chartMenu(title: string, unit: string, points: ChartPoint[], hooks: ChartMenuHooks): MenuList {
  const any = points.length > 0;
  const latest = any ? latestValueText(points, unit) : '';
  return [
    any && { label: 'Copy the latest value', hint: latest, run: () => hooks.copy(latest) },
    any && { label: 'Copy all values (CSV)', run: () => hooks.copy(csvText(title, unit, points)) },
    any && { label: 'Save as CSV…', run: () => hooks.save(csvFileName(title), csvText(title, unit, points)) },
    hooks.askFresh && '-',
    hooks.askFresh && { label: 'Ask for fresh battery and signal', disabled: hooks.askFresh.disabled, run: hooks.askFresh.run },
  ];
}

// ---- the summary cards

export interface SummaryCard {
  title: string;
  value: string;
  detail: string;
}

function newest(points: TelemetryPoint[], group: string): Json | null {
  for (let i = points.length - 1; i >= 0; i--) if (points[i].data?.[group]) return points[i].data[group];
  return null;
}

export function summaryCards(points: TelemetryPoint[]): SummaryCard[] {
  const dm = newest(points, 'deviceMetrics');
  const ls = newest(points, 'localStats');
  const cards: SummaryCard[] = [];
  const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  if (dm && num(dm.batteryLevel)) {
    cards.push({
      title: 'Battery',
      value: dm.batteryLevel > 100 ? 'Plugged in' : `${dm.batteryLevel}%`,
      detail: num(dm.voltage) && dm.voltage !== 0 ? `${dm.voltage.toFixed(2)} V` : '',
    });
  }
  if (dm && num(dm.channelUtilization)) {
    cards.push({
      title: 'Channel use',
      value: `${dm.channelUtilization.toFixed(1)}%`,
      detail: dm.channelUtilization > 25 ? 'Busy: messages may be delayed' : 'Room to spare',
    });
  }
  if (dm && num(dm.airUtilTx)) {
    cards.push({ title: 'Airtime (sending)', value: `${dm.airUtilTx.toFixed(1)}%`, detail: 'of the last hour' });
  }
  if (ls) {
    const n = (v: unknown) => (num(v) ? v : 0);
    cards.push({
      title: 'Packets since the radio started',
      value: `${n(ls.numPacketsRx)} in · ${n(ls.numPacketsTx)} out`,
      detail: `${n(ls.numPacketsRxBad)} garbled · ${n(ls.numTxRelay)} relayed`,
    });
  }
  return cards;
}

export interface TelemetryNode {
  num: number;
  count: number;
  latest: number;
}

/** The node selector's options: this radio first when it has no reports, then every reporting node. */
export function nodeOptions(
  own: number | null,
  nodes: TelemetryNode[],
  now: number,
  name: (num: number) => string,
): { num: number; label: string }[] {
  const out: { num: number; label: string }[] = [];
  if (own != null && !nodes.some((n) => n.num === own)) out.push({ num: own, label: `${name(own)} (this radio)` });
  for (const n of nodes) {
    out.push({
      num: n.num,
      label: `${name(n.num)}${n.num === own ? ' (this radio)' : ''} · ${n.count} reports, last ${ageText(now, n.latest)}`,
    });
  }
  return out;
}
