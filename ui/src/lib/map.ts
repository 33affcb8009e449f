// The Map view's rules without a component: the style document, areas, sizes, the view's
// framing, the coverage estimate, and the checks that keep mesh values from breaking markers.
import { layers, namedFlavor, type Flavor } from '@protomaps/basemaps';
import type { FeatureCollection } from 'geojson';
import type { StyleSpecification } from 'maplibre-gl';

export type Bounds = { west: number; south: number; east: number; north: number };
export type LatLon = { lat: number; lon: number };

export interface MapInfo {
  file: string;
  name: string;
  bounds?: Bounds | null;
  minZoom?: number;
  maxZoom: number;
  bytes: number;
  format: string;
  attribution?: string;
}

export interface MapProgress {
  phase: 'planning' | 'downloading';
  done: number;
  total: number;
}

export interface MapEstimate {
  tiles: number;
  bytes: number;
}

export interface Waypoint {
  id?: number;
  latitudeI?: number;
  longitudeI?: number;
  name?: string;
  description?: string;
  icon?: number;
  expire?: number;
  lockedTo?: number;
}

export interface StoredWaypoint {
  id: number;
  fromNode: number;
  channel: number;
  updated: number;
  waypoint: Waypoint;
  deleted?: boolean;
}

export type Flavour = 'light' | 'dark' | 'white' | 'grayscale' | 'black' | 'pocket';

export function tileTemplate(layer: 'v' | 'r'): string {
  return `tiles://localhost/${layer}/{z}/{x}/{y}`;
}

/** The basemap flavour and the canvas filter of a theme. */
export function mapLook(theme: string, phosphorHex: string): { flavour: Flavour; filter: string } {
  switch (theme) {
    case 'dark':
      return { flavour: 'dark', filter: 'none' };
    case 'night':
      return { flavour: 'black', filter: 'grayscale(1) sepia(1) saturate(6) hue-rotate(-40deg) brightness(0.75)' };
    case 'terminal': {
      const colour = phosphorHex.toLowerCase();
      const [s, h] = colour === '#e3c48f' ? [1.5, '0deg'] : colour === '#33ff66' ? [5, '60deg'] : [5, '-10deg'];
      return { flavour: 'black', filter: `grayscale(1) sepia(1) saturate(${s}) hue-rotate(${h})` };
    }
    case 'contrast':
      return { flavour: 'white', filter: 'contrast(1.25)' };
    case 'ds':
      return { flavour: 'white', filter: 'none' };
    case 'pocket':
      return { flavour: 'pocket', filter: 'none' };
    default:
      return { flavour: 'light', filter: 'none' };
  }
}

export function colourTable(flavour: Flavour): Flavor {
  if (flavour !== 'pocket') return namedFlavor(flavour);
  return {
    ...namedFlavor('light'),
    background: '#a8e090',
    earth: '#b8e8a0',
    park_a: '#90d878',
    park_b: '#90d878',
    wood_a: '#78c060',
    wood_b: '#78c060',
    scrub_a: '#98d880',
    scrub_b: '#98d880',
    water: '#78a8e0',
    buildings: '#e8d8b0',
    sand: '#f0e0a0',
    beach: '#f0e0a0',
  };
}

export function hasVector(maps: MapInfo[]): boolean {
  return maps.some((m) => m.format === 'pbf');
}

export function hasRaster(maps: MapInfo[]): boolean {
  return maps.some((m) => m.format !== 'pbf');
}

/** What decides a rebuild: the same key gives the same style. */
export function styleKey(flavour: Flavour, vector: boolean, raster: boolean): string {
  return [flavour, vector, raster].join('|');
}

const ATTRIBUTION =
  '<a href="https://protomaps.com">Protomaps</a> © <a href="https://openstreetmap.org/copyright">OpenStreetMap</a>';

export function buildStyle(flavour: Flavour, vector: boolean, raster: boolean, origin: string): StyleSpecification {
  const colours = colourTable(flavour);
  const style: StyleSpecification = {
    version: 8,
    glyphs: `${origin}/map/glyphs/{fontstack}/{range}.pbf`,
    sprite: `${origin}/map/sprites/${flavour === 'pocket' ? 'light' : flavour}`,
    sources: {},
    layers: [{ id: 'background', type: 'background', paint: { 'background-color': colours.background } }],
  };
  if (raster) {
    style.sources.raster = { type: 'raster', tiles: [tileTemplate('r')], tileSize: 256, maxzoom: 19 };
    style.layers.push({ id: 'raster', type: 'raster', source: 'raster' });
  }
  if (vector) {
    style.sources.protomaps = { type: 'vector', tiles: [tileTemplate('v')], maxzoom: 15, attribution: ATTRIBUTION };
    style.layers.push(...layers('protomaps', colours, { lang: 'en' }).filter((l) => l.id !== 'background'));
  }
  return style;
}

const KM_PER_DEGREE = 111.32;

export function areaAround(lat: number, lon: number, km: number): Bounds {
  const halfHeight = km / KM_PER_DEGREE;
  const halfWidth = km / (KM_PER_DEGREE * Math.max(0.01, Math.cos((lat * Math.PI) / 180)));
  return { west: lon - halfWidth, south: lat - halfHeight, east: lon + halfWidth, north: lat + halfHeight };
}

export type AreaChoice = 'mesh' | 'me' | 'screen';

export function downloadArea(
  choice: AreaChoice,
  km: number,
  screen: Bounds | null,
  me: LatLon | null,
  nodes: LatLon[],
): Bounds | null {
  if (choice === 'screen') return screen;
  if (choice === 'me') return me ? areaAround(me.lat, me.lon, km) : null;
  if (nodes.length === 0) return null;
  const lat = nodes.reduce((s, n) => s + n.lat, 0) / nodes.length;
  const lon = nodes.reduce((s, n) => s + n.lon, 0) / nodes.length;
  return areaAround(lat, lon, km);
}

export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

export type Framing =
  | { kind: 'none' }
  | { kind: 'jump'; center: LatLon; zoom: number }
  | { kind: 'fit'; bounds: Bounds; padding: number; maxZoom?: number };

/** How "Show everything" frames the points, or the first map with bounds when there are none. */
export function framing(points: LatLon[], maps: MapInfo[]): Framing {
  if (points.length === 0) {
    const withBounds = maps.find((m) => m.bounds);
    return withBounds?.bounds ? { kind: 'fit', bounds: withBounds.bounds, padding: 20 } : { kind: 'none' };
  }
  if (points.length === 1) return { kind: 'jump', center: points[0], zoom: 14 };
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  return {
    kind: 'fit',
    bounds: { west: Math.min(...lons), south: Math.min(...lats), east: Math.max(...lons), north: Math.max(...lats) },
    padding: 60,
    maxZoom: 15,
  };
}

export function validLatLon(lat: unknown, lon: unknown): boolean {
  return (
    typeof lat === 'number' &&
    typeof lon === 'number' &&
    Number.isFinite(lat) &&
    Number.isFinite(lon) &&
    Math.abs(lat) <= 90 &&
    Math.abs(lon) <= 180
  );
}

/** A position in 1e-7 degrees as degrees; none when absent, (0, 0) or off the globe. */
export function positionOf(latI: unknown, lonI: unknown): LatLon | null {
  if (typeof latI !== 'number' || typeof lonI !== 'number') return null;
  if (latI === 0 && lonI === 0) return null;
  const lat = latI * 1e-7;
  const lon = lonI * 1e-7;
  return validLatLon(lat, lon) ? { lat, lon } : null;
}

/** A waypoint's place; none without both coordinates or when they are off the globe. */
export function waypointPosition(w: Waypoint | null | undefined): LatLon | null {
  if (typeof w?.latitudeI !== 'number' || typeof w?.longitudeI !== 'number') return null;
  const lat = w.latitudeI * 1e-7;
  const lon = w.longitudeI * 1e-7;
  return validLatLon(lat, lon) ? { lat, lon } : null;
}

export type NodePosition = { num: number; lat: number; lon: number; snr: number | null; hops: number | null };

export function nodePositions(nodes: Record<number, any>): NodePosition[] {
  const out: NodePosition[] = [];
  for (const node of Object.values(nodes)) {
    const at = positionOf(node?.position?.latitudeI, node?.position?.longitudeI);
    if (!at || typeof node.num !== 'number') continue;
    out.push({
      num: node.num,
      ...at,
      snr: typeof node.snr === 'number' ? node.snr : null,
      hops: typeof node.hopsAway === 'number' ? node.hopsAway : null,
    });
  }
  return out;
}

const PIN = '📍';

/** The waypoint's icon as text; anything that is not a Unicode scalar value shows the pin. */
export function iconText(icon: unknown): string {
  if (typeof icon !== 'number' || !Number.isInteger(icon) || icon <= 0 || icon > 0x10ffff) return PIN;
  if (icon >= 0xd800 && icon <= 0xdfff) return PIN;
  return String.fromCodePoint(icon);
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function nodePopup(name: string, hops: number | null, snr: number | null, lastHeard: number | null): string {
  let html = `<strong>${escapeHtml(name)}</strong><br>`;
  if (hops === 0) html += 'Heard directly';
  else if (hops != null) html += `${hops} hops away`;
  if (snr != null) html += ` · ${snr.toFixed(1)} dB`;
  if (lastHeard) html += `<br>Last heard ${new Date(lastHeard * 1000).toLocaleString()}`;
  return html;
}

export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export const NAME_BYTES = 30;
export const DESCRIPTION_BYTES = 100;

export function canShare(name: string, description: string, sending: boolean): boolean {
  const n = name.trim();
  return !sending && n.length > 0 && utf8Bytes(n) <= NAME_BYTES && utf8Bytes(description.trim()) <= DESCRIPTION_BYTES;
}

export const EXPIRY_CHOICES = [
  { secs: 0, label: 'Never' },
  { secs: 3600, label: 'In 1 hour' },
  { secs: 86400, label: 'In 1 day' },
  { secs: 604800, label: 'In 1 week' },
] as const;

/**
 * The expiry sent with the editor's fields. `choice` is null while the user has not picked one:
 * a changed waypoint then keeps the expiry it had, so a rename does not make it permanent.
 */
export function expiryOf(choice: number | null, existing: Waypoint | null, nowMs: number): number {
  if (choice == null) return existing?.expire ?? 0;
  return choice === 0 ? 0 : Math.floor(nowMs / 1000) + choice;
}

export function waypointEditable(w: Waypoint, own: number | null | undefined): boolean {
  return !w.lockedTo || (own != null && w.lockedTo === own);
}

export function ageText(updatedMs: number, nowMs: number): string {
  const minutes = Math.round((nowMs - updatedMs) / 60000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  if (minutes < 1440) return `${Math.round(minutes / 60)} h ago`;
  return new Date(updatedMs).toLocaleDateString();
}

export const coords = (lat: number, lon: number, digits: number) => `${lat.toFixed(digits)}, ${lon.toFixed(digits)}`;

// Coverage estimate.

export type Measurement = { lat: number; lon: number; snr: number };
export type CoverageCell = { ring: [number, number][]; snr: number; confidence: number };

const CELL_M = 200;
const REACH_M = 1200;
const MAX_CELLS = 400;
const EARTH_M = 6_371_000;
const RAD = Math.PI / 180;

type Grid = { south: number; west: number; a: number; o: number; rows: number; cols: number };

function grid(ms: Measurement[]): Grid | null {
  if (ms.length === 0) return null;
  const meanLat = ms.reduce((s, m) => s + m.lat, 0) / ms.length;
  const a = CELL_M / 111320;
  const o = CELL_M / (111320 * Math.cos(meanLat * RAD));
  const pad = REACH_M / CELL_M;
  let south = Infinity, north = -Infinity, west = Infinity, east = -Infinity;
  for (const m of ms) {
    south = Math.min(south, m.lat);
    north = Math.max(north, m.lat);
    west = Math.min(west, m.lon);
    east = Math.max(east, m.lon);
  }
  south -= pad * a;
  north += pad * a;
  west -= pad * o;
  east += pad * o;
  const rows = Math.min(MAX_CELLS, Math.ceil((north - south) / a));
  const cols = Math.min(MAX_CELLS, Math.ceil((east - west) / o));
  return { south, west, a, o, rows, cols };
}

function distanceM(lat1: number, lon1: number, lat2: number, lon2: number): number {
  const dLat = (lat2 - lat1) * RAD;
  const dLon = (lon2 - lon1) * RAD * Math.cos(((lat1 + lat2) / 2) * RAD);
  return EARTH_M * Math.sqrt(dLat * dLat + dLon * dLon);
}

function cellOf(g: Grid, r: number, c: number, sumW: number, sumWS: number, nearest: number): CoverageCell {
  const s = g.south + r * g.a;
  const w = g.west + c * g.o;
  const n = s + g.a;
  const e = w + g.o;
  return {
    ring: [
      [w, s],
      [e, s],
      [e, n],
      [w, n],
      [w, s],
    ],
    snr: sumWS / sumW,
    confidence: Math.max(0.15, 1 - nearest / REACH_M),
  };
}

/** Every cell against every measurement: the plain form, kept to check the fast one. */
export function coverageCellsDirect(ms: Measurement[]): CoverageCell[] {
  const g = grid(ms);
  if (!g) return [];
  const out: CoverageCell[] = [];
  for (let r = 0; r < g.rows; r++) {
    for (let c = 0; c < g.cols; c++) {
      const lat = g.south + (r + 0.5) * g.a;
      const lon = g.west + (c + 0.5) * g.o;
      let sumW = 0, sumWS = 0, nearest = Infinity;
      for (const m of ms) {
        const d = distanceM(lat, lon, m.lat, m.lon);
        if (d > REACH_M) continue;
        const w = 1 / Math.max(d, 100) ** 2;
        sumW += w;
        sumWS += w * m.snr;
        nearest = Math.min(nearest, d);
      }
      if (sumW > 0) out.push(cellOf(g, r, c, sumW, sumWS, nearest));
    }
  }
  return out;
}

/**
 * The same cells, each measurement visiting only the cells it can reach. Measurements are
 * added in their own order, so every cell's sums come out bit for bit as in the plain form.
 */
export function coverageCells(ms: Measurement[]): CoverageCell[] {
  const g = grid(ms);
  if (!g) return [];
  const n = g.rows * g.cols;
  const sumW = new Float64Array(n);
  const sumWS = new Float64Array(n);
  const nearest = new Float64Array(n).fill(Infinity);
  const reachLat = REACH_M / (EARTH_M * RAD);
  for (const m of ms) {
    // Rows whose centres lie within reach in latitude, one cell of slack either side.
    const r0 = Math.max(0, Math.floor((m.lat - reachLat - g.south) / g.a) - 1);
    const r1 = Math.min(g.rows - 1, Math.ceil((m.lat + reachLat - g.south) / g.a) + 1);
    // The smallest cosine over those rows bounds how far in longitude the reach goes.
    const farLat = Math.min(89.9, Math.max(Math.abs(m.lat - reachLat), Math.abs(m.lat + reachLat)));
    const cosMin = Math.cos(((Math.abs(m.lat) + farLat) / 2 + reachLat) * RAD);
    const reachLon = cosMin > 1e-6 ? REACH_M / (EARTH_M * RAD * cosMin) : 360;
    const c0 = Math.max(0, Math.floor((m.lon - reachLon - g.west) / g.o) - 1);
    const c1 = Math.min(g.cols - 1, Math.ceil((m.lon + reachLon - g.west) / g.o) + 1);
    for (let r = r0; r <= r1; r++) {
      const lat = g.south + (r + 0.5) * g.a;
      for (let c = c0; c <= c1; c++) {
        const lon = g.west + (c + 0.5) * g.o;
        const d = distanceM(lat, lon, m.lat, m.lon);
        if (d > REACH_M) continue;
        const i = r * g.cols + c;
        const w = 1 / Math.max(d, 100) ** 2;
        sumW[i] += w;
        sumWS[i] += w * m.snr;
        if (d < nearest[i]) nearest[i] = d;
      }
    }
  }
  const out: CoverageCell[] = [];
  for (let r = 0; r < g.rows; r++) {
    for (let c = 0; c < g.cols; c++) {
      const i = r * g.cols + c;
      if (sumW[i] > 0) out.push(cellOf(g, r, c, sumW[i], sumWS[i], nearest[i]));
    }
  }
  return out;
}

export function coverageGeoJson(cells: CoverageCell[]): FeatureCollection {
  return {
    type: 'FeatureCollection',
    features: cells.map((cell) => ({
      type: 'Feature',
      properties: { snr: cell.snr, confidence: cell.confidence },
      geometry: { type: 'Polygon', coordinates: [cell.ring] },
    })),
  };
}

export function surveyBand(snr: number | null | undefined): 'none' | 'good' | 'fair' | 'weak' {
  if (snr == null) return 'none';
  if (snr >= 0) return 'good';
  if (snr >= -10) return 'fair';
  return 'weak';
}

export function surveyGeoJson(
  samples: { lat: number | null; lon: number | null; snr: number | null }[],
): FeatureCollection {
  return {
    type: 'FeatureCollection',
    features: samples
      .filter((s) => validLatLon(s.lat, s.lon))
      .map((s) => ({
        type: 'Feature',
        properties: { band: surveyBand(s.snr) },
        geometry: { type: 'Point', coordinates: [s.lon as number, s.lat as number] },
      })),
  };
}
