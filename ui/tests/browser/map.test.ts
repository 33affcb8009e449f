import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, pauseClock, openPage, screenshotDir, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, ME, connectedRadio, fake } from './chat-fixture';
import path from 'node:path';
import { decodePng } from './png';

let browser: Browser;
let opened: Opened | null = null;
// Console errors a test expects, such as tile fetches the bare browser cannot serve.
let expectedErrors: RegExp | null = null;
beforeAll(async () => {
  browser = await launch();
});
afterEach(async () => {
  if (opened) expect(opened.errors.filter((e) => !expectedErrors?.test(e))).toEqual([]);
  expectedErrors = null;
  await opened?.context.close();
  opened = null;
});
afterAll(async () => {
  await browser?.close();
});

const EVIL = '<img src=x onerror=alert(1)>';
const at = (lat: number, lon: number) => ({ latitudeI: Math.round(lat * 1e7), longitudeI: Math.round(lon * 1e7) });
const NODES = {
  [ME]: { num: ME, user: { longName: 'Base camp', shortName: 'BASE' }, position: at(29.96, -90.06) },
  [BOB]: { num: BOB, user: { longName: 'Bob', shortName: 'BOB' }, hopsAway: 0, snr: 6.5, position: at(29.95, -90.07) },
  7: { num: 7, user: { longName: 'Null Island', shortName: 'NULL' }, position: { latitudeI: 0, longitudeI: 0 } },
  8: { num: 8, user: { longName: EVIL, shortName: 'EVIL' }, hopsAway: 2, position: at(29.94, -90.08) },
  9: { num: 9, user: { longName: 'Off the globe', shortName: 'OFF' }, position: { latitudeI: 1_950_000_000, longitudeI: 0 } },
  10: { num: 10, user: { longName: 'No fix', shortName: 'NOFX' } },
};
const waypoint = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  fromNode: BOB,
  channel: 0,
  updated: Date.now() - 5 * 60_000,
  waypoint: { id, name: `Point ${id}`, icon: 0x1f4a7, ...at(29.951, -90.071), ...over },
});

function radioWith(over: CommandTable): CommandTable {
  const table = connectedRadio(over);
  const snap = (table.radio_snapshot as { result: any }).result.snapshot;
  snap.nodes = NODES;
  return table;
}

async function openMap(commands: CommandTable = {}, setup?: (page: Page) => Promise<void>): Promise<Page> {
  opened = await openPage(browser, {
    commands: radioWith({
      waypoints: { result: [waypoint(1), waypoint(2, { icon: 0x110000, name: '' }), waypoint(3, { latitudeI: 1_000_000_000 })] },
      map_list: { result: [] },
      surveys_list: { result: [] },
      survey_status: { result: { active: null, pingSecs: null, pingsSent: 0 } },
      position_status: { result: { sources: [], active: false, recording: [] } },
      'plugin:clipboard-manager|write_text': { result: null },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await setup?.(page);
  await page.click('.rail .rail-btn[data-view="map"]');
  await page.waitForSelector('.map-view');
  return page;
}

const layerText = (page: Page, key: string) => page.locator(`.layer-row[data-layer="${key}"]`).textContent();

describe('map view', () => {
  test('nodes and waypoints with a real place get markers; names and icons from the mesh show as text', async () => {
    const page = await openMap();
    await expect.poll(() => page.locator('.node-marker').count(), { timeout: 30_000 }).toBe(2);
    expect(await page.locator('.node-marker').evaluateAll((els) => els.map((e) => [e.textContent, (e as HTMLElement).title]))).toEqual([
      ['BOB', 'Bob'],
      ['EVIL', EVIL],
    ]);
    expect(await layerText(page, 'nodes')).toContain('Nodes · 2 with a position');
    expect(await layerText(page, 'me')).toContain("You · the radio's own position");
    expect(await page.locator('.me-marker').count()).toBe(1);
    // The waypoint off the globe gets no marker; one with an impossible icon shows the pin.
    expect(await page.locator('.waypoint-marker').evaluateAll((els) => els.map((e) => [e.textContent, (e as HTMLElement).title]))).toEqual([
      ['💧', 'Point 1'],
      ['📍', 'Waypoint'],
    ]);
    await page.screenshot({ path: path.join(screenshotDir(), 'map-markers.png') });
    // Framed with its margin, this marker sits under the map's buttons.
    await page.locator('.node-marker', { hasText: 'EVIL' }).dispatchEvent('click');
    const popup = page.locator('.maplibregl-popup-content');
    await expect.poll(() => popup.textContent()).toBe(`${EVIL}2 hops away`);
    expect(await popup.locator('img').count()).toBe(0);
    await page.locator('.node-marker', { hasText: 'BOB' }).click();
    await expect.poll(() => popup.textContent()).toMatch(/^BobHeard directly · 6\.5 dBLast heard|^BobHeard directly · 6\.5 dB$/);

    // Escape closes the open popup first, then the panel.
    await page.keyboard.press('Escape');
    await expect.poll(() => popup.count()).toBe(0);
    expect(await page.locator('.map-panel').count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.map-panel').count()).toBe(0);

    // Placing a waypoint puts the "no map" card aside instead of covering it, and the card can be put away.
    const card = page.locator('.no-map');
    expect(await card.count()).toBe(1);
    await page.locator('.map-buttons button', { hasText: 'Waypoint' }).click();
    await page.locator('.placing-banner').waitFor();
    expect(await card.count()).toBe(0);
    await page.locator('.placing-banner button', { hasText: 'Cancel' }).click();
    await expect.poll(() => card.count()).toBe(1);
    await card.locator('button[aria-label="Hide this"]').click();
    await expect.poll(() => card.count()).toBe(0);
  });

  test("a map's Show button frames the map's whole area", async () => {
    expectedErrors = /^Fetch API cannot load tiles:\/\/localhost\/v\//;
    const delta = { name: 'Delta', file: 'delta.mbtiles', format: 'pbf', bytes: 4096, minZoom: 0, maxZoom: 14, attribution: '' };
    const page = await openMap({ map_list: { result: [{ ...delta, bounds: { west: -91, south: 29, east: -89, north: 31 } }] } });
    await expect.poll(() => page.locator('.node-marker').count(), { timeout: 30_000 }).toBe(2);
    const scaleKm = async () => {
      const text = (await page.locator('.maplibregl-ctrl-scale').textContent()) ?? '';
      return parseFloat(text) / (text.includes('km') ? 1 : 1000);
    };
    await expect.poll(scaleKm).toBeLessThan(5);
    await page.click('.tab:has-text("Maps")');
    await page.click('button[aria-label="Show Delta"]');
    await expect.poll(scaleKm, { timeout: 30_000 }).toBeGreaterThan(20);
  });

  test('a map that started and is framed again before 8 seconds is not reported as broken', async () => {
    expectedErrors = /^Fetch API cannot load tiles:\/\/localhost\/v\//;
    const delta = { name: 'Delta', file: 'delta.mbtiles', format: 'pbf', bytes: 4096, minZoom: 0, maxZoom: 14, attribution: '' };
    const page = await openMap({ map_list: { result: [{ ...delta, bounds: { west: -91, south: 29, east: -89, north: 31 } }] } }, async (p) => {
      await p.clock.install();
      await pauseClock(p, 5_000);
    });
    // Frames drawn a few at a time until the map has loaded, well inside its 8 seconds.
    await expect
      .poll(async () => {
        await page.clock.runFor(40);
        return page.locator('.map-view[data-loaded="true"]').count();
      }, { timeout: 30_000 })
      .toBe(1);
    await page.click('.tab:has-text("Maps")');
    await page.click('button[aria-label="Show Delta"]');
    await page.clock.runFor(9_000);
    expect(await page.locator('.map-error').count(), (await page.locator('.map-error').allTextContents()).join('|')).toBe(0);
  });

  test("a selected survey's points are drawn in their band's colour, and coverage shades what was heard", async () => {
    const sample = (lat: number, snr: number | null) => ({ time: Date.now(), fromNode: BOB, snr, rssi: null, hops: 0, port: null, seq: null, lat, lon: -90.07, alt: null, accuracy: 5, source: 'usb', distance: null });
    const page = await openMap({
      surveys_list: { result: [{ id: 3, kind: 'wardrive', name: 'Levee', started: 0, ended: 1, samples: 3, withPosition: 2 }] },
      survey_samples: { result: [sample(29.952, 4), sample(29.948, 2), sample(29.95, null)] },
    });
    await expect.poll(() => page.locator('.node-marker').count(), { timeout: 30_000 }).toBe(2);
    // Markers off, so only the map's own drawing is in the picture.
    for (const key of ['nodes', 'waypoints', 'me']) await page.click(`.layer-row[data-layer="${key}"] .switch`);
    await expect.poll(() => page.locator('.maplibregl-marker').count()).toBe(0);
    const good = async () => {
      const img = decodePng(await page.locator('.map-canvas').screenshot());
      let n = 0;
      for (let i = 0; i < img.pixels.length; i += img.channels) {
        const [r, g, b] = [img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]];
        if (Math.abs(r - 0x2f) < 12 && Math.abs(g - 0x9e) < 12 && Math.abs(b - 0x44) < 12) n++;
      }
      return n;
    };
    expect(await good()).toBe(0);
    expect(await page.locator('.survey-select option').allTextContents()).toEqual(['None', 'Levee (2 points)']);
    await page.selectOption('.survey-select', '3');
    await expect.poll(good, { timeout: 30_000 }).toBeGreaterThan(40);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('zorvi.map.show'))) ?? 'null')).toEqual({
      nodes: false,
      waypoints: false,
      me: false,
      coverage: false,
    });
    await page.selectOption('.survey-select', '');
    await expect.poll(good, { timeout: 30_000 }).toBe(0);

    // Coverage shading from the node heard directly: a pale green wash around it.
    const greenish = async () => {
      const img = decodePng(await page.locator('.map-canvas').screenshot());
      let n = 0;
      for (let i = 0; i < img.pixels.length; i += img.channels) {
        const [r, g, b] = [img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]];
        if (g > r + 25 && g > b + 20) n++;
      }
      return n;
    };
    expect(await greenish()).toBe(0);
    expect(await layerText(page, 'coverage')).toContain('Coverage shading · from 1 measurements');
    await page.click('.layer-row[data-layer="coverage"] .switch');
    await page.waitForSelector('.legend');
    await expect.poll(greenish, { timeout: 30_000 }).toBeGreaterThan(400);
  });

  test('a waypoint event replaces or removes its waypoint', async () => {
    const page = await openMap();
    await expect.poll(() => page.locator('.waypoint-marker').count(), { timeout: 30_000 }).toBe(2);
    await fake.mesh(page, 'waypoint', waypoint(2, { name: 'Moved', icon: 0x1f6a9 }));
    await page.click('.tab:has-text("Waypoints")');
    await expect.poll(() => page.locator('.waypoint-card strong').allTextContents()).toEqual(['Moved', 'Point 1', 'Point 3']);
    await fake.mesh(page, 'waypoint', { id: 1, deleted: true });
    await expect.poll(() => page.locator('.waypoint-card strong').allTextContents()).toEqual(['Moved', 'Point 3']);
    expect(await page.locator('.waypoint-marker').allTextContents()).toEqual(['🚩']);
  });

  test('changing a waypoint keeps its expiry and sends the trimmed fields; too many bytes disable sharing', async () => {
    const expire = Math.floor(Date.now() / 1000) + 86_400;
    const page = await openMap({
      waypoints: { result: [waypoint(4, { expire, description: 'Tap' })] },
      waypoint_send: { result: null },
    });
    await page.click('.tab:has-text("Waypoints")');
    await page.click('.waypoint-card[data-waypoint="4"]');
    await page.click('.waypoint-card.selected button:has-text("Change")');
    await page.waitForSelector('.waypoint-editor');
    const share = page.locator('.waypoint-editor button[type="submit"]');
    expect(await share.textContent()).toBe('Share the change');
    await page.fill('.wp-name', 'é'.repeat(16));
    expect(await page.locator('.count').first().textContent()).toBe('32 / 30 bytes');
    expect(await page.locator('.count.error').count()).toBe(1);
    expect(await share.isDisabled()).toBe(true);
    await page.fill('.wp-name', '  Water tap  ');
    await share.click();
    await page.waitForSelector('.waypoint-editor', { state: 'detached' });
    expect(await fake.calls(page, 'waypoint_send')).toEqual([
      {
        channel: 0,
        to: null,
        waypoint: { id: 4, ...at(29.951, -90.071), name: 'Water tap', description: 'Tap', icon: 0x1f4a7, expire, lockedTo: 0 },
      },
    ]);
  });

  test('a new waypoint from the map menu: a failed share keeps the dialog, a locked one carries the own node', async () => {
    const page = await openMap({ waypoint_send: { error: 'No radio connected' } });
    await expect.poll(() => page.locator('.node-marker').count(), { timeout: 30_000 }).toBe(2);
    const canvas = page.locator('.maplibregl-canvas');
    await canvas.click({ button: 'right', position: { x: 300, y: 300 } });
    expect(await page.locator('.menu .menu-label').allTextContents()).toEqual([
      'Add a waypoint here',
      'Centre the map here',
      'Copy coordinates',
    ]);
    await page.click('.menu .menu-label:has-text("Add a waypoint here")');
    await page.waitForSelector('.waypoint-editor');
    expect(await page.locator('.dialog h2').textContent()).toBe('New waypoint');
    const share = page.locator('.waypoint-editor button[type="submit"]');
    expect(await share.isDisabled()).toBe(true);
    await page.fill('.wp-name', 'Water');
    await page.locator('.icon-choice').nth(2).click();
    await page.selectOption('.wp-channel', '1');
    await page.selectOption('.wp-expiry', '3600');
    await page.check('.waypoint-editor input[type="checkbox"]');
    await share.click();
    await expect.poll(() => page.locator('.wp-error').textContent()).toBe('No radio connected');
    const [sent] = await fake.calls(page, 'waypoint_send');
    expect(sent).toMatchObject({ channel: 1, to: null, waypoint: { id: 0, name: 'Water', description: '', icon: 0x1f372, lockedTo: ME } });
    expect(sent.waypoint.expire - Date.now() / 1000).toBeGreaterThan(3500);
    expect(Math.abs(sent.waypoint.latitudeI)).toBeLessThanOrEqual(900_000_000);
    expect(await page.locator('.waypoint-editor').count()).toBe(1);
  });

  test('a cancelled download ends busy and says why', async () => {
    const page = await openMap({
      map_estimate: { result: { tiles: 12345, bytes: 25_340_000 } },
      map_download: { pending: true },
      map_cancel: { result: null },
    });
    await page.click('.tab:has-text("Maps")');
    await page.click('button:has-text("Check the size")');
    await expect.poll(() => page.locator('.estimate').textContent()).toBe('12,345 pieces, about 25.3 MB.');
    const [estimate] = await fake.calls(page, 'map_estimate');
    expect(estimate.maxZoom).toBe(14);
    expect(estimate.area.west).toBeLessThan(-90.07);
    await page.click('button:has-text("Download")');
    await page.waitForSelector('.progress');
    expect(await page.locator('.progress-text').textContent()).toBe('Working out what to fetch…');
    await fake.emit(page, 'mapProgress', { phase: 'downloading', done: 2_000_000, total: 8_000_000 });
    await expect.poll(() => page.locator('.progress-text').textContent()).toBe('2.0 MB of 8.0 MB');
    expect(await page.locator('.progress .bar').getAttribute('style')).toMatch(/^width: 25%;?$/);
    await page.click('.maps-tab button:has-text("Cancel")');
    expect(await fake.calls(page, 'map_cancel')).toHaveLength(1);
    await fake.settle(page, 'map_download', { error: 'Cancelled' });
    await page.waitForSelector('.progress', { state: 'detached' });
    expect(await page.locator('.maps-error').textContent()).toBe('Cancelled');
    expect(await page.locator('button:has-text("Download")').count()).toBe(1);
  });

  test('without WebGL the map says so and the panel still works', async () => {
    const page = await openMap({}, (p) =>
      p.evaluate(() => {
        const real = HTMLCanvasElement.prototype.getContext;
        (HTMLCanvasElement.prototype as any).getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
          return kind.startsWith('webgl') ? null : (real as any).call(this, kind, ...rest);
        };
      }),
    );
    await page.waitForSelector('.map-error');
    expect(await page.locator('.map-error').textContent()).toContain("This computer can't draw the map.");
    expect(await page.locator('.map-error').textContent()).toMatch(/WebGL/);
    await page.click('.tab:has-text("Waypoints")');
    expect(await page.locator('.waypoint-card').count()).toBe(3);
  });

  test('a map whose style never finishes reports the graphics after 8 seconds', async () => {
    const page = await openMap({}, async (p) => {
      // An installed clock still runs with real time; paused, only runFor moves it.
      await p.clock.install();
      await pauseClock(p, 5_000);
      // The sprite never arrives, so the style never counts as loaded.
      await p.route('**/map/sprites/**', () => {});
    });
    await page.clock.runFor(7_000);
    expect(await page.locator('.map-error').count(), (await page.locator('.map-error').allTextContents()).join('|') + ' ' + opened!.errors.join('|')).toBe(0);
    await page.clock.runFor(1_500);
    await page.waitForSelector('.map-error');
    expect(await page.locator('.map-error p').textContent()).toContain("(the map didn't start: WebGL 2)");
  });
});
