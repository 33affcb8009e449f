// The glyph ranges the build ships, drawn by the map renderer itself: labels in each of the three
// fonts, with characters from all five ranges, come out as text in the label colour.
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, screenshotDir } from './browser';
import { testDist } from './build-once';
import { decodePng } from './png';

const ORIGIN = 'http://glyphs.zorvi.test';
const RENDERER = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../node_modules/maplibre-gl/dist');
const LABELS = [
  { font: 'Noto Sans Regular', text: 'Harbourton gjpqy', y: 20 },
  { font: 'Noto Sans Medium', text: 'Ålborg – Łódź €5', y: 0 },
  { font: 'Noto Sans Italic', text: 'Café ẞ ɐ “quoted”', y: -20 },
];

const PAGE = `<!doctype html><meta charset="utf-8"><body style="margin:0">
<div id="map" style="width:640px;height:300px"></div>
<script type="module">
import * as ml from '/renderer/maplibre-gl.mjs';
ml.setWorkerUrl('/renderer/maplibre-gl-worker.mjs');
const labels = ${JSON.stringify(LABELS)};
const map = new ml.Map({ container: 'map', center: [0, 0], zoom: 2, fadeDuration: 0, style: {
  version: 8, glyphs: '${ORIGIN}/map/glyphs/{fontstack}/{range}.pbf',
  sources: { places: { type: 'geojson', data: { type: 'FeatureCollection', features: labels.map((l) => ({
    type: 'Feature', properties: l, geometry: { type: 'Point', coordinates: [0, l.y] } })) } } },
  layers: [{ id: 'background', type: 'background', paint: { 'background-color': '#ffffff' } },
    ...labels.map((l) => ({ id: l.font, type: 'symbol', source: 'places', filter: ['==', ['get', 'font'], l.font],
      layout: { 'text-field': ['get', 'text'], 'text-font': ['literal', [l.font]], 'text-size': 28, 'text-allow-overlap': true },
      paint: { 'text-color': '#000000' } }))] } });
map.on('error', (e) => (window.mapErrors = [...(window.mapErrors ?? []), String(e.error?.message ?? e)]));
map.once('idle', () => (window.drawn = LABELS_DRAWN()));
function LABELS_DRAWN() { return map.queryRenderedFeatures({ layers: labels.map((l) => l.font) }).map((f) => f.properties.text); }
</script>`;

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

test('labels in all three fonts draw from the five glyph ranges the build ships', async () => {
  const context = await browser.newContext({ viewport: { width: 640, height: 300 } });
  const served: string[] = [];
  const missing: string[] = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const file = decodeURIComponent(url.pathname);
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient');
    if (file === '/') return route.fulfill({ body: PAGE, contentType: 'text/html; charset=utf-8' });
    try {
      if (file.startsWith('/renderer/'))
        return route.fulfill({ body: await readFile(path.join(RENDERER, path.basename(file))), contentType: 'text/javascript' });
      if (file.startsWith('/map/glyphs/')) {
        const body = await readFile(path.join(testDist, 'app', path.normalize(file)));
        served.push(file.slice('/map/glyphs/'.length));
        return route.fulfill({ body, contentType: 'application/x-protobuf' });
      }
    } catch {
      missing.push(file);
    }
    return route.fulfill({ status: 404 });
  });
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(() => (window as any).drawn !== undefined, null, { timeout: 150_000 });

  expect(await page.evaluate(() => (window as any).mapErrors ?? [])).toEqual([]);
  expect(missing).toEqual([]);
  expect([...new Set(served.map((f) => f.split('/')[1]))].sort()).toEqual(
    ['0-255.pbf', '256-511.pbf', '512-767.pbf', '7680-7935.pbf', '8192-8447.pbf'],
  );
  expect((await page.evaluate(() => (window as any).drawn)).sort()).toEqual(LABELS.map((l) => l.text).sort());

  // Each label is dark text in its own third of the map, top to bottom.
  const shot = await page.screenshot({ path: path.join(screenshotDir(), 'map-glyphs.png') });
  const img = decodePng(shot);
  const dark = [0, 0, 0];
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const i = (y * img.width + x) * img.channels;
      if (img.pixels[i] < 80 && img.pixels[i + 1] < 80 && img.pixels[i + 2] < 80) dark[Math.floor((y * 3) / img.height)]++;
    }
  }
  for (const count of dark) expect(count).toBeGreaterThan(300);
  await context.close();
});
