import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, pauseClock, scrollList, type Opened } from './browser';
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
  test('keeps 2000 rows, draws those in view, hops, and sends a packet to a typed node id', async () => {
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
    // Newest first; every kept row is in the table, the ones in view are drawn.
    expect(await page.locator('table.packets').getAttribute('aria-rowcount')).toBe('2001');
    expect(await page.locator('table.packets tr.packet').count()).toBeLessThan(100);
    const hops = await page.locator('table.packets tr.packet td.hops').allTextContents();
    expect(hops[0]).toBe('3');
    expect(hops[1]).toBe('–');
    await scrollList(page, '.packet-scroll', 'end');
    const oldest = page.locator('table.packets tr.packet[aria-rowindex="2001"]');
    await expect.poll(() => oldest.count()).toBe(1);
    await oldest.click();
    await expect.poll(() => page.locator('aside.details pre').last().textContent()).toContain('"id": 2,');
    await page.locator('aside.details button[aria-label="Close"]').click();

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

describe('failures of the log tab', () => {
  test.each([
    ['the keep-logs switch', 'logbook_set', async (p: Page) => p.locator('.keep button[role="switch"]').click()],
    ['opening a saved log', 'logbook_read', async (p: Page) => {
      await p.locator('.saved-button').click();
      await p.locator('.open-chunk').click();
    }],
    ['deleting a saved log', 'logbook_delete', async (p: Page) => {
      await p.locator('.saved-button').click();
      await p.locator('.chunk button[title="Delete"]').click();
    }],
    ['Save as…', 'save_text', async (p: Page) => p.locator('.toolbar button', { hasText: 'Save as…' }).click()],
  ] as const)('%s shows its sentence', async (_name, cmd, act) => {
    const sentence = 'Storage is locked';
    const page = await openLogs({
      [cmd]: { error: sentence },
      'plugin:dialog|save': { result: '/tmp/zorvi-log.txt' },
    });
    await act(page);
    await expect.poll(() => page.locator('.log-error').textContent()).toBe(sentence);
    // Nothing changed behind the sentence.
    expect(await page.locator('.banner').count()).toBe(0);
    expect((await page.locator('.saved-button').textContent())?.trim()).toBe('Saved (1)');
  });
});

describe('tools tab', () => {
  const toolsOf = async (commands: CommandTable = {}) => {
    const page = await openLogs({ gpio_ready: { result: null }, gpio_read: { result: 0 }, gpio_write: { result: null }, ...commands });
    await tab(page, 'Tools');
    return page;
  };
  const result = (page: Page) => page.locator('.gpio-result').textContent();

  test('reads and sets a pin of the chosen node, with the mask of the pin', async () => {
    const page = await toolsOf();
    await expect.poll(() => page.locator('select[name="gpioNode"] option').allTextContents()).toEqual(['Bob']);
    expect(await page.locator('input[name="pin"]').inputValue()).toBe('4');
    for (const [pin, reply, mask, text] of [
      ['0', 1, 1, 'GPIO 0 on Bob is high (1)'],
      ['63', 0, 2 ** 63, 'GPIO 63 on Bob is low (0)'],
      ['5', true, 32, 'GPIO 5 on Bob is high (1)'],
    ] as const) {
      await fake.set(page, 'gpio_read', { result: reply });
      await page.locator('input[name="pin"]').fill(pin);
      await page.locator('.gpio button', { hasText: 'Read' }).click();
      await expect.poll(() => result(page)).toBe(text);
      expect((await fake.calls(page, 'gpio_read')).at(-1)).toEqual({ node: 5, mask });
    }
    await page.locator('input[name="pin"]').fill('4');
    await page.locator('.gpio button', { hasText: 'Set high' }).click();
    await expect.poll(() => result(page)).toBe('Asked Bob to set GPIO 4 high (1)');
    await page.locator('.gpio button', { hasText: 'Set low' }).click();
    await expect.poll(() => result(page)).toBe('Asked Bob to set GPIO 4 low (0)');
    expect(await fake.calls(page, 'gpio_write')).toEqual([
      { node: 5, pin: 4, value: 1 },
      { node: 5, pin: 4, value: 0 },
    ]);

    // A pin that does not exist is refused here; the back end's sentence shows in red.
    await page.locator('input[name="pin"]').fill('64');
    await page.locator('.gpio button', { hasText: 'Set high' }).click();
    await expect.poll(() => page.locator('.gpio-error').textContent()).toBe("GPIO 64 doesn't exist (0 to 63)");
    expect(await fake.calls(page, 'gpio_write')).toHaveLength(2);
    expect(await page.locator('.gpio-result').count()).toBe(0);
    const silent = 'No answer from !00000005 within 20s (out of range, asleep, or busy?)';
    await fake.set(page, 'gpio_read', { error: silent });
    await page.locator('input[name="pin"]').fill('4');
    await page.locator('.gpio button', { hasText: 'Read' }).click();
    await expect.poll(() => page.locator('.gpio-error').textContent()).toBe(silent);
  });

  test('the buttons wait for a running request', async () => {
    const page = await toolsOf({ gpio_read: { pending: true } });
    await page.locator('.gpio button', { hasText: 'Read' }).click();
    await expect.poll(() => page.locator('.gpio button', { hasText: 'Set low' }).isDisabled()).toBe(true);
    await fake.settle(page, 'gpio_read', { result: 16 });
    await expect.poll(() => result(page)).toBe('GPIO 4 on Bob is high (1)');
    expect(await page.locator('.gpio button', { hasText: 'Set low' }).isDisabled()).toBe(false);
  });

  test('without a gpio channel the reason replaces the form; without a radio, a hint', async () => {
    const reason =
      'No channel named "gpio". Add one with the same key on both radios (Radio settings › Channels, or --ch-add gpio), so only your radios can use this';
    const page = await toolsOf({ gpio_ready: { error: reason } });
    await expect.poll(() => page.locator('.gpio .warn-box').textContent()).toBe(reason);
    expect(await page.locator('.gpio button', { hasText: 'Read' }).count()).toBe(0);

    // Connected again with the channel in place: asked again, and the form is back.
    await fake.set(page, 'gpio_ready', { result: null });
    await fake.emit(page, 'radio', { type: 'status', phase: 'disconnected', target: null, detail: null });
    await expect.poll(() => page.locator('.gpio p.faint').textContent()).toBe('Connect a radio first.');
    const target = { kind: 'tcp', host: '127.0.0.1', port: 4403 };
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target, detail: null });
    await expect.poll(() => page.locator('.gpio button', { hasText: 'Read' }).count()).toBe(1);
    expect(await page.locator('.gpio .warn-box').count()).toBe(0);
    expect(await fake.calls(page, 'gpio_ready')).toHaveLength(2);
  });

  test('the command lines follow the choices and copy with a check mark for 1.5 s', async () => {
    const page = await toolsOf({ 'plugin:clipboard-manager|write_text': { result: null } });
    await page.clock.install();
    const lines = () => page.locator('.command code').allTextContents();
    expect(await lines()).toEqual(['zorvi --host 127.0.0.1 --slog --power-ppk2-meter', 'sudo zorvi --host 127.0.0.1 --tunnel']);
    expect(await page.locator('input[name="volts"]').count()).toBe(0);
    await page.locator('select[name="equipment"]').selectOption('riden');
    await page.locator('input[name="ridenPort"]').fill('/dev/ttyUSB1');
    await page.locator('input[name="volts"]').fill('4.2');
    await page.locator('input[name="stress"]').check();
    await expect
      .poll(async () => (await lines())[0])
      .toBe('zorvi --host 127.0.0.1 --slog --power-riden /dev/ttyUSB1 --power-voltage 4.2 --power-stress');

    const power = page.locator('.power .copy');
    expect(await power.getAttribute('title')).toBe('Copy');
    // The page's clock stands still from here, so only runFor moves the check mark's 1.5 s along,
    // however slowly the machine runs the steps between.
    await pauseClock(page, 1000);
    await power.click();
    await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([
      { text: 'zorvi --host 127.0.0.1 --slog --power-riden /dev/ttyUSB1 --power-voltage 4.2 --power-stress' },
    ]);
    await expect.poll(() => power.locator('svg.lucide-check').count()).toBe(1);
    expect(await page.locator('.tunnel .copy svg.lucide-check').count()).toBe(0);
    await page.clock.runFor(1400);
    expect(await power.locator('svg.lucide-check').count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => power.locator('svg.lucide-check').count()).toBe(0);

    await page.locator('.tunnel .command').click({ button: 'right' });
    await page.locator('.menu .menu-item', { hasText: 'Copy the command' }).click();
    await expect
      .poll(async () => (await fake.calls(page, 'plugin:clipboard-manager|write_text')).at(-1))
      .toEqual({ text: 'sudo zorvi --host 127.0.0.1 --tunnel' });
  });
});

describe('a console flood', () => {
  test('with the Logs view open, lines are drawn at the next frame, never per line, and only those in view', async () => {
    const page = await openLogs();
    const seen = await page.evaluate(async () => {
      const emit = (window as any).__fake.emit;
      const lines = document.querySelector('.lines')!;
      const watch = new MutationObserver(() => {});
      watch.observe(lines, { childList: true, subtree: true, characterData: true });
      const settled = async () => {
        for (let i = 0; i < 5; i++) await new Promise<void>((r) => queueMicrotask(r));
      };
      const frame = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
      const last = () => {
        const t = lines.querySelectorAll('.line .text');
        return t[t.length - 1]?.textContent ?? null;
      };
      const out: { between: number; after: string | null; drawn: number }[] = [];
      let n = 0;
      // A small burst and a flood larger than the log keeps: nothing changes on the page until the
      // next frame, then the newest line is in view.
      for (const size of [50, 20_000]) {
        await frame();
        watch.takeRecords();
        for (let i = 0; i < size; i++) emit('radio', { type: 'log', line: `flood ${n++}` });
        await settled();
        const between = watch.takeRecords().length;
        await frame();
        out.push({ between, after: last(), drawn: lines.querySelectorAll('.line').length });
      }
      return out;
    });
    expect(seen).toEqual([
      { between: 0, after: 'flood 49', drawn: expect.any(Number) },
      { between: 0, after: 'flood 20049', drawn: expect.any(Number) },
    ]);
    for (const s of seen) expect(s.drawn).toBeLessThan(200);
  });
});
