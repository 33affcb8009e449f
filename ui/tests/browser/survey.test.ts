import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, screenshotDir, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, connectedRadio, fake } from './chat-fixture';
import path from 'node:path';

let browser: Browser;
let opened: Opened | null = null;
beforeAll(async () => {
  browser = await launch();
});
afterEach(async () => {
  if (opened) expect(opened.errors).toEqual([]);
  await opened?.context.close();
  opened = null;
});
afterAll(async () => {
  await browser?.close();
});

const T0 = Date.UTC(2026, 5, 1, 9, 0);
const source = (name: string, over: Record<string, unknown> = {}) => ({
  source: name,
  on: false,
  fix: null,
  error: null,
  detail: null,
  ...over,
});
type Over = Record<string, unknown>;
const status = (over: { radio?: Over; computer?: Over; usb?: Over; recording?: string[] } = {}) => {
  const sources = [source('radio', over.radio), source('computer', over.computer), source('usb', over.usb)];
  return { sources, active: sources.some((s) => s.on), recording: over.recording ?? [] };
};
const summary = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  kind: 'wardrive',
  name: `Survey ${id}`,
  started: T0 + id * 3_600_000,
  ended: T0 + id * 3_600_000 + 1_800_000,
  samples: 2,
  withPosition: 2,
  ...over,
});
const sample = (over: Record<string, unknown> = {}) => ({
  time: T0 + 60_000,
  fromNode: BOB,
  snr: 4.5,
  rssi: -90,
  hops: 0,
  port: 'TEXT_MESSAGE_APP',
  seq: null,
  lat: 29.95,
  lon: -90.07,
  alt: null,
  accuracy: 5,
  source: 'usb',
  distance: 1200,
  ...over,
});
const SAMPLES = [sample(), sample({ time: T0 + 120_000, lat: 29.96, snr: -8, hops: 1, distance: 2500 })];

async function openSurvey(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      position_status: { result: status() },
      gps_ports: { result: [] },
      surveys_list: { result: [summary(1), summary(2, { name: 'Bywater loop!' })] },
      survey_samples: { result: SAMPLES },
      position_set: { result: status() },
      position_stop_all: { result: status() },
      position_error: { result: null },
      position_push: { result: null },
      'plugin:clipboard-manager|write_text': { result: null },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="survey"]');
  await page.waitForSelector('.survey-view');
  return page;
}

const rows = (page: Page) => page.locator('.survey-row');
const menuLabels = (page: Page) => page.locator('.menu .menu-label').allTextContents();
const emitStatus = (page: Page, data: unknown) => fake.emit(page, 'survey', { type: 'surveyStatus', data });
const emitPosition = (page: Page, data: unknown) => fake.emit(page, 'position', data);

describe('survey view', () => {
  test('a selected survey shows its figures, plot, chart and table, and live samples add to the right survey', async () => {
    const page = await openSurvey();
    await expect.poll(() => rows(page).count()).toBe(2);
    expect(await rows(page).nth(1).locator('.row-meta').textContent()).toMatch(/· 2 heard$/);
    await rows(page).nth(1).click();
    await page.waitForSelector('.survey-detail[data-id="2"]');
    expect(await fake.calls(page, 'survey_samples')).toEqual([{ id: 2 }]);
    expect(await page.locator('.survey-title').inputValue()).toBe('Bywater loop!');
    const figures = await page.locator('.figure').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.label')?.textContent, e.querySelector('.value')?.textContent, e.querySelector('.detail')?.textContent ?? null]),
    );
    expect(figures).toEqual([
      ['Packets heard', '2', '1 directly'],
      ['Radios heard', '1', null],
      ['Signal (SNR)', '4.5 dB', 'best · worst -8.0 dB'],
      ['Farthest', '2.5 km', 'from the sender'],
    ]);
    const plotPoints = page.locator('.route-plot circle.point');
    const chartDots = page.locator('.snr-chart circle.point');
    const tableRows = page.locator('.samples tbody tr');
    expect(await plotPoints.count()).toBe(2);
    expect(await chartDots.count()).toBe(2);
    expect(await tableRows.count()).toBe(2);
    // Newest first, with the sender's name and the texts of each column.
    expect(await tableRows.first().locator('td').allTextContents()).toEqual([
      new Date(T0 + 120_000).toLocaleTimeString('en-US'),
      'Bob',
      '-8.0 dB',
      '-90 dBm',
      '1',
      '29.96000, -90.07000',
      '2.5 km',
    ]);
    expect(await page.locator('.map-note').textContent()).toBe(
      "No map underneath. See this survey's points in the Map view, or export KML or GPX for a map app.",
    );

    // A sample of the other survey only counts there.
    await fake.emit(page, 'survey', { type: 'surveySample', data: { survey: 1, sample: sample() } });
    await expect.poll(() => rows(page).nth(0).locator('.row-meta').textContent()).toMatch(/· 3 heard$/);
    expect(await tableRows.count()).toBe(2);
    expect(await rows(page).nth(1).locator('.row-meta').textContent()).toMatch(/· 2 heard$/);

    // One of the selected survey is in the table, the plot and the chart.
    await fake.emit(page, 'survey', {
      type: 'surveySample',
      data: { survey: 2, sample: sample({ time: T0 + 180_000, lat: 29.97, snr: 7, hops: 0 }) },
    });
    await expect.poll(() => tableRows.count()).toBe(3);
    expect(await plotPoints.count()).toBe(3);
    expect(await chartDots.count()).toBe(3);
    expect(await rows(page).nth(1).locator('.row-meta').textContent()).toMatch(/· 3 heard$/);
    expect(await page.locator('.figure .value').first().textContent()).toBe('3');
    // A sample without a position adds to the chart only.
    await fake.emit(page, 'survey', {
      type: 'surveySample',
      data: { survey: 2, sample: sample({ time: T0 + 240_000, lat: null, lon: null, distance: null }) },
    });
    await expect.poll(() => tableRows.count()).toBe(4);
    expect(await plotPoints.count()).toBe(3);
    expect(await chartDots.count()).toBe(4);
    await page.screenshot({ path: path.join(screenshotDir(), 'survey-view.png') });
  });

  test('an active range test: its pings, its arrivals, and the menus', async () => {
    const active = summary(3, { kind: 'rangeTest', name: 'Rooftop', ended: null, samples: 3 });
    const numbered = [3, 5, 7].map((seq, i) => sample({ seq, time: T0 + i * 60_000, lat: null, lon: null, distance: null }));
    const page = await openSurvey({
      survey_status: { result: { active, pingSecs: 60, pingsSent: 2 } },
      surveys_list: { result: [summary(1), active] },
      survey_samples: { result: numbered },
      survey_stop: { result: { active: null, pingSecs: null, pingsSent: 2 } },
    });
    // The active survey is selected by itself.
    await page.waitForSelector('.survey-detail[data-id="3"]');
    expect(await page.locator('.recording-line').textContent()).toContain('Sending a test packet every 60 s (2 sent).');
    expect(await page.locator('.recording-line').textContent()).toContain('Recording without location (no source on).');
    expect(await page.locator('.arrival-text').allTextContents()).toEqual(['3 of 5 (60%)']);
    expect(await page.locator('.samples th').allTextContents()).toContain('Seq');
    expect(await page.locator('button.new').isDisabled()).toBe(true);
    expect(await page.locator('.survey-row[data-id="3"] .rec-dot[title="Recording"]').count()).toBe(1);
    expect(await page.locator('.route-plot .empty-note').textContent()).toBe(
      'No positions yet. Packets heard while a location source is on show up here.',
    );

    // Delete is offered for every survey but the active one, which can be stopped instead.
    await page.locator('.survey-row[data-id="3"]').click({ button: 'right' });
    expect(await menuLabels(page)).toEqual([
      'Open',
      'Rename',
      'Show on the map',
      'Stop recording',
      'Save as CSV…',
      'Save as GPX…',
      'Save as KML…',
      'Copy name',
    ]);
    await page.keyboard.press('Escape');
    await page.locator('.survey-row[data-id="1"]').click({ button: 'right' });
    expect(await menuLabels(page)).toEqual([
      'Open',
      'Rename',
      'Show on the map',
      'Save as CSV…',
      'Save as GPX…',
      'Save as KML…',
      'Copy name',
      'Delete',
    ]);
    await page.keyboard.press('Escape');

    await fake.set(page, 'surveys_list', { result: [summary(1), { ...active, ended: T0 + 9_000_000 }] });
    await page.locator('.survey-detail button.stop').click();
    await expect.poll(() => page.locator('.recording-line').count()).toBe(0);
    expect(await fake.calls(page, 'survey_stop')).toHaveLength(1);
    expect(await page.locator('button.new').isDisabled()).toBe(false);
  });

  test('a survey ending elsewhere refreshes the list, and deleting one unselects it', async () => {
    const active = summary(3, { ended: null });
    const page = await openSurvey({
      survey_status: { result: { active, pingSecs: null, pingsSent: 0 } },
      surveys_list: { result: [summary(1), active] },
      survey_delete: { result: null },
    });
    await page.waitForSelector('.survey-detail[data-id="3"]');
    const listed = async () => (await fake.calls(page, 'surveys_list')).length;
    const before = await listed();
    await emitStatus(page, { active: null, pingSecs: null, pingsSent: 0 });
    await expect.poll(listed).toBe(before + 1);
    // A status with the same active survey changes no list.
    await emitStatus(page, { active: null, pingSecs: null, pingsSent: 0 });

    page.once('dialog', (d) => {
      expect(d.message()).toBe('Delete "Survey 3" and everything it recorded?');
      void d.accept();
    });
    await fake.set(page, 'surveys_list', { result: [summary(1)] });
    await page.locator('.survey-detail button.delete').click();
    await expect.poll(() => fake.calls(page, 'survey_delete')).toEqual([{ id: 3 }]);
    await expect.poll(() => page.locator('.detail-side .empty-note').textContent()).toBe('Pick a survey, or start a new one.');
    expect(await listed()).toBe(before + 2);
  });

  test('export goes through the save dialog with a safe name, and a failed write says why', async () => {
    const page = await openSurvey({
      'plugin:dialog|save': { result: '/tmp/out.gpx' },
      survey_export: { result: '<gpx/>' },
      save_text: { error: 'Permission denied (os error 13)' },
    });
    await rows(page).nth(1).click();
    await page.waitForSelector('.survey-detail[data-id="2"]');
    await page.locator('.survey-detail button.export[title="Save as GPX"]').click();
    await expect.poll(() => page.locator('.action-error').textContent()).toBe('Permission denied (os error 13)');
    expect(await fake.calls(page, 'plugin:dialog|save')).toEqual([
      { title: 'Save survey', defaultPath: 'Bywater loop.gpx', filters: [{ name: 'GPX', extensions: ['gpx'] }] },
    ]);
    expect(await fake.calls(page, 'survey_export')).toEqual([{ id: 2, format: 'gpx' }]);
    expect(await fake.calls(page, 'save_text')).toEqual([{ path: '/tmp/out.gpx', text: '<gpx/>' }]);

    // A cancelled dialog exports nothing; a survey without samples cannot be exported.
    await fake.set(page, 'plugin:dialog|save', { result: null });
    await page.locator('.survey-row[data-id="1"]').click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Save as CSV…' }).click();
    await expect.poll(() => fake.calls(page, 'plugin:dialog|save')).toHaveLength(2);
    expect(await fake.calls(page, 'survey_export')).toHaveLength(1);
    await fake.set(page, 'surveys_list', { result: [summary(1, { samples: 0, withPosition: 0 })] });
    await emitStatus(page, { active: summary(9), pingSecs: null, pingsSent: 0 });
    await emitStatus(page, { active: null, pingSecs: null, pingsSent: 0 });
    await expect.poll(() => rows(page).count()).toBe(1);
    await rows(page).first().click();
    await expect.poll(() => page.locator('.survey-detail button.export').evaluateAll((b) => b.map((x) => (x as HTMLButtonElement).disabled))).toEqual([
      true,
      true,
      true,
    ]);
  });

  test('the new-survey form: wardriving needs a source, and a range test sends pings only when asked', async () => {
    const page = await openSurvey({
      surveys_list: { result: [] },
      survey_start: { result: summary(7, { kind: 'rangeTest', ended: null }) },
    });
    const start = page.locator('.new-survey button.start');
    await page.waitForSelector('.new-survey');
    expect(await page.locator('.survey-name-field').getAttribute('placeholder')).toBe('e.g. Bywater loop');
    expect(await start.isDisabled()).toBe(true);
    expect(await page.locator('.new-survey h3').textContent()).toBe('Location (needed)');
    await emitPosition(page, status({ usb: { on: true } }));
    await expect.poll(() => start.isDisabled()).toBe(false);
    await emitPosition(page, status());
    await expect.poll(() => start.isDisabled()).toBe(true);

    await page.locator('.kind', { hasText: 'Range test' }).click();
    expect(await start.isDisabled()).toBe(false);
    expect(await page.locator('.survey-name-field').getAttribute('placeholder')).toBe('e.g. Rooftop to levee');
    await page.locator('.survey-name-field').fill('Rooftop to levee');
    await start.click();
    await expect.poll(() => fake.calls(page, 'survey_start')).toEqual([{ kind: 'rangeTest', name: 'Rooftop to levee', pingSecs: null }]);
    await expect.poll(() => fake.calls(page, 'survey_samples')).toEqual([{ id: 7 }]);

    await page.locator('button.new').click();
    await page.locator('.kind', { hasText: 'Range test' }).click();
    await page.locator('input.sends').check();
    expect(await page.locator('select.period option:checked').textContent()).toBe('1 minute');
    expect(await page.locator('select.period option').allTextContents()).toEqual(['15 seconds', '30 seconds', '1 minute', '2 minutes', '5 minutes']);
    await fake.set(page, 'survey_start', { error: 'Connect a radio first (and unlock Zorvi, in Hardened mode)' });
    await start.click();
    await expect.poll(() => page.locator('.form-error').textContent()).toBe('Connect a radio first (and unlock Zorvi, in Hardened mode)');
    expect((await fake.calls(page, 'survey_start')).at(-1)).toEqual({ kind: 'rangeTest', name: '', pingSecs: 60 });
  });
});

describe('survey details', () => {
  test('renaming from the menu, and the tooltips of the plot and the chart', async () => {
    const page = await openSurvey({ survey_rename: { result: null } });
    await page.locator('.survey-row[data-id="1"]').click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Rename' }).click();
    const title = page.locator('.survey-title');
    await expect.poll(() => title.evaluate((e: HTMLInputElement) => [document.activeElement === e, e.selectionStart, e.selectionEnd])).toEqual([
      true,
      0,
      'Survey 1'.length,
    ]);
    // Leaving the field unchanged or empty renames nothing.
    await title.blur();
    await title.fill('   ');
    await title.blur();
    expect(await fake.calls(page, 'survey_rename')).toEqual([]);
    await title.fill('Levee walk');
    await title.press('Enter');
    await expect.poll(() => fake.calls(page, 'survey_rename')).toEqual([{ id: 1, name: 'Levee walk' }]);

    const dot = page.locator('.route-plot circle.point').first();
    await dot.hover();
    const tip = page.locator('.route-plot .tip');
    expect((await tip.innerText()).split('\n')).toEqual([
      'Bob',
      'SNR 4.5 dB · -90 dBm',
      'Heard directly · 1.2 km away',
      new Date(T0 + 60_000).toLocaleTimeString('en-US'),
    ]);
    expect(await page.locator('.route-plot circle.ring').count()).toBe(1);
    await page.locator('.snr-chart circle.point').last().hover();
    expect((await page.locator('.snr-chart .tip').innerText()).split('\n')).toEqual([
      'Bob',
      'SNR -8 dB · -90 dBm',
      new Date(T0 + 120_000).toLocaleTimeString('en-US'),
    ]);
  });

  test('a sample that arrives while the survey loads is kept once', async () => {
    const page = await openSurvey({ survey_samples: { pending: true } });
    await rows(page).nth(1).click();
    await page.waitForSelector('.survey-detail[data-id="2"]');
    const late = sample({ time: T0 + 600_000, snr: 1 });
    // One already in the answer and one newer than it.
    await fake.emit(page, 'survey', { type: 'surveySample', data: { survey: 2, sample: SAMPLES[1] } });
    await fake.emit(page, 'survey', { type: 'surveySample', data: { survey: 2, sample: late } });
    await fake.settle(page, 'survey_samples', { result: SAMPLES });
    await expect.poll(() => page.locator('.samples tbody tr').count()).toBe(3);
    expect(await page.locator('.samples tbody tr').first().locator('td').nth(2).textContent()).toBe('1.0 dB');
  });

  test('a narrow window shows one pane at a time, the actions button and the short pill', async () => {
    opened = await openPage(browser, {
      width: 420,
      height: 780,
      commands: connectedRadio({
        position_status: { result: status({ usb: { on: true }, recording: ['Wardriving'] }) },
        gps_ports: { result: [] },
        surveys_list: { result: [summary(1)] },
        survey_samples: { result: SAMPLES },
        survey_status: { result: { active: null, pingSecs: null, pingsSent: 0 } },
      }),
    });
    const { page } = opened;
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    expect((await page.locator('.location-pill').innerText()).trim()).toBe('Rec');
    await page.locator('.more-btn').click();
    await page.locator('.more-item[data-view="survey"]').click();
    const more = page.locator('.survey-row .more-actions');
    await more.waitFor();
    expect(await more.getAttribute('aria-label')).toBe('Actions for Survey 1');
    expect(await page.locator('.detail-side').isVisible()).toBe(false);
    await page.locator('.survey-row').click();
    await expect.poll(() => page.locator('.back-bar span').textContent()).toBe('Survey 1');
    expect(await page.locator('.list-side').isVisible()).toBe(false);
    await page.locator('.back-bar button').click();
    await expect.poll(() => page.locator('.list-side').isVisible()).toBe(true);
  });
});

describe('location sources', () => {
  test('the pill, the titles, the pop-over and Stop', async () => {
    const page = await openSurvey();
    const off = page.locator('.location-off');
    expect(await off.getAttribute('aria-label')).toBe('Location off');
    expect(await page.title()).toBe('Zorvi');

    await emitPosition(page, status({ usb: { on: true }, computer: { on: false } }));
    await expect.poll(() => page.title()).toBe('Zorvi · location on');
    expect((await page.locator('.location-pill').innerText()).replace(/\s+/g, ' ').trim()).toBe('Location on · USB GPS');
    await emitPosition(page, status({ usb: { on: true }, radio: { on: true }, recording: ['Wardriving'] }));
    await expect.poll(() => page.title()).toBe('Zorvi · recording location');
    expect((await page.locator('.location-pill').innerText()).replace(/\s+/g, ' ').trim()).toBe('Recording location · Radio, USB GPS');

    await page.locator('.location-pill').click();
    const pop = page.locator('[role="dialog"][aria-label="Location sources"]');
    await pop.waitFor();
    expect(await pop.locator('.recording-note').textContent()).toContain('Recording now: Wardriving. Stop it from its screen');
    await page.keyboard.press('Escape');
    await expect.poll(() => pop.count()).toBe(0);

    await page.locator('.location-stop').click();
    await expect.poll(() => fake.calls(page, 'position_stop_all')).toHaveLength(1);
    await expect.poll(() => page.title()).toBe('Zorvi');
    expect(await off.count()).toBe(1);
  });

  test('the cards: ports, the USB switch, a rough radio fix and a refused switch', async () => {
    const page = await openSurvey({
      position_status: {
        result: status({ radio: { on: true, fix: { time: Date.now(), lat: 29.95, lon: -90.07, alt: null, accuracy: 2912.5, sats: null, kind: 'gps', source: 'radio' } } }),
      },
    });
    await page.locator('.location-pill').click();
    const pop = page.locator('[role="dialog"][aria-label="Location sources"]');
    const usb = pop.locator('[data-source="usb"]');
    await expect.poll(() => usb.locator('.none').textContent()).toBe('Plug in a USB GPS. None found yet.');
    expect(await usb.locator('.switch').isDisabled()).toBe(true);
    const radio = pop.locator('[data-source="radio"]');
    // The fix is dated when the table is made; a slow start makes it some seconds old.
    expect(await radio.locator('.fix').textContent()).toMatch(/^29\.95000, -90\.07000 ±2\.9 km · (just now|\d+ s ago)$/);
    expect(await radio.locator('.rough').textContent()).toMatch(/^Rounded because your channels share positions roughly\./);
    await page.screenshot({ path: path.join(screenshotDir(), 'survey-location-popover.png') });

    // Ports come back: a likely GPS is chosen over the first port, and switching passes it.
    await fake.set(page, 'gps_ports', {
      result: [
        { port: '/dev/ttyACM0', label: 'Heltec', likelyGps: false },
        { port: '/dev/ttyUSB0', label: 'u-blox 7', likelyGps: true },
      ],
    });
    await usb.locator('button.look-again').click();
    await expect.poll(() => usb.locator('select.port').inputValue()).toBe('/dev/ttyUSB0');
    expect(await usb.locator('select.port option').allTextContents()).toEqual(['Heltec (/dev/ttyACM0)', 'u-blox 7 (/dev/ttyUSB0) · GPS']);
    await usb.locator('select.baud').selectOption('9600');
    await fake.set(page, 'position_set', { error: 'The GPS on /dev/ttyUSB0 sent nothing readable' });
    await usb.locator('.switch').click();
    await expect.poll(() => pop.locator('.panel-error').textContent()).toBe('The GPS on /dev/ttyUSB0 sent nothing readable');
    expect(await fake.calls(page, 'position_set')).toEqual([{ source: 'usb', on: true, port: '/dev/ttyUSB0', baud: 9600 }]);
    await pop.locator('[data-source="radio"] .switch').click();
    await expect.poll(() => fake.calls(page, 'position_set')).toHaveLength(2);
    expect((await fake.calls(page, 'position_set'))[1]).toEqual({ source: 'radio', on: false, port: null, baud: null });
  });

  test.each([
    [1, "The operating system didn't allow it. Check its location or privacy settings."],
    [2, "This computer can't tell where it is (no location service, or no Wi-Fi/GPS to go by)."],
    [3, 'Still waiting for a location…'],
  ])('a geolocation failure %i is sent as its sentence', async (code, sentence) => {
    const page = await openSurvey();
    await page.evaluate((c) => {
      const w = window as any;
      w.__watches = [];
      Object.defineProperty(navigator, 'geolocation', {
        configurable: true,
        value: {
          watchPosition(ok: any, fail: any, opts: any) {
            w.__watches.push(opts);
            ok({ timestamp: 1234, coords: { latitude: 1.5, longitude: 2.5, altitude: null, accuracy: 30 } });
            fail({ code: c });
            return 7;
          },
          clearWatch(id: number) {
            w.__cleared = id;
          },
        },
      });
    }, code);
    await emitPosition(page, status({ computer: { on: true } }));
    await expect.poll(() => fake.calls(page, 'position_error')).toEqual([{ source: 'computer', error: sentence }]);
    expect(await fake.calls(page, 'position_push')).toEqual([
      { fix: { source: 'computer', time: 1234, lat: 1.5, lon: 2.5, alt: null, accuracy: 30 } },
    ]);
    expect(await page.evaluate(() => (window as any).__watches)).toEqual([{ enableHighAccuracy: true, maximumAge: 10000, timeout: 60000 }]);
    // Another status with the source still on starts no second watch; off clears it.
    await emitPosition(page, status({ computer: { on: true }, usb: { on: true } }));
    await emitPosition(page, status());
    await expect.poll(() => page.evaluate(() => (window as any).__cleared)).toBe(7);
    expect(await page.evaluate(() => (window as any).__watches.length)).toBe(1);
  });

  test('a window without geolocation says so once', async () => {
    const page = await openSurvey();
    await page.evaluate(() => Object.defineProperty(navigator, 'geolocation', { configurable: true, value: undefined }));
    await emitPosition(page, status({ computer: { on: true } }));
    await emitPosition(page, status({ computer: { on: true }, usb: { on: true } }));
    await expect.poll(() => fake.calls(page, 'position_error')).toEqual([{ source: 'computer', error: "Location isn't available in this window" }]);
    await page.waitForFunction(() => document.title === 'Zorvi · location on');
    expect(await fake.calls(page, 'position_error')).toHaveLength(1);
  });
});
