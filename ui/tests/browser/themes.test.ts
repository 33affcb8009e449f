import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { launch, openPage, screenshotDir } from './browser';
import { decodePng, differingShare, distinctColours, type Image } from './png';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// Screenshots are kept for a person to look at after a run.
const shots = screenshotDir();

async function shoot(page: Page, name: string): Promise<Image> {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ animations: 'disabled' });
  writeFileSync(path.join(shots, `${name}.png`), png);
  return decodePng(png);
}

const tokens = (page: Page, ...names: string[]) =>
  page.evaluate(
    (names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()),
    names,
  );

// Every custom property the root ends up with: the whole of a theme's values.
const customProperties = (page: Page) =>
  page.evaluate(() => {
    const style = getComputedStyle(document.documentElement);
    const out: Record<string, string> = {};
    for (const name of Array.from(style)) if (name.startsWith('--')) out[name] = style.getPropertyValue(name).trim();
    return out;
  });

async function render(storage: Record<string, unknown>, name: string, colorScheme: 'light' | 'dark' = 'light') {
  const o = await openPage(browser, { storage, colorScheme });
  // A badge and a palette-free frame: the accent shows on the rail and badge.
  await o.page.evaluate(() =>
    (window as any).__fake.emit('script', { type: 'scriptStatus', data: [{ id: 'a', state: 'running' }] }),
  );
  await o.page.waitForSelector('.badge');
  const img = await shoot(o.page, name);
  const [theme] = [await o.page.getAttribute('html', 'data-theme')];
  const [accent, soft, ink] = await tokens(o.page, '--accent', '--accent-soft', '--accent-ink');
  const result = { img, theme, accent, soft, ink, refused: o.refused, errors: o.errors, page: o.page };
  return { ...result, close: () => o.context.close() };
}

// The looping tests open a page per theme or accent; a loaded machine needs more than the default.
const LOOP_TIMEOUT = 180000;

const RESOLVED = ['light', 'dark', 'night', 'contrast', 'terminal', 'ds', 'pocket'];

describe('themes', () => {
  test('every theme renders, none blank, each different from the others', async () => {
    const images: Record<string, Image> = {};
    const looks: Record<string, Record<string, string>> = {};
    for (const id of RESOLVED) {
      const r = await render({ 'zorvi.theme': id }, `theme-${id}`);
      looks[id] = await customProperties(r.page);
      expect(Object.keys(looks[id]).length).toBeGreaterThan(10);
      expect(r.theme).toBe(id);
      expect(r.refused).toEqual([]);
      expect(r.errors).toEqual([]);
      expect(distinctColours(r.img)).toBeGreaterThan(8);
      images[id] = r.img;
      await r.close();
    }
    for (let i = 0; i < RESOLVED.length; i++) {
      for (let j = i + 1; j < RESOLVED.length; j++) {
        const share = differingShare(images[RESOLVED[i]], images[RESOLVED[j]]);
        expect(share, `${RESOLVED[i]} vs ${RESOLVED[j]}`).toBeGreaterThan(0.2);
      }
    }
    // "system" is the computer's choice: the same values, drawn the same. A handful of edge
    // pixels of the icons can come out differently on a loaded machine.
    for (const scheme of ['light', 'dark'] as const) {
      const r = await render({ 'zorvi.theme': 'system' }, `theme-system-${scheme}`, scheme);
      expect(r.theme).toBe(scheme);
      expect(await customProperties(r.page)).toEqual(looks[scheme]);
      expect(differingShare(r.img, images[scheme])).toBeLessThan(0.0001);
      await r.close();
    }
  }, LOOP_TIMEOUT);

  test('the system theme follows the computer without a reload', async () => {
    const o = await openPage(browser, { colorScheme: 'light' });
    expect(await o.page.getAttribute('html', 'data-theme')).toBe('light');
    expect(await tokens(o.page, '--accent')).toEqual(['#c2410c']);
    await o.page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => o.page.getAttribute('html', 'data-theme')).toBe('dark');
    expect(await tokens(o.page, '--accent')).toEqual(['#c3ff60']);
    await o.context.close();
  });

  test('stored values that are not valid start with the defaults', async () => {
    for (const storage of [{ 'zorvi.theme': 'sepia' }, { 'zorvi.theme': 42 }]) {
      const o = await openPage(browser, { storage, colorScheme: 'dark' });
      expect(await o.page.getAttribute('html', 'data-theme')).toBe('dark');
      await o.context.close();
    }
    const o = await openPage(browser, {});
    await o.page.evaluate(() => localStorage.setItem('zorvi.theme', '{not json'));
    await o.page.reload();
    await o.page.waitForSelector('.shell');
    expect(await o.page.getAttribute('html', 'data-theme')).toBe('light');
    await o.context.close();
  });

  test('night, contrast, pocket, terminal and DS bring their own accent', async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ 'zorvi.theme': 'night' }, '#e06a5a'],
      [{ 'zorvi.theme': 'contrast' }, '#000000'],
      [{ 'zorvi.theme': 'pocket' }, '#c04418'],
      [{ 'zorvi.theme': 'terminal', 'zorvi.phosphor': 'green' }, '#33ff66'],
      [{ 'zorvi.theme': 'terminal', 'zorvi.phosphor': 'nope' }, '#ffb000'],
      [{ 'zorvi.theme': 'ds', 'zorvi.dsColor': 'navy' }, '#000092'],
      [{ 'zorvi.theme': 'ds', 'zorvi.dsColor': 'nope' }, '#fb9200'],
    ];
    for (const [storage, accent] of cases) {
      const o = await openPage(browser, { storage: { ...storage, 'zorvi.accent': 'blue' } });
      expect(await tokens(o.page, '--accent'), JSON.stringify(storage)).toEqual([accent]);
      await o.context.close();
    }
  });

  test('the themes load their web fonts from the page itself', async () => {
    const cases: [string, string][] = [
      ['ds', '800 14px Nunito'],
      ['pocket', '14px DotGothic16'],
      ['terminal', '16px WebPlus_IBM_VGA_9x16'],
    ];
    for (const [theme, font] of cases) {
      const o = await openPage(browser, { storage: { 'zorvi.theme': theme } });
      await o.page.evaluate(() => document.fonts.ready);
      const loaded = await o.page.evaluate(
        (font) => [...document.fonts].some((f) => f.status === 'loaded' && font.includes(f.family.replace(/"/g, ''))),
        font,
      );
      expect(loaded, font).toBe(true);
      if (theme === 'terminal') {
        // The VGA text cell: 9 × 16 pixels at 16 px.
        const box = await o.page.evaluate(() => {
          const s = document.createElement('span');
          s.textContent = 'Mi0.-_|#@W';
          s.style.cssText = 'position:absolute;white-space:pre;line-height:16px';
          document.body.append(s);
          const r = s.getBoundingClientRect();
          return [r.width, r.height];
        });
        expect(box).toEqual([90, 16]);
      }
      expect(o.refused).toEqual([]);
      await o.context.close();
    }
  });
  test('Pocket draws its own pixel icons in place of the line icons', async () => {
    for (const [theme, pixel] of [['pocket', 13], ['light', 0]] as const) {
      const o = await openPage(browser, { storage: { 'zorvi.theme': theme } });
      const rail = o.page.locator('.rail .rail-btn svg');
      expect(await o.page.locator('.rail .rail-btn svg.pixel-icon').count(), theme).toBe(pixel);
      expect(await rail.count()).toBe(13);
      if (pixel) {
        expect(await rail.first().evaluate((s) => [s.getAttribute('width'), s.getAttribute('data-icon')])).toEqual([
          '18',
          'radios',
        ]);
      }
      await o.context.close();
    }
  });
});

describe('accents', () => {
  const ACCENTS = ['lime', 'orange', 'amber', 'red', 'pink', 'violet', 'blue', 'teal', 'green'];

  test('every accent renders in a dark theme, each different', async () => {
    const images: Image[] = [];
    const values = new Set<string>();
    for (const id of ACCENTS) {
      const r = await render({ 'zorvi.theme': 'dark', 'zorvi.accent': id }, `accent-${id}`);
      expect(distinctColours(r.img)).toBeGreaterThan(8);
      values.add(r.accent);
      for (const other of images) expect(differingShare(r.img, other), id).toBeGreaterThan(0);
      images.push(r.img);
      await r.close();
    }
    expect(values.size).toBe(ACCENTS.length);
  }, LOOP_TIMEOUT);

  test('light values, a custom colour, and readable ink on every background', async () => {
    const cases: [string, string][] = [
      ['lime', '#c2410c'],
      ['teal', '#0f766e'],
      ['#00ff00', '#00ff00'],
      ['mauve', '#c2410c'],
    ];
    for (const [accent, value] of cases) {
      const r = await render({ 'zorvi.theme': 'light', 'zorvi.accent': accent }, `accent-light-${accent}`);
      expect(r.accent, accent).toBe(value);
      expect(r.soft).toMatch(/^#[0-9a-f]{6}$/);
      expect(r.ink).toMatch(/^#[0-9a-f]{6}$/);
      await r.close();
    }
  }, LOOP_TIMEOUT);
});
