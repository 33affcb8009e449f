import { afterAll, beforeAll, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { HARNESS, launch, openPage } from './browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const open = () => openPage(browser, { url: `${HARNESS}/?component=overlays` });
const titles = (page: import('playwright-core').Page) =>
  page.locator('[role="dialog"]').evaluateAll((d) => d.map((x) => x.getAttribute('aria-label')));

test('a busy dialog lets Escape reach the one below; once idle it closes first', async () => {
  const { page, context } = await open();
  expect(await titles(page)).toEqual(['Lower', 'Upper']);
  await page.evaluate(() => (window as any).__overlays.setBusy(true));
  await page.keyboard.press('Escape');
  expect(await titles(page)).toEqual(['Upper']);
  // Busy: neither Escape nor the backdrop closes it.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  expect(await titles(page)).toEqual(['Upper']);
  await page.evaluate(() => (window as any).__overlays.setBusy(false));
  await page.keyboard.press('Escape');
  expect(await titles(page)).toEqual([]);
  await context.close();
});

test('the backdrop and the close button close only their own dialog', async () => {
  const { page, context } = await open();
  await page.mouse.click(5, 5);
  expect(await titles(page)).toEqual(['Lower']);
  await page.click('[aria-label="Lower"] [aria-label="Close"]');
  expect(await titles(page)).toEqual([]);
  await context.close();
});

test('a switch reports the opposite state and its owner decides', async () => {
  const { page, context } = await open();
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  const sw = page.getByRole('switch', { name: 'Share position' });
  expect(await sw.getAttribute('aria-checked')).toBe('false');
  await sw.click();
  expect(await sw.getAttribute('aria-checked')).toBe('true');
  await page.evaluate(() => (window as any).__overlays.setLocked(true));
  await sw.click();
  expect(await sw.getAttribute('aria-checked')).toBe('true');
  expect(await page.evaluate(() => [...(window as any).__overlays.reports])).toEqual([true, false]);
  const knob = await sw.locator('.knob').evaluate((k) => getComputedStyle(k).transform);
  expect(knob).toBe('matrix(1, 0, 0, 1, 18, 0)');
  await context.close();
});
