import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import path from 'node:path';
import { launch, openPage, type Opened, screenshotDir } from './browser';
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

const shots = screenshotDir();

const CAROL = 9;
const DAVE = 11;

/** The connected radio of the chat fixture, with a keyed node heard lately and one without a key. */
function radio(over: CommandTable = {}): CommandTable {
  const base = connectedRadio(over) as any;
  const snap = base.radio_snapshot.result.snapshot;
  snap.nodes[CAROL] = { num: CAROL, lastHeard: 100, user: { longName: 'Carol', shortName: 'CAR', publicKey: 'BBBB' } };
  snap.nodes[DAVE] = { num: DAVE, lastHeard: 200, user: { longName: 'Dave', shortName: 'DAV' } };
  snap.config.push({ lora: { region: 'EU_868', modemPreset: 'LONG_FAST', txPower: 20, hopLimit: 3 } });
  snap.config.push({ security: { privateKey: 'c2VjcmV0LXByaXZhdGUta2V5LWJ5dGVzLTMyYnl0ZXM=' } });
  return {
    cli_commands: { result: ['meshtastic --set lora.hop_limit 5'] },
    ...base,
    ...over,
  };
}

async function openSettings(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, { commands: radio(commands) });
  const page = opened.page;
  await page.waitForSelector('.radio-pill.on');
  await page.click('.rail .rail-btn[data-view="radio"]');
  await page.waitForSelector('.radio-settings');
  return page;
}

const picker = (page: Page) => page.locator('.radio-settings select').first();
const nav = (page: Page, label: string) => page.locator('.settings-nav .nav-item', { hasText: label }).first();
const row = (page: Page, p: string) => page.locator(`.setting-row[data-path="${p}"]`);

describe('the target', () => {
  test('offers keyed nodes other than our own, latest first; a declined switch keeps target and changes', async () => {
    const page = await openSettings({ read_remote: { error: 'No answer from the node' } });
    const options = await picker(page).locator('option').allTextContents();
    expect(options).toEqual(['This radio (BASE)', 'Carol', 'Bob']);

    await nav(page, 'LoRa').click();
    await row(page, 'lora.hop_limit').locator('input').fill('5');
    await row(page, 'lora.hop_limit').locator('input').press('Enter');
    await expect.poll(() => page.locator('.pending-bar').textContent()).toMatch(/1 change for Base camp/);

    page.once('dialog', (d) => d.dismiss());
    await picker(page).selectOption(String(CAROL));
    await expect.poll(() => picker(page).inputValue()).toBe('');
    expect(await page.locator('.pending-bar b').textContent()).toBe('1');
    expect(await fake.calls(page, 'read_remote')).toEqual([]);

    page.once('dialog', (d) => d.accept());
    await picker(page).selectOption(String(CAROL));
    const panel = page.locator('[data-testid="remote-panel"]');
    await expect.poll(() => panel.textContent()).toMatch(/Remote admin/);
    expect(await panel.textContent()).toContain('No answer from the node');
    expect(await panel.locator('button', { hasText: 'Try again' }).count()).toBe(1);
    expect(await page.locator('.pending-bar').count()).toBe(0);
    expect(await fake.calls(page, 'read_remote')).toEqual([{ node: CAROL }]);
  });

  test('a remote read shows its steps, then the node under a banner', async () => {
    const page = await openSettings({ read_remote: { pending: true } });
    await picker(page).selectOption(String(CAROL));
    const panel = page.locator('[data-testid="remote-panel"]');
    await expect.poll(() => panel.textContent()).toContain('Reading Carol over the mesh');
    await fake.emit(page, 'remote-progress', { node: CAROL, step: 'Reading the LoRa settings' });
    await expect.poll(() => panel.locator('.remote-step').textContent()).toBe(
      'Reading the LoRa settings This can take a minute or two.',
    );
    await fake.settle(page, 'read_remote', {
      result: { node: CAROL, owner: { longName: 'Carol', shortName: 'CAR' }, config: [{ lora: { hopLimit: 6 } }], moduleConfig: [] },
    });
    await expect.poll(() => page.locator('.remote-banner').textContent()).toContain(
      'Remote admin: changes go to Carol over the mesh.',
    );
    expect(await page.locator('.user-row[data-field="long_name"] input').inputValue()).toBe('Carol');
    await nav(page, 'LoRa').click();
    expect(await row(page, 'lora.hop_limit').locator('input').inputValue()).toBe('6');
  });
});

describe('section pages', () => {
  test('typing the current value back removes the entry, empty sets the default; the review shows the change', async () => {
    const page = await openSettings();
    await nav(page, 'LoRa').click();
    const hop = row(page, 'lora.hop_limit').locator('input');
    await hop.fill('5');
    await hop.press('Enter');
    await expect.poll(() => page.locator('.pending-bar b').textContent()).toBe('1');
    await hop.fill('3');
    await hop.press('Enter');
    await expect.poll(() => page.locator('.pending-bar').count()).toBe(0);

    const tx = row(page, 'lora.tx_power').locator('input');
    await tx.fill('');
    await tx.press('Enter');
    await hop.fill('5');
    await hop.press('Enter');
    await expect.poll(() => page.locator('.pending-bar').textContent()).toMatch(/2 changes for Base camp/);
    expect(await row(page, 'lora.tx_power').getAttribute('class')).toContain('pending');

    await page.locator('.pending-bar button', { hasText: 'Review & apply' }).click();
    const dialog = page.locator('.dialog');
    await expect.poll(() => dialog.locator('.review-cli').textContent()).toBe('meshtastic --set lora.hop_limit 5');
    const rows = await dialog.locator('.review-table tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 4).map((td) => td.textContent?.trim())),
    );
    expect(rows).toEqual([
      ['LoRa › TX power', '20', '', '0'],
      ['LoRa › Hop limit', '3', '', '5'],
    ]);
    expect(await dialog.locator('button', { hasText: 'Apply 2 changes' }).isEnabled()).toBe(true);
    expect((await fake.calls(page, 'cli_commands')).at(-1)).toEqual({
      dest: null,
      changes: [
        { kind: 'config', section: 'lora', field: 'tx_power', value: 0 },
        { kind: 'config', section: 'lora', field: 'hop_limit', value: 5 },
      ],
    });
    await page.screenshot({ path: path.join(shots, 'radio-settings-review.png') });
  });

  test('a number its field cannot hold is refused at the row with a sentence and never reaches the review', async () => {
    const page = await openSettings();
    await nav(page, 'LoRa').click();
    const cases: [string, string, string][] = [
      ['lora.hop_limit', '99', 'Hop limit must be between 0 and 7.'],
      ['lora.tx_power', '-500', 'TX power must be between 0 and 30.'],
      ['lora.spread_factor', '1e9', 'Spread factor must be between 5 and 12.'],
      ['lora.hop_limit', '2.5', 'Hop limit takes a whole number.'],
    ];
    for (const [p, text, sentence] of cases) {
      const input = row(page, p).locator('input');
      await input.fill(text);
      await input.press('Enter');
      await expect.poll(() => row(page, p).locator('[role="alert"]').textContent()).toBe(sentence);
    }
    expect(await page.locator('.pending-bar').count()).toBe(0);

    const hop = row(page, 'lora.hop_limit').locator('input');
    await hop.fill('7');
    await hop.press('Enter');
    await expect.poll(() => page.locator('.pending-bar b').textContent()).toBe('1');
    expect(await row(page, 'lora.hop_limit').locator('[role="alert"]').count()).toBe(0);
  });

  test('the palette opens a setting with its row highlighted, outdated ones in the open second card', async () => {
    const page = await openSettings();
    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').fill('hop limit');
    await page.locator('.palette-row', { hasText: 'LoRa › Hop limit' }).click();
    await expect.poll(() => row(page, 'lora.hop_limit').getAttribute('class')).toContain('highlight');
    await page.screenshot({ path: path.join(shots, 'radio-settings-lora.png') });

    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').fill('compass north top');
    await page.locator('.palette-row', { hasText: 'Display ›' }).first().click();
    await expect.poll(() => page.locator('.card.extra .setting-row[data-path="display.compass_north_top"]').count()).toBe(1);
    expect(await row(page, 'display.compass_north_top').getAttribute('class')).toContain('highlight');
  });

  test("the private key is masked, and its menu offers no default, value or command", async () => {
    const page = await openSettings();
    await nav(page, 'Security').click();
    const key = row(page, 'security.private_key');
    expect(await key.locator('input').getAttribute('type')).toBe('password');
    await key.locator('button[aria-label="Show"]').click();
    expect(await key.locator('input').getAttribute('type')).toBe('text');
    await key.locator('.setting-label').click({ button: 'right' });
    const labels = await page.locator('.menu [role="menuitem"] .menu-label').allTextContents();
    expect(labels.join('|')).toContain("Copy the setting's name");
    for (const missing of ['Set back to the default', 'Copy the value', 'Copy as a command']) {
      expect(labels.join('|')).not.toContain(missing);
    }
    await page.keyboard.press('Escape');
    expect(await row(page, 'mqtt.map_report_settings').count()).toBe(0);
    await nav(page, 'MQTT').click();
    expect(await row(page, 'mqtt.map_report_settings').textContent()).toContain(
      'Edit with a config file (Backup & restore)',
    );
  });
});

describe('the User page and the review', () => {
  test('owner edits are trimmed, the ham warning shows, and Apply waits for a ready radio', async () => {
    const page = await openSettings({ apply_changes: { error: 'The radio did not confirm the settings' } });
    const long = page.locator('.user-row[data-field="long_name"] input');
    await long.fill('  Ridge relay  ');
    await long.press('Enter');
    await page.locator('.user-row[data-field="is_licensed"] [role="switch"]').click();
    await expect.poll(() => page.locator('.user-row[data-field="is_licensed"]').textContent()).toContain(
      'Everything this radio sends will be readable by anyone.',
    );
    await page.locator('.pending-bar button', { hasText: 'Review & apply' }).click();
    const dialog = page.locator('.dialog');
    await expect.poll(() => dialog.locator('.review-to').allTextContents()).toEqual(['Ridge relay', 'on']);
    const apply = dialog.locator('button', { hasText: 'Apply 2 changes' });
    await fake.emit(page, 'radio', { type: 'status', phase: 'configuring', target: null, detail: null });
    await expect.poll(() => apply.isDisabled()).toBe(true);
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target: { kind: 'tcp', host: '127.0.0.1', port: 4403 }, detail: null });
    await expect.poll(() => apply.isEnabled()).toBe(true);
    await apply.click();
    await expect.poll(() => dialog.locator('[data-testid="review-result"]').textContent()).toContain(
      'The radio did not confirm the settings',
    );
    expect(await dialog.locator('.review-table tr').count()).toBe(2);
    expect((await fake.calls(page, 'apply_changes'))[0]).toEqual({
      dest: null,
      changes: [
        { kind: 'owner', field: 'long_name', value: 'Ridge relay' },
        { kind: 'owner', field: 'is_licensed', value: true },
      ],
    });
  });
});

