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

const url = (command: string) =>
  `${HARNESS}/?command=${command}&label=Unlock&busy=${encodeURIComponent('Unlocking…')}&args=${encodeURIComponent('{"passphrase":"x"}')}`;

test('a failing command shows its sentence unchanged beside the button, in the bad colour', async () => {
  const o = await openPage(browser, {
    url: url('storage_unlock'),
    commands: { storage_unlock: { pending: true } },
  });
  const { page } = o;
  const button = page.locator('.action button');
  await button.click();
  // Busy: a spinner and the present participle, and the button is disabled.
  expect(await button.textContent()).toBe('Unlocking…');
  expect(await button.isDisabled()).toBe(true);
  await page.evaluate(() =>
    (window as any).__fake.settle('storage_unlock', { error: 'Wrong passphrase. Nothing was deleted.' }),
  );
  const alert = page.locator('.action [role="alert"]');
  await expect.poll(() => alert.textContent()).toBe('Wrong passphrase. Nothing was deleted.');
  const [colour, bad] = await alert.evaluate((el) => [
    getComputedStyle(el).color,
    getComputedStyle(document.documentElement).getPropertyValue('--bad').trim(),
  ]);
  expect(colour).toBe('rgb(185, 28, 28)');
  expect(bad).toBe('#b91c1c');
  expect(await button.textContent()).toBe('Unlock');

  // The command went out by name with its arguments; a later success clears the sentence.
  const calls = await page.evaluate(() => (window as any).__fake.calls);
  expect(calls.filter((c: any) => c.cmd === 'storage_unlock')).toEqual([
    { cmd: 'storage_unlock', args: { passphrase: 'x' } },
  ]);
  await page.evaluate(() => (window as any).__fake.set('storage_unlock', { result: null }));
  await button.click();
  await expect.poll(() => alert.count()).toBe(0);
  expect(o.refused).toEqual([]);
  await o.context.close();
});

test('a command the back end does not know fails with its sentence too', async () => {
  const o = await openPage(browser, { url: url('no_such_command') });
  await o.page.locator('.action button').click();
  await expect
    .poll(() => o.page.locator('.action [role="alert"]').textContent())
    .toBe('Unknown command no_such_command');
  await o.context.close();
});
