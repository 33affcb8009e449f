import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, ME, connectedRadio, fake } from './chat-fixture';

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

const now = Date.now();
const minute = Math.floor(now / 60_000) * 60_000;
const report = (ago: number, deviceMetrics: Record<string, number>) => ({ time: now - ago, data: { deviceMetrics } });

async function openStats(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      telemetry_nodes: { result: [{ num: BOB, count: 12, latest: now - 120_000 }] },
      telemetry: {
        result: [
          report(3_600_000, { batteryLevel: 90, voltage: 4.1, channelUtilization: 12.5, airUtilTx: 1.5 }),
          report(1_800_000, { batteryLevel: 88, voltage: 4.05, channelUtilization: 30.25, airUtilTx: 2 }),
        ],
      },
      packet_stats: {
        result: {
          total: 42,
          encrypted: 3,
          viaMqtt: 0,
          byPort: { POSITION_APP: 10, TEXT_MESSAGE_APP: 29, PAXCOUNTER_APP: 3 },
          perMinute: [
            [minute, 5],
            [minute - 120_000, 10],
          ],
        },
      },
      'plugin:clipboard-manager|write_text': { result: null },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="stats"]');
  await page.waitForSelector('.stats-view .charts');
  return page;
}

const menuItem = (page: Page, label: string) => page.locator('.menu-item', { hasText: label });

describe('stats view', () => {
  test('cards, charts, the node selector and the packets of the last hour', async () => {
    const page = await openStats();
    const cards = await page.locator('.summary').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.label')?.textContent, e.querySelector('.value')?.textContent, e.querySelector('.detail')?.textContent]),
    );
    expect(cards).toEqual([
      ['Battery', '88%', '4.05 V'],
      ['Channel use', '30.3%', 'Busy: messages may be delayed'],
      ['Airtime (sending)', '2.0%', 'of the last hour'],
    ]);
    expect(await page.locator('.chart-card h2').allTextContents()).toEqual([
      'Battery',
      'Voltage',
      "Channel use (everyone's traffic)",
      'Airtime (this radio transmitting)',
    ]);
    expect(await page.locator('[data-metric="battery"] path.line').count()).toBe(1);
    expect(await page.locator('select option').allTextContents()).toEqual([
      'Base camp (this radio)',
      'Bob · 12 reports, last 2 min ago',
    ]);
    expect(await fake.calls(page, 'telemetry')).toEqual([{ node: ME, since: expect.any(Number) }]);

    await expect.poll(() => page.locator('.packets .total').textContent()).toContain('42 from other radios');
    expect(await page.locator('.packets .total').textContent()).toContain("3 on channels you don't have");
    expect(await page.locator('.packets .total').textContent()).not.toContain('MQTT');
    expect(await page.locator('.packets path.bar').count()).toBe(2);
    expect(await page.locator('.by-type li').allTextContents()).toEqual(['Messages29', 'Positions10', 'paxcounter3']);

    // A live report from the node shown adds to its charts; one from another node does not.
    await fake.mesh(page, 'telemetry', { num: BOB, time: now, data: { deviceMetrics: { batteryLevel: 5 } } });
    await fake.mesh(page, 'telemetry', { num: ME, time: now, data: { deviceMetrics: { batteryLevel: 101 } } });
    await expect.poll(() => page.locator('.summary .value').first().textContent()).toBe('Plugged in');

    // Another node and range reload.
    await fake.set(page, 'telemetry', { result: [] });
    await page.locator('select').selectOption(String(BOB));
    await page.locator('.ranges button', { hasText: '7 days' }).click();
    await expect.poll(() => page.locator('.stats-view .empty').textContent()).toContain('No telemetry from Bob in the last 7 days.');
    const asked = (await fake.calls(page, 'telemetry')).at(-1) as { node: number; since: number };
    expect(asked.node).toBe(BOB);
    expect(Date.now() - asked.since).toBeGreaterThanOrEqual(604_800_000);
    expect(await page.locator('.ranges button[aria-checked="true"]').textContent()).toBe('7 days');
  });

  test('a narrow voltage scale reads apart, and the time axis spans the chosen range', async () => {
    const page = await openStats({
      telemetry: { result: [report(3_600_000, { voltage: 3.97 }), report(1_800_000, { voltage: 4.01 })] },
    });
    const axis = (metric: string) => page.locator(`[data-metric="${metric}"] text.axis`).allTextContents().then((t) => t.map((s) => s.trim()));
    await expect.poll(async () => (await axis('voltage')).slice(0, 3)).toEqual(['3.97', '3.99', '4.01']);
    // An hour of reports still spans the range: 24 hours read as weekday and time, 7 days as dates.
    expect((await axis('voltage'))[3]).toMatch(/^[^\d\s]+,? \d/);
    await page.locator('.ranges button', { hasText: '7 days' }).click();
    await expect.poll(async () => (await axis('voltage'))[3]).toMatch(/^\D+ \d{1,2}$/);
  });

  test('the chart menu copies, and a failed save shows its sentence under the chart', async () => {
    const page = await openStats({
      'plugin:dialog|save': { result: '/nowhere/Battery.csv' },
      save_text: { error: 'Permission denied (os error 13)' },
    });
    await page.locator('[data-metric="battery"]').click({ button: 'right' });
    expect(await page.locator('.menu .menu-label').allTextContents()).toEqual([
      'Copy the latest value',
      'Copy all values (CSV)',
      'Save as CSV…',
    ]);
    await menuItem(page, 'Copy all values (CSV)').click();
    await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toHaveLength(1);
    const [copied] = (await fake.calls(page, 'plugin:clipboard-manager|write_text')) as { text: string }[];
    expect(copied.text.split('\n')).toEqual([
      'time,Battery (%)',
      `${new Date(now - 3_600_000).toISOString()},90`,
      `${new Date(now - 1_800_000).toISOString()},88`,
    ]);

    await page.locator('[data-metric="battery"]').click({ button: 'right' });
    await menuItem(page, 'Save as CSV…').click();
    await expect.poll(() => page.locator('[data-metric="battery"] .error-text').textContent()).toBe(
      'Permission denied (os error 13)',
    );
    expect(await fake.calls(page, 'plugin:dialog|save')).toEqual([
      { defaultPath: 'Battery.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ]);
  });

  test('another node offers fresh battery and signal, which opens it in the Nodes view', async () => {
    const page = await openStats();
    await page.locator('select').selectOption(String(BOB));
    await page.waitForSelector('[data-metric="battery"]');
    await page.locator('[data-metric="battery"]').click({ button: 'right' });
    await menuItem(page, 'Ask for fresh battery and signal').click();
    await expect.poll(() => page.locator('.rail .rail-btn[data-view="nodes"]').getAttribute('aria-current')).toBe('page');
  });
});
