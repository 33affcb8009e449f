import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import path from 'node:path';
import { launch, openPage, type Opened, screenshotDir } from './browser';
import type { CommandTable } from './fake-backend';
import { ME, connectedRadio, fake } from './chat-fixture';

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

const shots = screenshotDir();

const hardware = [
  { hwModel: 43, hwModelSlug: 'HELTEC_V3', platformioTarget: 'heltec-v3', architecture: 'esp32-s3', displayName: 'Heltec V3', activelySupported: true },
  { hwModel: 9, hwModelSlug: 'RAK4631', platformioTarget: 'rak4631', architecture: 'nrf52840', displayName: 'RAK WisBlock 4631', activelySupported: true },
  { hwModel: 50, hwModelSlug: 'T_DECK', platformioTarget: 't-deck', architecture: 'esp32-s3', displayName: 'LILYGO T-Deck', activelySupported: true },
  { hwModel: 10, hwModelSlug: 'HELTEC_V2_1', platformioTarget: 'heltec-v2_1', architecture: 'esp32', displayName: 'Heltec V2.1', activelySupported: false },
];

const releases = {
  stable: [{ id: 'v2.7.15', title: '2.7.15', pageUrl: null, releaseNotes: 'Fixes.' }],
  alpha: [{ id: 'v2.8.0', title: '2.8.0', pageUrl: null, releaseNotes: null }],
};

function serial(over: Record<string, unknown> = {}) {
  return {
    kind: 'serial', key: 'serial:/dev/ttyACM0', port: '/dev/ttyACM0', usb: { product: 'CP2102' },
    guess: { family: 'esp32', bridge: 'CP210x', bootloader: false, likelyRadio: true },
    probe: { state: 'meshtastic', identity: { longName: 'Base camp', pioEnv: 'heltec-v3', hwModel: 'HELTEC_V3' } },
    known: null, ...over,
  };
}

/** The radio connected over the network, running `firmwareVersion` on the board `hwModel`. */
function onNetwork(firmwareVersion: string | null, hwModel = 'HELTEC_V3'): CommandTable {
  const table = connectedRadio();
  const reply = structuredClone((table.radio_snapshot as any).result);
  reply.snapshot.metadata = firmwareVersion ? { firmwareVersion } : null;
  reply.snapshot.nodes[ME].user.hwModel = hwModel;
  return { ...table, radio_snapshot: { result: reply }, hardware_list: { result: hardware }, list_devices: { result: [] } };
}

function drive(over: Record<string, unknown> = {}) {
  return { kind: 'uf2Drive', key: 'uf2:RAK', label: 'RAK4631', boardId: 'WisBlock RAK4631 Board', model: '', family: 'nrf52', mount: '/media/RAK', ...over };
}

function targets(...boards: string[]) {
  return { result: boards.map((board) => ({ board, platform: 'esp32s3' })) };
}

async function openFlash(commands: CommandTable = {}): Promise<Page> {
  if (opened) {
    expect(opened.errors).toEqual([]);
    await opened.context.close();
  }
  opened = await openPage(browser, {
    commands: {
      list_devices: { result: [serial()] },
      radio_snapshot: { result: { target: null, snapshot: null } },
      hardware_list: { result: hardware },
      firmware_releases: { result: releases },
      release_targets: targets('heltec-v3', 'rak4631', 't-deck-tft'),
      flash_start: { pending: true },
      ...commands,
    },
  });
  const page = opened.page;
  await page.click('.rail .rail-btn[data-view="flash"]');
  await page.waitForSelector('.flash-view');
  return page;
}

const flashButton = (page: Page) => page.getByRole('button', { name: 'Flash', exact: true });
const lastRequest = async (page: Page) => ((await fake.calls(page, 'flash_start')).at(-1) as any)?.req;

describe('flash firmware: the form', () => {
  test('boards are found by pioEnv, a remembered board and a drive name, never an ESP32 for a drive', async () => {
    const page = await openFlash({
      list_devices: {
        result: [
          serial(),
          serial({ key: 'serial:/dev/ttyUSB1', port: '/dev/ttyUSB1', probe: { state: 'noAnswer' }, known: { pioEnv: 't-deck', hwModel: 'T_DECK' } }),
          drive(),
          drive({ key: 'uf2:HEL', label: 'HELTEC_V3', boardId: 'heltec-v3', family: 'unknown' }),
        ],
      },
    });
    const card = page.locator('.board-card');
    const text = async () => (await card.textContent())?.replace(/\s+/g, ' ').trim();
    await expect.poll(text).toBe('Detected: Heltec V3 heltec-v3 Not right?');
    await page.getByText('recommended').waitFor();
    await page.screenshot({ path: path.join(shots, 'flash-form.png'), fullPage: true });
    await page.getByText('CP2102 · /dev/ttyUSB1').click();
    await expect.poll(text).toContain('LILYGO T-Deck');
    await page.getByText('RAK4631 · update drive').click();
    await expect.poll(text).toContain('RAK WisBlock 4631');
    await page.getByText('HELTEC_V3 · update drive').click();
    await expect.poll(text).toContain('Which board is this?');

    // The picker lists every board for an unknown chip, supported ones first; a choice is "Board:".
    await page.getByRole('button', { name: 'Choose board' }).click();
    await page.locator('input[aria-label="Search boards"]').fill('heltec');
    expect(await page.locator('.board-row').allTextContents()).toEqual(['Heltec V3 heltec-v3', 'Heltec V2.1 heltec-v2_1']);
    await page.locator('.board-row').nth(1).click();
    await expect.poll(text).toContain('Board: Heltec V2.1');
    expect(await text()).toContain('no longer supported');
  });

  test('only the -tft build offers Touch interface and goes out as the board; no build disables Flash', async () => {
    const page = await openFlash({
      list_devices: { result: [serial({ probe: { state: 'meshtastic', identity: { pioEnv: 't-deck' } } })] },
      release_targets: targets('t-deck-tft', 'heltec-v3'),
    });
    await expect.poll(() => flashButton(page).isEnabled()).toBe(true);
    // One variant: nothing to choose, and it is the one sent.
    expect(await page.getByText('Screen:').count()).toBe(0);
    await flashButton(page).click();
    await expect.poll(() => lastRequest(page)).toMatchObject({ board: 't-deck-tft', architecture: 'esp32-s3' });

    const other = await openFlash({ release_targets: targets('t-deck', 't-deck-tft') });
    await expect.poll(() => other.locator('.no-build').textContent()).toBe(
      'This release has no build for Heltec V3. Choose another release.',
    );
    expect(await flashButton(other).isDisabled()).toBe(true);
  });

  test('both builds offer a screen choice', async () => {
    const page = await openFlash({
      list_devices: { result: [serial({ probe: { state: 'meshtastic', identity: { pioEnv: 't-deck' } } })] },
      release_targets: targets('t-deck', 't-deck-tft'),
    });
    await page.getByText('Screen:').waitFor();
    await page.getByText('Touch interface (MUI)').click();
    await flashButton(page).click();
    await expect.poll(() => lastRequest(page)).toMatchObject({ board: 't-deck-tft' });
  });

  test('an ESP32 drive cannot be flashed; over the air there is no erase and no backup', async () => {
    const page = await openFlash({ list_devices: { result: [drive({ family: 'esp32', label: 'ESPDRIVE', boardId: '' })] } });
    await page.getByText('ESP32 radios flash over their serial port, not a drive.').waitFor();
    expect(await flashButton(page).isDisabled()).toBe(true);

    const air = await openFlash(onNetwork('2.7.18.aa11bb2'));
    await air.getByText('Base camp · over WiFi (127.0.0.1)').waitFor();
    expect(await air.locator('input[name="flash-mode"]').nth(1).isDisabled()).toBe(true);
    await expect.poll(() => air.locator('.board-card').textContent()).toContain('Heltec V3');
    await flashButton(air).click();
    await expect.poll(() => lastRequest(air)).toMatchObject({ deviceKey: 'wifi', mode: 'update', backup: false });
  });

  test.each([
    ['2.6.11.60ec05e', 'HELTEC_V3', 'The WiFi update needs firmware 2.7.18 or later, and this radio runs 2.6.11. Update it over USB once first.'],
    ['2.7.9.1234567', 'HELTEC_V3', 'The WiFi update needs firmware 2.7.18 or later, and this radio runs 2.7.9. Update it over USB once first.'],
    [null, 'HELTEC_V3', "The WiFi update needs firmware 2.7.18 or later, and this radio hasn't said which firmware it runs."],
    ['2.7.18.aa11bb2', 'RAK4631', 'Only ESP32 radios update over WiFi, and this one is an nRF52840.'],
    ['2.7.18.aa11bb2', 'HELTEC_V3', null],
    ['2.10.0.aa11bb2', 'HELTEC_V3', null],
  ])('over WiFi, firmware %s on %s: offered only when it qualifies, else says why', async (version, hwModel, why) => {
    const page = await openFlash(onNetwork(version, hwModel));
    const label = page.locator('label.choice', { hasText: 'over WiFi (127.0.0.1)' });
    await label.waitFor();
    const choice = label.locator('input');
    if (why) {
      await expect.poll(() => page.locator('.wifi-refusal').textContent()).toBe(why);
      expect(await choice.isDisabled()).toBe(true);
      // Nothing is chosen for the user, and a click can't choose it either.
      expect(await choice.isChecked()).toBe(false);
      await label.click({ force: true });
      expect(await choice.isChecked()).toBe(false);
      expect(await page.locator('.board-card').count()).toBe(0);
      expect(await flashButton(page).isDisabled()).toBe(true);
    } else {
      await expect.poll(() => choice.isChecked()).toBe(true);
      expect(await page.locator('.wifi-refusal').count()).toBe(0);
      await page.getByText('ESP32 radios with firmware 2.7.18 or later.', { exact: false }).waitFor();
      await expect.poll(() => flashButton(page).isDisabled()).toBe(false);
    }
  });

  test('Erase and install asks first; in Hardened mode the backup needs its passphrase', async () => {
    const page = await openFlash({
      storage_status: { result: { mode: 'passphrase', unlocked: true, keyFile: false, retentionDays: null, error: null, open: 1 } },
    });
    await page.getByText('Backup passphrase (required in Hardened mode, 8+ characters)').waitFor();
    expect(await flashButton(page).isDisabled()).toBe(true);
    await page.locator('input[aria-label="Backup passphrase"]').fill('correct horse');
    await page.locator('input[aria-label="Repeat backup passphrase"]').fill('correct horse');
    await page.locator('input[name="flash-mode"]').nth(1).check();
    await flashButton(page).click();
    await page.getByText("Erase everything on this radio? Its keys and channels can't be recovered unless backed up.").waitFor();
    expect(await fake.calls(page, 'flash_start')).toEqual([]);
    await page.getByRole('button', { name: 'Erase and install' }).click();
    await expect.poll(() => lastRequest(page)).toEqual({
      deviceKey: 'serial:/dev/ttyACM0', source: { kind: 'release', version: 'v2.7.15' }, mode: 'full', backup: true,
      board: 'heltec-v3', architecture: 'esp32-s3', backupPassphrase: 'correct horse',
    });
  });
});

describe('flash firmware: the run', () => {
  test('events outside a run are ignored; steps, bar, outcome and Details follow the run', async () => {
    const page = await openFlash();
    await expect.poll(() => flashButton(page).isEnabled()).toBe(true);
    await fake.emit(page, 'flash', { stage: 'write', message: 'stray before', percent: 5, instructions: null });
    await flashButton(page).click();
    await page.waitForSelector('.steps');
    for (const e of [
      { stage: 'prepare', message: 'Getting firmware ready', percent: 0 },
      { stage: 'prepare', message: 'Getting firmware ready', percent: 0 },
      { stage: 'backup', message: "Backing up the radio's settings", percent: null },
      { stage: 'write', message: 'Writing firmware', percent: 42 },
    ])
      await fake.emit(page, 'flash', { ...e, instructions: null });
    await expect.poll(() => page.locator('.progress-message').textContent()).toBe('Writing firmware');
    expect(await page.locator('.fill').getAttribute('style')).toContain('width: 42%');
    const states = () => page.locator('.step').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.state));
    expect(await states()).toEqual(['done', 'done', 'skipped', 'current', 'pending', 'pending']);
    await page.screenshot({ path: path.join(shots, 'flash-running.png') });

    await fake.settle(page, 'flash_start', { result: { backupPath: '/b/x.yaml', verifiedVersion: '2.7.15', note: null } });
    await page.getByText('The radio is running Meshtastic 2.7.15.').waitFor();
    await page.screenshot({ path: path.join(shots, 'flash-done.png') });
    expect(await page.getByText('Settings backup: /b/x.yaml').count()).toBe(1);
    expect(await states()).toEqual(['done', 'done', 'skipped', 'done', 'skipped', 'skipped']);
    await page.locator('details.details summary').click();
    expect((await page.locator('.detail-lines').textContent())?.split('\n')).toEqual([
      '[prepare] Getting firmware ready',
      "[backup] Backing up the radio's settings",
      '[write] Writing firmware',
    ]);

    await page.getByRole('button', { name: 'Flash another' }).click();
    await fake.emit(page, 'flash', { stage: 'write', message: 'stray after', percent: 5, instructions: null });
    await flashButton(page).click();
    await page.waitForSelector('.steps');
    await page.locator('details.details summary').click();
    expect(await page.locator('.detail-lines').textContent()).toBe('');
  });

  test('manual steps show as a list, and a failure says so with Back', async () => {
    const page = await openFlash();
    await expect.poll(() => flashButton(page).isEnabled()).toBe(true);
    await flashButton(page).click();
    await fake.emit(page, 'flash', {
      stage: 'manual', message: 'Put the radio in download mode', percent: null,
      instructions: ['Hold BOOT', 'Press RESET'],
    });
    await page.getByRole('heading', { name: 'Put the radio in download mode' }).waitFor();
    expect(await page.locator('.manual li').allTextContents()).toEqual(['Hold BOOT', 'Press RESET']);
    await fake.settle(page, 'flash_start', { error: 'That radio is no longer connected. Plug it back in and try again.' });
    await page.getByText("Flashing didn't finish").waitFor();
    expect(await page.locator('.manual').count()).toBe(0);
    expect(await page.locator('.step[data-step="bootloader"]').getAttribute('data-state')).toBe('error');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByText('1 · Radio').waitFor();
  });
});
