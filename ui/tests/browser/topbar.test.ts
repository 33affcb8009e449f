import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { HARNESS, launch, openPage } from './browser';
import { ME, connectedRadio, fake } from './chat-fixture';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const ready = (battery: number | null, util: number | null) => ({
  phase: 'ready',
  target: { kind: 'serial', port: '/dev/ttyACM0' },
  myInfo: { myNodeNum: 0xa3f2c19e },
  metadata: { firmwareVersion: '2.5.6.abc1234' },
  hardware: [{ hwModelSlug: 'T_ECHO', displayName: 'LILYGO T-Echo' }],
  nodes: {
    [0xa3f2c19e]: {
      num: 0xa3f2c19e,
      user: { id: '!a3f2c19e', longName: 'Base camp', hwModel: 'HELTEC_V3' },
      deviceMetrics: {
        ...(battery != null ? { batteryLevel: battery } : {}),
        ...(util != null ? { channelUtilization: util } : {}),
      },
    },
    1: { num: 1 },
    2: { num: 2 },
  },
});

async function bar(radio: object, opts: { width?: number; theme?: string } = {}) {
  const url = `${HARNESS}/?component=topbar&radio=${encodeURIComponent(JSON.stringify(radio))}`;
  const o = await openPage(browser, {
    url,
    width: opts.width ?? 1200,
    storage: opts.theme ? { 'zorvi.theme': opts.theme } : undefined,
  });
  const visible = (sel: string) =>
    o.page.locator(sel).evaluateAll((els) =>
      els.filter((e) => (e as HTMLElement).offsetParent !== null).map((e) => (e as HTMLElement).innerText.trim()),
    );
  return { ...o, visible };
}

describe('radio pill', () => {
  test.each([
    [1200, ['Base camp', '!a3f2c19e', '· USB · /dev/ttyACM0 · Heltec V3']],
    [900, ['Base camp', '!a3f2c19e']],
    [700, ['Base camp']],
  ])('ready at %i px shows %j', async (width, parts) => {
    const o = await bar(ready(87, 12.34), { width });
    expect(await o.visible('.pill-text > span')).toEqual(parts);
    expect(await o.page.locator('.radio-pill').getAttribute('class')).toContain('on');
    await o.context.close();
  });

  test.each([
    [{ phase: 'connecting', target: { kind: 'tcp', host: 'meshtastic.local' } }, 'Connecting · Network · meshtastic.local'],
    [{ phase: 'configuring', target: { kind: 'ble', id: 'x', name: 'T-Echo' } }, 'Connecting · Bluetooth · T-Echo'],
    [{ phase: 'disconnected' }, 'No radio connected'],
    [{ ...ready(50, 1), nodes: {} }, 'No radio connected'],
  ])('%j reads %s', async (radio, text) => {
    const o = await bar(radio);
    expect((await o.page.locator('.pill-text').innerText()).trim()).toBe(text);
    await o.context.close();
  });

  test('an unnamed own node', async () => {
    const r = ready(10, null);
    (r.nodes as any)[0xa3f2c19e].user.longName = '';
    const o = await bar(r);
    expect((await o.visible('.pill-text > span'))[0]).toBe('Unnamed radio');
    await o.context.close();
  });
});

describe('figures', () => {
  test('plain themes: battery, channel use, nodes and firmware, from 1024 px', async () => {
    const o = await bar(ready(87, 12.34));
    expect(await o.visible('.figures > span')).toEqual([
      'Battery 87%',
      'Channel use 12.3%',
      'Nodes 3',
      'Firmware 2.5.6',
    ]);
    await o.page.setViewportSize({ width: 1000, height: 700 });
    expect(await o.visible('.figures > span')).toEqual([]);
    await o.context.close();
  });

  test("battery and channel use follow the radio's own telemetry", async () => {
    const o = await openPage(browser, { commands: connectedRadio() });
    const { page } = o;
    await page.waitForSelector('.radio-pill.on');
    const telemetry = (batteryLevel: number, channelUtilization: number) =>
      fake.mesh(page, 'telemetry', { num: ME, time: Date.now(), data: { deviceMetrics: { batteryLevel, channelUtilization } } });
    await telemetry(87, 12.25);
    await expect.poll(() => page.locator('.figures > span').allInnerTexts()).toEqual(['Battery 87%', 'Channel use 12.3%', 'Nodes 2', 'Firmware 2.5.6']);
    await telemetry(77, 30.5);
    await expect.poll(() => page.locator('.figures > span').allInnerTexts()).toEqual(['Battery 77%', 'Channel use 30.5%', 'Nodes 2', 'Firmware 2.5.6']);
    // Another node's report leaves our figures alone.
    await fake.mesh(page, 'telemetry', { num: 5, time: Date.now(), data: { deviceMetrics: { batteryLevel: 12 } } });
    await telemetry(76, 30.5);
    await expect.poll(() => page.locator('.figures > span').first().innerText()).toBe('Battery 76%');
    await o.context.close();
  });

  // Every theme, at the narrowest wide window and a common one: nothing in the bar is cut off.
  test.each(
    ['light', 'dark', 'night', 'contrast', 'terminal', 'ds', 'pocket'].flatMap((theme) => [1024, 1280].map((width) => [theme, width] as const)),
  )('in %s at %i px the radio pill stays whole beside the location pill and Stop', async (theme, width) => {
    const o = await openPage(browser, {
      width,
      storage: { 'zorvi.theme': theme },
      commands: connectedRadio({
        position_status: {
          result: { active: true, recording: ['survey'], sources: [{ source: 'radio', on: true, fix: null, error: null, detail: null }] },
        },
      }),
    });
    const { page } = o;
    await page.waitForSelector('.radio-pill.on');
    await page.waitForSelector('.location-stop');
    const fit = await page.evaluate(() => {
      const box = (sel: string) => (document.querySelector(sel) as HTMLElement).getBoundingClientRect();
      const bar = document.querySelector('.topbar') as HTMLElement;
      const text = box('.pill-text');
      // A part either shows whole on the pill's line or has wrapped out of sight; none shows in part.
      const parts = [...document.querySelectorAll('.pill-text > span')].map((el) => {
        const e = el as HTMLElement;
        const r = e.getBoundingClientRect();
        const onLine = r.top < text.bottom && r.bottom > text.top && getComputedStyle(e).display !== 'none';
        return { text: e.innerText.trim(), onLine, whole: !onLine || (r.left >= text.left - 0.5 && r.right <= text.right + 0.5 && e.scrollWidth <= e.clientWidth) };
      });
      const children = [...bar.children].filter((c) => (c as HTMLElement).offsetParent !== null).map((c) => c.getBoundingClientRect());
      const overlaps = children.some((a, i) => children.slice(i + 1).some((b) => a.right > b.left + 0.5 && b.right > a.left + 0.5));
      return { overflow: bar.scrollWidth - bar.clientWidth, parts, overlaps, pillRight: box('.radio-pill').right, locationLeft: box('.location-slot').left };
    });
    expect(fit.overflow).toBeLessThanOrEqual(0);
    expect(fit.overlaps).toBe(false);
    expect(fit.pillRight).toBeLessThanOrEqual(fit.locationLeft);
    expect(fit.parts[0]).toEqual({ text: 'Base camp', onLine: true, whole: true });
    expect(fit.parts.filter((p) => !p.whole)).toEqual([]);
    await o.context.close();
  });

  test('USB power, and figures left out when unknown', async () => {
    const o = await bar({ ...ready(101, null), metadata: null });
    expect(await o.visible('.figures > span')).toEqual(['Battery USB', 'Nodes 3']);
    await o.context.close();
  });

  test('Pocket: bars, tags and the clock', async () => {
    const o = await bar(ready(35, 140), { theme: 'pocket' });
    const texts = await o.visible('.pocket-figures > span:not(.pocket-bar)');
    expect(texts.slice(0, -1)).toEqual(['BATTERY', '35%', 'CHANNEL USE', '140.0', 'NODES', '3']);
    expect(texts.at(-1)).toMatch(/^\d{1,2}\/\d{1,2} \d\d:\d\d$/);
    const bars = await o.page.locator('.pocket-bar').evaluateAll((els) =>
      els.map((e) => {
        const fill = e.firstElementChild as HTMLElement;
        return [e.getAttribute('title'), fill.style.width, fill.style.background];
      }),
    );
    expect(bars).toEqual([
      ['Battery 35%', '35%', 'var(--hp-mid)'],
      [null, '100%', 'var(--exp)'],
    ]);
    expect(await o.visible('.figures:not(.pocket-figures) > span')).toEqual([]);
    await o.context.close();
  });

  test.each([
    [null, 0],
    [24, 1],
    [76, 4],
    [150, 4],
  ])('DS: battery %s fills %i gauge cells', async (battery, cells) => {
    const o = await bar(ready(battery, 7.25), { theme: 'ds' });
    expect(await o.page.locator('.ds-gauge .cell.full').count()).toBe(cells);
    expect((await o.visible('.ds-figures > span.w1024'))[0]).toBe('3 nodes · 7.3% air');
    await o.context.close();
  });

  test('the clock shows in Pocket and DS while disconnected, not elsewhere', async () => {
    for (const [theme, count] of [['pocket', 1], ['ds', 1], ['dark', 0]] as const) {
      const o = await bar({ phase: 'disconnected' }, { theme });
      expect(await o.page.locator('.clock').count(), theme).toBe(count);
      await o.context.close();
    }
  });
});

describe('buttons', () => {
  test('word mark, sound and light/dark', async () => {
    const o = await bar({ phase: 'disconnected' }, { theme: 'terminal' });
    const { page } = o;
    expect(await page.locator('.wordmark .term-cursor').count()).toBe(1);
    const sound = page.locator('.icon-btn').first();
    expect(await sound.getAttribute('aria-label')).toBe('Mute sounds');
    expect(await sound.getAttribute('title')).toBe('Sounds on: click to mute');
    await sound.click();
    expect(await sound.getAttribute('aria-label')).toBe('Turn sounds on');
    expect(await sound.getAttribute('aria-pressed')).toBe('true');
    expect(await sound.getAttribute('title')).toBe('Sounds off: click to turn on');
    // Terminal counts as dark: the button goes to light, then to dark.
    await page.click('.theme-toggle');
    expect(await page.getAttribute('html', 'data-theme')).toBe('light');
    expect(await page.locator('.wordmark').innerText()).toBe('Zorvi');
    await page.click('.theme-toggle');
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    await o.context.close();
  });
});
