import { describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { validateStyleMin } from '@maplibre/maplibre-gl-style-spec';
import { namedFlavor } from '@protomaps/basemaps';
import {
  ageText,
  areaAround,
  buildStyle,
  canShare,
  coverageCells,
  coverageCellsDirect,
  downloadArea,
  escapeHtml,
  expiryOf,
  framing,
  iconText,
  mapLook,
  nodePopup,
  nodePositions,
  sizeText,
  styleKey,
  surveyGeoJson,
  utf8Bytes,
  waypointEditable,
  type Flavour,
  type MapInfo,
  type Measurement,
} from '../../src/lib/map';

const ORIGIN = 'zorvi://localhost';
const map = (over: Partial<MapInfo> = {}): MapInfo => ({ file: 'a.mbtiles', name: 'A', maxZoom: 14, bytes: 1, format: 'pbf', ...over });
const lookKey = (theme: string, phosphor = '#ffb000') => styleKey(mapLook(theme, phosphor).flavour, true, false);

describe('map look of each theme', () => {
  test.each([
    ['light', '#ffb000', 'light', 'none'],
    ['system', '#ffb000', 'light', 'none'],
    ['dark', '#ffb000', 'dark', 'none'],
    ['night', '#ffb000', 'black', 'grayscale(1) sepia(1) saturate(6) hue-rotate(-40deg) brightness(0.75)'],
    ['terminal', '#e3c48f', 'black', 'grayscale(1) sepia(1) saturate(1.5) hue-rotate(0deg)'],
    ['terminal', '#33ff66', 'black', 'grayscale(1) sepia(1) saturate(5) hue-rotate(60deg)'],
    ['terminal', '#ffb000', 'black', 'grayscale(1) sepia(1) saturate(5) hue-rotate(-10deg)'],
    ['contrast', '#ffb000', 'white', 'contrast(1.25)'],
    ['ds', '#ffb000', 'white', 'none'],
    ['pocket', '#ffb000', 'pocket', 'none'],
  ])('%s with phosphor %s: flavour %s, filter %s', (theme, phosphor, flavour, filter) => {
    expect(mapLook(theme, phosphor)).toEqual({ flavour, filter });
  });

  test('dark to night changes the key, ds to contrast keeps it', () => {
    expect(lookKey('dark')).not.toBe(lookKey('night'));
    expect(lookKey('ds')).toBe(lookKey('contrast'));
    expect(mapLook('ds', '').filter).not.toBe(mapLook('contrast', '').filter);
    expect(styleKey('light', true, false)).toBe('light|true|false');
  });
});

describe('style document', () => {
  const flavours: Flavour[] = ['light', 'dark', 'white', 'grayscale', 'black', 'pocket'];
  const cases = flavours.flatMap((f) =>
    [
      [false, false],
      [true, false],
      [false, true],
      [true, true],
    ].map(([v, r]) => [f, v, r] as const),
  );

  test.each(cases)('%s, vector %s, raster %s passes the style validator', (flavour, vector, raster) => {
    const style = buildStyle(flavour, vector, raster, ORIGIN);
    expect(validateStyleMin(style)).toEqual([]);
    const ids = style.layers.map((l) => l.id);
    expect(ids[0]).toBe('background');
    expect(ids.filter((id) => id === 'background')).toHaveLength(1);
    expect(ids.includes('raster')).toBe(raster);
    if (raster) expect(ids[1]).toBe('raster');
    expect(Object.keys(style.sources).sort()).toEqual([...(vector ? ['protomaps'] : []), ...(raster ? ['raster'] : [])]);
    expect(style.sprite).toBe(`${ORIGIN}/map/sprites/${flavour === 'pocket' ? 'light' : flavour}`);
    expect(style.glyphs).toBe(`${ORIGIN}/map/glyphs/{fontstack}/{range}.pbf`);
  });

  test('only raster maps give background and raster layers and no vector source', () => {
    const maps = [map({ format: 'png' }), map({ format: 'jpg' })];
    const style = buildStyle('light', maps.some((m) => m.format === 'pbf'), maps.some((m) => m.format !== 'pbf'), ORIGIN);
    expect(style.layers.map((l) => l.id)).toEqual(['background', 'raster']);
    expect(style.sources).toEqual({
      raster: { type: 'raster', tiles: ['tiles://localhost/r/{z}/{x}/{y}'], tileSize: 256, maxzoom: 19 },
    });
  });

  test('vector tiles come from the tiles scheme, coloured by the flavour; pocket has its own colours', () => {
    const style = buildStyle('dark', true, false, ORIGIN);
    expect(style.sources.protomaps).toMatchObject({ type: 'vector', tiles: ['tiles://localhost/v/{z}/{x}/{y}'], maxzoom: 15 });
    expect((style.layers[0] as any).paint['background-color']).toBe(namedFlavor('dark').background);
    const water = (id: string, s = style) => (s.layers.find((l) => l.id === id) as any)?.paint['fill-color'];
    expect(water('water')).toBe(namedFlavor('dark').water);
    const pocket = buildStyle('pocket', true, false, ORIGIN);
    expect((pocket.layers[0] as any).paint['background-color']).toBe('#a8e090');
    expect(water('water', pocket)).toBe('#78a8e0');
    expect(water('earth', pocket)).toBe('#b8e8a0');
  });
});

describe('areas', () => {
  test('the area around a point near a pole uses a cosine of at least 0.01', () => {
    const a = areaAround(89.9999, 10, 1.1132);
    expect(a.north - a.south).toBeCloseTo(0.02, 9);
    expect(a.east - a.west).toBeCloseTo(2, 6);
    const equator = areaAround(0, 0, 11.132);
    expect([equator.west, equator.south, equator.east, equator.north]).toEqual([-0.1, -0.1, 0.1, 0.1].map((x) => expect.closeTo(x, 9)));
  });

  test.each([
    ['screen', { west: 1, south: 2, east: 3, north: 4 }],
    ['me', areaAround(10, 20, 5)],
    ['mesh', areaAround(11, 21, 5)],
  ] as const)('%s chooses its own centre', (choice, expected) => {
    const nodes = [
      { lat: 10, lon: 20 },
      { lat: 12, lon: 22 },
    ];
    expect(downloadArea(choice, 5, { west: 1, south: 2, east: 3, north: 4 }, { lat: 10, lon: 20 }, nodes)).toEqual(expected);
  });

  test.each(['screen', 'me', 'mesh'] as const)('%s without a position gives no area', (choice) => {
    expect(downloadArea(choice, 5, null, null, [])).toBe(null);
  });
});

describe('size text', () => {
  test.each([
    [0, '1 KB'],
    [400, '1 KB'],
    [1500, '2 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1.0 MB'],
    [25_340_000, '25.3 MB'],
    [999_999_999, '1000.0 MB'],
    [1e9, '1.0 GB'],
    [3.26e9, '3.3 GB'],
  ])('%d bytes: %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe('show everything', () => {
  const bounds = { west: 1, south: 2, east: 3, north: 4 };
  test.each([
    ['no points, no map bounds', [], [map()], { kind: 'none' }],
    ['no points, a map with bounds', [], [map(), map({ bounds })], { kind: 'fit', bounds, padding: 20 }],
    ['one point', [{ lat: 5, lon: 6 }], [map({ bounds })], { kind: 'jump', center: { lat: 5, lon: 6 }, zoom: 14 }],
    [
      'several points',
      [
        { lat: 5, lon: 6 },
        { lat: -1, lon: 9 },
        { lat: 2, lon: -3 },
      ],
      [],
      { kind: 'fit', bounds: { west: -3, south: -1, east: 9, north: 5 }, padding: 60, maxZoom: 15 },
    ],
  ])('%s', (_, points, maps, expected) => expect(framing(points, maps)).toEqual(expected));
});

describe('values from the mesh', () => {
  test('nodes at (0, 0), without a position or off the globe have no position', () => {
    const nodes = {
      1: { num: 1, position: { latitudeI: 299_500_000, longitudeI: -900_700_000 }, snr: 6.25, hopsAway: 0 },
      2: { num: 2, position: { latitudeI: 0, longitudeI: 0 } },
      3: { num: 3 },
      4: { num: 4, position: { latitudeI: 950_000_000, longitudeI: 0 } },
      5: { num: 5, position: { latitudeI: 10, longitudeI: -1_900_000_000 } },
      6: { num: 6, position: { latitudeI: 10 } },
      7: { num: 7, position: { latitudeI: 0, longitudeI: 5 } },
    };
    expect(nodePositions(nodes)).toEqual([
      { num: 1, lat: expect.closeTo(29.95, 9), lon: expect.closeTo(-90.07, 9), snr: 6.25, hops: 0 },
      { num: 7, lat: 0, lon: expect.closeTo(5e-7, 12), snr: null, hops: null },
    ]);
  });

  test.each([
    [undefined, '📍'],
    [0, '📍'],
    [0x1f4a7, '💧'],
    [65, 'A'],
    [0xd800, '📍'],
    [0xdfff, '📍'],
    [0x110000, '📍'],
    [-5, '📍'],
    [1.5, '📍'],
    [0x10ffff, String.fromCodePoint(0x10ffff)],
  ])('icon %s shows %s', (icon, text) => expect(iconText(icon)).toBe(text));

  test('a name is shown as text in a popup', () => {
    expect(escapeHtml(`<img src=x onerror=alert(1)> & "a" 'b'`)).toBe(
      '&#60;img src=x onerror=alert(1)&#62; &#38; &#34;a&#34; &#39;b&#39;',
    );
    expect(nodePopup('<b>', 0, 6.25, null)).toBe('<strong>&#60;b&#62;</strong><br>Heard directly · 6.3 dB');
    expect(nodePopup('N', 2, null, null)).toBe('<strong>N</strong><br>2 hops away');
    expect(nodePopup('N', null, -3, 1_700_000_000)).toMatch(/^<strong>N<\/strong><br> · -3\.0 dB<br>Last heard \S/);
  });
});

describe('waypoint editor rules', () => {
  test.each([
    ['é'.repeat(10), 20, true],
    ['é'.repeat(15), 30, true],
    ['é'.repeat(16), 32, false],
    ['a'.repeat(30), 30, true],
    ['  ', 2, false],
    ['🚩', 4, true],
  ])('name %j counts %d bytes; shareable %s', (name, bytes, ok) => {
    expect(utf8Bytes(name)).toBe(bytes);
    expect(canShare(name, '', false)).toBe(ok);
  });

  test('a description past 100 bytes or a send in flight disables sharing', () => {
    expect(canShare('Water', 'x'.repeat(100), false)).toBe(true);
    expect(canShare('Water', 'é'.repeat(51), false)).toBe(false);
    expect(canShare('Water', '', true)).toBe(false);
  });

  test.each([
    ['new, not picked', null, null, 0],
    ['changed, not picked: keeps its expiry', null, 1_800_000_000, 1_800_000_000],
    ['changed, picked Never', 0, 1_800_000_000, 0],
    ['picked a day: whole seconds from now', 86400, 0, 1_086_400],
  ])('%s', (_, choice, existing, expire) => {
    expect(expiryOf(choice, existing == null ? null : { expire: existing }, 1_000_000_999)).toBe(expire);
  });

  test.each([
    [{}, null, true],
    [{ lockedTo: 0 }, 5, true],
    [{ lockedTo: 5 }, 5, true],
    [{ lockedTo: 5 }, 6, false],
    [{ lockedTo: 5 }, null, false],
  ])('waypoint %j, own node %s: editable %s', (w, own, ok) => expect(waypointEditable(w, own)).toBe(ok));

  test.each([
    [10_000, 'just now'],
    [60_000, '1 min ago'],
    [59 * 60_000, '59 min ago'],
    [60 * 60_000, '1 h ago'],
    [23 * 3_600_000, '23 h ago'],
  ])('updated %d ms ago: %s', (ago, text) => expect(ageText(1_000_000_000_000 - ago, 1_000_000_000_000)).toBe(text));
});

describe('coverage', () => {
  const cellAt = (cells: ReturnType<typeof coverageCells>, lat: number, lon: number) =>
    cells.find((c) => c.ring[0][1] <= lat && lat < c.ring[2][1] && c.ring[0][0] <= lon && lon < c.ring[2][0]);

  test('two measurements: weighted snr, confidence by the nearest, nothing beyond reach', () => {
    const ms: Measurement[] = [
      { lat: 29.95, lon: -90.07, snr: 8 },
      { lat: 29.95, lon: -90.07 + 600 / (111320 * Math.cos((29.95 * Math.PI) / 180)), snr: -12 },
    ];
    const cells = coverageCells(ms);
    // 6 cells of margin each side, plus the 600 m between them.
    expect(cells.length).toBeGreaterThan(0);
    for (const c of cells) {
      expect(c.ring).toHaveLength(5);
      expect(c.ring[0]).toEqual(c.ring[4]);
      expect(c.ring[1][0]).toBeGreaterThan(c.ring[0][0]);
      expect(c.ring[2][1]).toBeGreaterThan(c.ring[1][1]);
      expect(c.confidence).toBeGreaterThanOrEqual(0.15);
      expect(c.snr).toBeGreaterThanOrEqual(-12 - 1e-9);
      expect(c.snr).toBeLessThanOrEqual(8 + 1e-9);
    }
    const near = cellAt(cells, ms[0].lat, ms[0].lon)!;
    expect(near.snr).toBeGreaterThan(0);
    expect(near.confidence).toBeGreaterThan(0.85);
    const mid = cellAt(cells, 29.95, (ms[0].lon + ms[1].lon) / 2)!;
    expect(mid.snr).toBeGreaterThan(-12);
    expect(mid.snr).toBeLessThan(8);
    expect(cellAt(cells, 29.95 + 1300 / 111320, ms[0].lon)).toBeUndefined();
    expect(coverageCells([])).toEqual([]);
  });

  test('the grid is capped at 400 × 400 and then covers only the south-west of the box', () => {
    const ms: Measurement[] = [
      { lat: 29, lon: -91, snr: 1 },
      { lat: 31, lon: -89, snr: 1 },
    ];
    const cells = coverageCells(ms);
    expect(cells.length).toBeGreaterThan(0);
    expect(cellAt(cells, 29, -91)).toBeDefined();
    expect(cells.every((c) => c.ring[2][1] < 29.8 && c.ring[2][0] < -90)).toBe(true);
  });

  test('the fast grid gives exactly the cells of the plain loop', () => {
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (const lat of [29.95, -60, 78]) {
      const ms = Array.from({ length: 60 }, () => ({
        lat: lat + (rnd() - 0.5) * 0.05,
        lon: 10 + (rnd() - 0.5) * 0.08,
        snr: Math.round((rnd() * 30 - 20) * 4) / 4,
      }));
      expect(coverageCells(ms)).toEqual(coverageCellsDirect(ms));
    }
  });

  test('survey points carry their band; samples without a position are left out', () => {
    const fc = surveyGeoJson([
      { lat: 1, lon: 2, snr: 0 },
      { lat: 1, lon: 2, snr: -10 },
      { lat: 1, lon: 2, snr: -10.5 },
      { lat: 1, lon: 2, snr: null },
      { lat: null, lon: 2, snr: 3 },
      { lat: 91, lon: 2, snr: 3 },
    ]);
    expect(fc.features.map((f) => f.properties!.band)).toEqual(['good', 'fair', 'weak', 'none']);
    expect(fc.features[0].geometry).toEqual({ type: 'Point', coordinates: [2, 1] });
  });
});

describe('symbol sheets', () => {
  const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../public/map/sprites');
  const base = ['arrow', 'capital', 'townspot', ...['US:I', 'NL:S-road', 'generic_shield'].flatMap((n) => [1, 2, 3, 4, 5].map((k) => `${n}-${k}char`))];
  test.each(['light', 'dark', 'white', 'grayscale', 'black'].flatMap((f) => [[f, 1], [f, 2]] as const))(
    '%s at ratio %d holds the style\'s symbols inside its sheet',
    (flavour, ratio) => {
      const name = flavour + (ratio === 2 ? '@2x' : '');
      const index = JSON.parse(readFileSync(path.join(dir, name + '.json'), 'utf8'));
      const png = readFileSync(path.join(dir, name + '.png'));
      const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
      expect(Object.keys(index)).toHaveLength(flavour === 'light' || flavour === 'dark' ? 53 : 18);
      for (const s of base) expect(index[s], s).toBeDefined();
      if (flavour === 'light') expect(index.train_station).toBeDefined();
      for (const r of Object.values<any>(index)) {
        expect(r.pixelRatio).toBe(ratio);
        expect(r.x + r.width).toBeLessThanOrEqual(width);
        expect(r.y + r.height).toBeLessThanOrEqual(height);
      }
    },
  );
});
