import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { connectedRadio, fake } from './chat-fixture';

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

const chunk = { id: 600, start: Date.UTC(2026, 0, 2, 10, 0), bytes: 2500 };

async function openLogs(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      logbook_status: { result: { enabled: false, chunks: [chunk], error: null } },
      logbook_read: { result: [{ t: chunk.start, source: 'radio', text: 'from the saved log' }] },
      logbook_delete: { result: { enabled: false, chunks: [], error: null } },
      send_raw_packet: { result: 0x1234567 },
      gps_ports: { result: [{ port: '/dev/pts/9', label: 'USB GNSS', likelyGps: true }] },
      serial_monitor_start: { result: null },
      serial_monitor_write: { result: null },
      serial_monitor_stop: { result: null },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="logs"]');
  await page.waitForSelector('.logs-view');
  return page;
}

const tab = (page: Page, name: string) => page.locator('.tabs button', { hasText: name }).click();

describe('log tab', () => {
  test('line colours, and deleting the open saved log returns to the live log', async () => {
    const page = await openLogs();
    for (const line of ['a warning in lower case', 'Failed to reach the radio', 'WARN | low battery'])
      await fake.emit(page, 'radio', { type: 'log', line });
    const tones = () =>
      page.locator('.lines .line').evaluateAll((rows) => rows.map((r) => [r.querySelector('.text')?.textContent, r.className]));
    await expect.poll(async () => (await tones()).filter(([t]) => t?.includes('warn') || t?.includes('Fail') || t?.includes('WARN')))
      .toHaveLength(3);
    const byText = Object.fromEntries(await tones());
    expect(byText['a warning in lower case']).toContain('tone-normal');
    expect(byText['Failed to reach the radio']).toContain('tone-error');
    expect(byText['WARN | low battery']).toContain('tone-warn');

    await page.locator('.saved-button').click();
    await page.locator('.open-chunk').click();
    await expect.poll(() => page.locator('.lines .text').allTextContents()).toEqual(['from the saved log']);
    expect(await page.locator('.banner').isVisible()).toBe(true);
    await page.locator('.saved-button').click();
    await page.locator('.chunk button[title="Delete"]').click();
    await expect.poll(() => fake.calls(page, 'logbook_delete')).toEqual([{ id: 600 }]);
    await expect.poll(() => page.locator('.banner').count()).toBe(0);
    expect(await page.locator('.lines .text').allTextContents()).toContain('Failed to reach the radio');
  });
});

describe('packets tab', () => {
  test('keeps 2000 rows, shows 500, hops, and sends a packet to a typed node id', async () => {
    const page = await openLogs();
    await tab(page, 'Packets');
    await page.evaluate(() => {
      const emit = (window as any).__fake.emit;
      for (let i = 1; i <= 2001; i++) {
        const decoded = { portnum: 'PRIVATE_APP', payload: 'AQ==' };
        const packet = { from: 5, to: 4294967295, id: i, hopStart: i === 2001 ? 7 : 0, hopLimit: 4, decoded };
        emit('radio', { type: 'fromRadio', msg: { packet } });
      }
    });
    await expect.poll(() => page.locator('.count').textContent()).toBe('2000 since Zorvi started (kept in memory only)');
    expect(await page.locator('table.packets tbody tr').count()).toBe(500);
    const hops = await page.locator('table.packets tbody tr td.hops').allTextContents();
    expect(hops[0]).toBe('3');
    expect(hops[1]).toBe('–');

    await page.locator('button', { hasText: 'Send a packet' }).click();
    await page.locator('select[name="to"]').selectOption('custom');
    for (const [typed, to] of [
      ['!A3F2C19E', 0xa3f2c19e],
      ['!123', 123],
      ['10002000', 0x10002000],
    ] as const) {
      await page.locator('input[name="custom"]').fill(typed);
      await page.locator('form.sender button[type="submit"]').click();
      await expect.poll(async () => (await fake.calls(page, 'send_raw_packet')).at(-1)?.packet.to).toBe(to);
    }
    await expect.poll(() => page.locator('form.sender [role="status"]').textContent()).toBe('Sent (id 01234567)');
    const before = (await fake.calls(page, 'send_raw_packet')).length;
    await page.locator('input[name="custom"]').fill('12ab');
    await page.locator('form.sender button[type="submit"]').click();
    await expect.poll(() => page.locator('form.sender [role="status"]').textContent()).toBe(
      "That node ID doesn't look right: use !a3f2c19e",
    );
    expect(await fake.calls(page, 'send_raw_packet')).toHaveLength(before);
    const last = (await fake.calls(page, 'send_raw_packet')).at(-1);
    expect(last).toEqual({
      packet: { to: 0x10002000, channel: 0, port: 1, encoding: 'text', payload: '', wantAck: false, wantResponse: false, hopLimit: null },
    });
  });
});

describe('serial monitor tab', () => {
  test('watches the listed port, shows its lines and sends with CR LF', async () => {
    const page = await openLogs();
    await tab(page, 'Serial monitor');
    await expect.poll(() => page.locator('select[aria-label="Port"] option').allTextContents()).toEqual(['USB GNSS (/dev/pts/9)']);
    await page.locator('button', { hasText: 'Watch' }).click();
    await expect.poll(() => fake.calls(page, 'serial_monitor_start')).toEqual([{ port: '/dev/pts/9', baud: 115200 }]);
    await fake.emit(page, 'serialMonitor', { line: '$GPGGA,1' });
    await page.locator('select[aria-label="Line ending"]').selectOption('crlf');
    await page.locator('input[aria-label="Line to send"]').fill('hello');
    await page.locator('form.send-line button').click();
    await expect.poll(() => fake.calls(page, 'serial_monitor_write')).toEqual([{ text: 'hello', newline: 'crlf' }]);
    await fake.emit(page, 'serialMonitor', { closed: 'Stopped watching /dev/pts/9' });
    await expect.poll(() => page.locator('.serial-output .line').allTextContents()).toEqual([
      '— Watching /dev/pts/9 at 115200 baud',
      '$GPGGA,1',
      '> hello',
      '— Stopped watching /dev/pts/9',
    ]);
    expect(await page.locator('input[aria-label="Line to send"]').isDisabled()).toBe(true);
  });
});
