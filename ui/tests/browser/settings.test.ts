import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import path from 'node:path';
import { launch, pauseClock, openPage, screenshotDir, type Opened } from './browser';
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

const keyring = { mode: 'keyring', unlocked: true, keyFile: false, retentionDays: 90, error: null, open: null };
const hardenedOpen = { ...keyring, mode: 'passphrase' };

const backEnd = (over: CommandTable = {}): CommandTable => ({
  storage_status: { result: keyring },
  app_info: { result: { version: '0.1.0', os: 'linux', dataDir: '/home/me/.local/share/zorvi', backupsDir: '/home/me/backups' } },
  tray_set: { result: true },
  radio_set_no_nodes: { result: null },
  storage_set_passphrase: { result: null },
  storage_set_retention: { result: null },
  wipe_data: { result: { messages: 1, surveys: 0, positions: 0 } },
  panic_wipe: { pending: true },
  list_devices: { result: [] },
  radio_snapshot: { result: { target: null, snapshot: null } },
  conversations: { result: [] },
  list_nodes: { result: [] },
  ...over,
});

async function openSettings(commands: CommandTable = backEnd(), clock = false): Promise<Page> {
  opened = await openPage(browser, { commands });
  const { page } = opened;
  if (clock) {
    // Paused, so time moves only when the test says: a loaded machine can't finish a hold early.
    await page.clock.install();
    await pauseClock(page, 1000);
  }
  await page.click('.rail .rail-btn[data-view="settings"]');
  await page.waitForSelector('.app-settings');
  return page;
}

const dialog = (page: Page) => page.locator('.dialog');

describe('Hardened mode dialog', () => {
  test('the strength line, the repetition, and "Forever" sent as none', async () => {
    const page = await openSettings();
    await page.click('button[role="switch"][aria-label="Hardened mode"]');
    expect(await dialog(page).getAttribute('aria-label')).toBe('Turn on Hardened mode');
    expect(await page.locator('button[role="switch"][aria-label="Hardened mode"]').getAttribute('aria-checked')).toBe('false');
    const [pass, repeat] = [page.locator('.dialog input[type="password"]').nth(0), page.locator('.dialog input[type="password"]').nth(1)];
    const strength = () => page.locator('.strength').getAttribute('data-strength');
    for (const [typed, shown] of [
      ['abcdefg', 'Too short'],
      ['owl fig sun ink', 'Strong'],
      ['abcdefghijklmn', 'OK'],
    ]) {
      await pass.fill(typed);
      expect(await strength()).toBe(shown);
    }
    const turnOn = page.locator('.dialog button', { hasText: 'Turn on' });
    await repeat.fill('abcdefghijklmX');
    expect(await turnOn.isDisabled()).toBe(true);
    await expect.poll(() => page.locator('.dialog .mismatch').textContent()).toBe("The two passphrases don't match.");
    await repeat.fill('abcdefghijklmn');
    expect(await turnOn.isDisabled()).toBe(false);
    expect(await page.locator('.dialog .mismatch').count()).toBe(0);
    // The current retention is the dialog's first choice.
    expect(await page.locator('.dialog select').inputValue()).toBe('90');
    await page.locator('.dialog select').selectOption({ label: 'Forever' });
    await turnOn.click();
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(await fake.calls(page, 'storage_set_passphrase')).toEqual([{ passphrase: 'abcdefghijklmn', current: null }]);
    expect(await fake.calls(page, 'storage_set_retention')).toEqual([{ days: null }]);

    await page.locator('.app-settings select.retention').selectOption({ label: 'Forever' });
    await expect.poll(() => fake.calls(page, 'storage_set_retention')).toEqual([{ days: null }, { days: null }]);
  });

  test('turning off asks for the current passphrase and sends it; a wrong one is refused in the dialog', async () => {
    const refusal = "Wrong passphrase. Hardened mode wasn't changed.";
    const page = await openSettings(
      backEnd({ storage_status: { result: hardenedOpen }, storage_set_passphrase: { error: refusal } }),
    );
    await page.click('button[role="switch"][aria-label="Hardened mode"]');
    expect(await dialog(page).getAttribute('aria-label')).toBe('Turn off Hardened mode');
    await page.locator('.dialog input[type="password"]').fill('not the words');
    await page.locator('.dialog button', { hasText: 'Turn off' }).click();
    await expect.poll(() => dialog(page).locator('.error-text').textContent()).toBe(refusal);
    await fake.set(page, 'storage_set_passphrase', { result: null });
    await page.locator('.dialog input[type="password"]').fill('the old words');
    await page.locator('.dialog button', { hasText: 'Turn off' }).click();
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(await fake.calls(page, 'storage_set_passphrase')).toEqual([
      { passphrase: null, current: 'not the words' },
      { passphrase: null, current: 'the old words' },
    ]);
    expect(await fake.calls(page, 'storage_set_retention')).toEqual([]);
  });

  test('a retention change that fails says so beside the select', async () => {
    const page = await openSettings(backEnd({ storage_set_retention: { error: 'storage.json could not be written' } }));
    await page.locator('.app-settings select.retention').selectOption({ label: '7 days' });
    await expect
      .poll(() => page.locator('.app-settings .error-text').textContent())
      .toBe('storage.json could not be written');
  });
});

describe('data wipe', () => {
  test('a running wipe ignores Escape and the backdrop, then shows its count', async () => {
    const page = await openSettings(backEnd({ wipe_data: { pending: true } }));
    await page.locator('.wipes .row', { hasText: 'Delete chat history' }).locator('button').click();
    expect(await dialog(page).getAttribute('aria-label')).toBe('Delete chat history?');
    await page.locator('.dialog .btn-danger').click();
    await expect.poll(() => fake.calls(page, 'wipe_data')).toHaveLength(1);
    expect((await fake.calls(page, 'wipe_data'))[0]).toEqual({
      req: { location: false, chat: true, logs: true, radioNodes: false, passphrase: null },
    });
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    expect(await dialog(page).count()).toBe(1);
    await fake.settle(page, 'wipe_data', { result: { messages: 3, surveys: 0, positions: 0 } });
    await expect
      .poll(() => page.locator('.wipes .success').textContent())
      .toBe("Deleted 3 messages. Old copies on disk can't be read any more: the storage key was changed.");
    expect(await dialog(page).count()).toBe(0);
  });

  test('the radio forgets its nodes only while it is connected', async () => {
    const page = await openSettings(connectedRadio(backEnd({ radio_snapshot: connectedRadio().radio_snapshot })));
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.locator('.wipes .row', { hasText: 'Delete location data' }).locator('button').click();
    await page.locator('.dialog .check', { hasText: 'forget the nodes' }).locator('input').check();
    await fake.emit(page, 'radio', { type: 'status', phase: 'disconnected', target: null, detail: null });
    await page.locator('.dialog .btn-danger').click();
    await expect.poll(() => fake.calls(page, 'wipe_data')).toHaveLength(1);
    expect((await fake.calls(page, 'wipe_data'))[0].req.radioNodes).toBe(false);
    await expect
      .poll(() => page.locator('.wipes .success').textContent())
      .toBe("Deleted 0 surveys and 0 saved positions. Old copies on disk can't be read any more: the storage key was changed.");
  });
});

describe('wipes while a radio connects', () => {
  test('a radio still connecting or configuring counts as not connected', async () => {
    const page = await openSettings();
    const target = { kind: 'tcp', host: '10.0.0.5', port: 4403 };
    const forget = page.locator('.dialog .check', { hasText: 'forget the nodes' }).locator('input');
    const erase = page.locator('.panic .check input');
    await page.locator('.wipes .row', { hasText: 'Delete location data' }).locator('button').click();
    for (const phase of ['connecting', 'configuring']) {
      await fake.emit(page, 'radio', { type: 'status', phase, target, detail: null });
      await expect.poll(() => page.locator('.radio-pill').getAttribute('data-phase')).toBe(phase);
      expect(await forget.isDisabled()).toBe(true);
      expect(await erase.isDisabled()).toBe(true);
      expect(await page.locator('.panic .check').textContent()).toContain('(No radio connected.)');
    }
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target, detail: null });
    await expect.poll(() => forget.isDisabled()).toBe(false);
    expect(await erase.isDisabled()).toBe(false);
  });

  test('a wipe that fails part way reloads the views and keeps the dialog with its sentence', async () => {
    const sentence = 'Deleted, but changing the storage key failed: the disk is full';
    const page = await openSettings(backEnd({ wipe_data: { error: sentence } }));
    await page.locator('.wipes .row', { hasText: 'Delete chat history' }).locator('button').click();
    const before = (await fake.calls(page, 'conversations')).length;
    await page.locator('.dialog .btn-danger').click();
    await expect.poll(() => page.locator('.dialog .error-text').textContent()).toBe(sentence);
    await expect.poll(async () => (await fake.calls(page, 'conversations')).length).toBeGreaterThan(before);
    expect(await page.locator('.wipes .success').count()).toBe(0);
  });
});

describe('panic wipe', () => {
  test('released at 1.9 s wipes nothing; held 2 s wipes once, without a radio resetRadio false', async () => {
    const page = await openSettings(backEnd(), true);
    const button = page.locator('.panic .hold');
    await button.scrollIntoViewIfNeeded();
    const fill = page.locator('.panic .fill');
    const box = (await button.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(1900);
    expect(Number(await fill.getAttribute('data-progress'))).toBeGreaterThan(0.9);
    await page.mouse.up();
    await expect.poll(() => fill.getAttribute('data-progress')).toBe('0');
    await page.clock.runFor(3000);
    expect(await fake.calls(page, 'panic_wipe')).toEqual([]);

    await page.mouse.down();
    await page.clock.runFor(2100);
    await expect.poll(() => fake.calls(page, 'panic_wipe')).toEqual([{ resetRadio: false }]);
    await page.mouse.up();
    await page.clock.runFor(3000);
    expect(await fake.calls(page, 'panic_wipe')).toHaveLength(1);
    expect(await button.textContent()).toContain('Wiping…');
  });
});

describe('window and connecting', () => {
  test('the tray warning follows the answer, and the no-nodes choice is sent and kept', async () => {
    const page = await openSettings(backEnd({ tray_set: { result: false } }));
    const warning = page.locator('.warn-text', { hasText: "This desktop doesn't show tray icons" });
    await expect.poll(() => warning.count()).toBe(1);
    const tray = page.locator('button[role="switch"][aria-label="Show Zorvi in the system tray"]');
    await tray.click();
    await expect.poll(() => warning.count()).toBe(0);
    await tray.click();
    await expect.poll(() => warning.count()).toBe(1);
    expect(await fake.calls(page, 'tray_set')).toEqual([{ on: true }, { on: false }, { on: true }]);

    await page.click('button[role="switch"][aria-label="Don\'t load the node list"]');
    await expect.poll(() => fake.calls(page, 'radio_set_no_nodes')).toEqual([{ on: false }, { on: true }]);
    expect(await page.evaluate(() => localStorage.getItem('zorvi.noNodes'))).toBe('true');
    await page.screenshot({ path: path.join(screenshotDir(), 'app-settings.png'), fullPage: true });
  });
});

describe('lock screen', () => {
  test('a wrong passphrase keeps the field; the right one opens the interface and reloads the chat', async () => {
    opened = await openPage(browser, {
      commands: backEnd({
        storage_status: { result: { ...hardenedOpen, unlocked: false } },
        storage_unlock: { error: 'Wrong passphrase' },
      }),
    });
    const { page } = opened;
    await page.waitForSelector('.lock-screen');
    expect(await page.locator('.shell').count()).toBe(0);
    const field = page.locator('input[aria-label="Passphrase"]');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Passphrase');
    await page.screenshot({ path: path.join(screenshotDir(), 'lock-screen.png') });
    await field.fill('not it');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.lock-screen .error-text').textContent()).toBe('Wrong passphrase');
    expect(await field.inputValue()).toBe('not it');

    await fake.set(page, 'storage_unlock', { result: null });
    await fake.set(page, 'storage_status', { result: hardenedOpen });
    const before = (await fake.calls(page, 'conversations')).length;
    await page.locator('.lock-screen .btn-primary').click();
    await page.waitForSelector('.shell');
    expect(await fake.calls(page, 'storage_unlock')).toEqual([{ passphrase: 'not it' }, { passphrase: 'not it' }]);
    await expect.poll(async () => (await fake.calls(page, 'conversations')).length).toBeGreaterThan(before);
  });
});

describe('lock screen location control', () => {
  const source = (name: string, on: boolean) => ({ source: name, on, fix: null, error: null, detail: null });
  const sources = (usbOn: boolean) => ({
    sources: [source('radio', false), source('computer', false), source('usb', usbOn)],
    active: usbOn,
    recording: [],
  });

  test('a source left on shows in the corner and can be turned off without unlocking', async () => {
    opened = await openPage(browser, {
      commands: backEnd({
        storage_status: { result: { ...hardenedOpen, unlocked: false } },
        position_status: { result: sources(true) },
        position_stop_all: { result: sources(false) },
        position_set: { result: sources(false) },
        gps_ports: { result: [] },
      }),
    });
    const { page } = opened;
    await page.waitForSelector('.lock-screen');
    const corner = page.locator('.lock-screen .lock-location');
    await expect.poll(() => corner.locator('.location-pill').textContent()).toContain('Location on');
    const box = await corner.boundingBox();
    const view = page.viewportSize()!;
    expect(box!.x + box!.width).toBeGreaterThan(view.width - 40);
    expect(box!.y).toBeLessThan(40);

    // Its pop-over lists the sources; a switch there asks the back end as in the top bar.
    await corner.locator('.location-pill').click();
    const pop = page.locator('[role="dialog"][aria-label="Location sources"]');
    await pop.locator('[data-source="usb"] .switch').click();
    await expect.poll(() => fake.calls(page, 'position_set')).toEqual([{ source: 'usb', on: false, port: null, baud: null }]);
    await expect.poll(() => corner.locator('.location-off').count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => pop.count()).toBe(0);
    expect(await page.locator('.lock-screen input[aria-label="Passphrase"]').count()).toBe(1);

    // And "Stop" turns every source off.
    await fake.emit(page, 'position', sources(true));
    await corner.locator('.location-stop').click();
    await expect.poll(() => fake.calls(page, 'position_stop_all')).toHaveLength(1);
    await expect.poll(() => corner.locator('.location-off').count()).toBe(1);
    await page.screenshot({ path: path.join(screenshotDir(), 'lock-screen-location.png') });
  });
});

describe('what the page shows', () => {
  test('sound previews are named in words, and emoji draw in colour rather than as boxes', async () => {
    const page = await openSettings();
    const previews = await page.locator('button[aria-label^="Play the "]').allTextContents();
    expect(previews.map((t) => t.trim())).toEqual([
      'Click', 'Confirm', 'Close', 'Change screen', 'Switch on', 'Switch off', 'Move in a list',
      'Message', 'Direct message', 'Confirmed',
      'Connected', 'Dropped',
      'Warning', 'Failure',
    ]);
    expect(await page.locator('button[aria-label="Play the switch on sound"]').count()).toBe(1);

    // A reaction drawn with the page's own fonts: a colour emoji font gives it colour.
    const coloured = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 48;
      const g = canvas.getContext('2d')!;
      g.font = `36px ${getComputedStyle(document.body).fontFamily}`;
      g.textBaseline = 'top';
      g.fillText('👍', 4, 4);
      const px = g.getImageData(0, 0, 48, 48).data;
      let n = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) n++;
      }
      return n;
    });
    expect(coloured, 'the colour emoji font (fonts-noto-color-emoji) is missing').toBeGreaterThan(50);
  });
});
