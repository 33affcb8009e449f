import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';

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

const finding = (over: object) => ({
  id: 'x', level: 'ok', title: '', detail: '', fix: null, fixLabel: null, commands: [], link: null, ...over,
});

const blocked = [
  finding({
    id: 'access', level: 'warn', title: 'This computer may block access to USB radios', fix: 'install-udev',
    fixLabel: 'Install the rule', commands: ['sudo usermod -aG dialout $USER'],
  }),
  finding({ id: 'ble', title: '<b>Bluetooth</b> is available' }),
];

describe('computer checks', () => {
  test('the Radios toggle lists findings as text, and the fix leaves its reply and checks again', async () => {
    opened = await openPage(browser, {
      commands: {
        list_devices: { result: [] },
        radio_snapshot: { result: { target: null, snapshot: null } },
        diagnostics_run: { result: blocked },
        diagnostics_fix: { result: 'Installed. Unplug and replug your radio.' },
      },
    });
    const page = opened.page;
    await page.waitForSelector('.radios-view');
    await page.getByRole('button', { name: 'Radio not showing up? Run diagnostics' }).click();
    await page.getByText('This computer may block access to USB radios').waitFor();
    expect(await page.locator('.computer-checks code').textContent()).toBe('sudo usermod -aG dialout $USER');
    // Product names and other texts are shown, never read as markup.
    await page.getByText('<b>Bluetooth</b> is available').waitFor();

    await page.evaluate(() =>
      (window as any).__fake.set('diagnostics_run', {
        result: [{ id: 'access', level: 'ok', title: 'USB radio access is set up', detail: '', fix: null,
                   fixLabel: null, commands: [], link: null }],
      }),
    );
    await page.getByRole('button', { name: 'Install the rule' }).click();
    await page.getByText('USB radio access is set up').waitFor();
    await page.getByText('Installed. Unplug and replug your radio.').waitFor();
    const fixes = await page.evaluate(() =>
      (window as any).__fake.calls.filter((c: any) => c.cmd === 'diagnostics_fix').map((c: any) => c.args),
    );
    expect(fixes).toEqual([{ id: 'install-udev' }]);
    await page.getByRole('button', { name: 'Hide diagnostics' }).click();
    expect(await page.locator('.computer-checks').count()).toBe(0);
  });

  test("a finding's link opens with the desktop's handler; a refusal is said under it", async () => {
    opened = await openPage(browser, {
      commands: {
        list_devices: { result: [] },
        radio_snapshot: { result: { target: null, snapshot: null } },
        diagnostics_run: {
          result: [finding({ id: 'driver', level: 'warn', title: 'No driver for this USB bridge', fixLabel: 'Get the driver', link: 'https://example.org/driver' })],
        },
        'plugin:opener|open_url': { result: null },
      },
    });
    const page = opened.page;
    await page.waitForSelector('.radios-view');
    await page.getByRole('button', { name: 'Radio not showing up? Run diagnostics' }).click();
    await page.evaluate(() => {
      (window as any).__windowOpens = 0;
      window.open = () => ((window as any).__windowOpens++, null);
    });
    const button = page.getByRole('button', { name: 'Get the driver' });
    await button.click();
    const calls = () =>
      page.evaluate(() => (window as any).__fake.calls.filter((c: any) => c.cmd === 'plugin:opener|open_url').map((c: any) => c.args));
    await expect.poll(calls).toEqual([{ url: 'https://example.org/driver' }]);
    expect(await page.locator('.computer-checks .note').count()).toBe(0);
    // Nothing went through the page's own window opening, which the web view drops.
    expect(await page.evaluate(() => (window as any).__windowOpens)).toBe(0);
    expect(opened.refused).toEqual([]);

    await page.evaluate(() =>
      (window as any).__fake.set('plugin:opener|open_url', { error: 'The link couldn\'t be opened: no handler' }),
    );
    await button.click();
    await expect.poll(() => page.locator('.computer-checks .note.failed').textContent()).toBe("The link couldn't be opened: no handler");
  });

  test('a failing run shows its error and Check again, never Checking… for ever', async () => {
    opened = await openPage(browser, {
      commands: {
        list_devices: { result: [] },
        radio_snapshot: { result: { target: null, snapshot: null } },
        diagnostics_run: { error: 'The checks could not run' },
      },
    });
    const page = opened.page;
    await page.waitForSelector('.radios-view');
    await page.getByRole('button', { name: 'Radio not showing up? Run diagnostics' }).click();
    await page.getByText('The checks could not run').waitFor();
    expect(await page.getByText('Checking…').count()).toBe(0);
    await page.evaluate(() => (window as any).__fake.set('diagnostics_run', { result: [] }));
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.waitForFunction(() => !document.querySelector('.computer-checks .error'));
  });
});
