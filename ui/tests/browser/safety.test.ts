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

/** The chat fixture's radio with MQTT on, Bluetooth without a PIN and an exact position on its group channel. */
function unsafe(over: CommandTable = {}): CommandTable {
  const base = connectedRadio() as any;
  const snap = base.radio_snapshot.result.snapshot;
  snap.config.push({ bluetooth: { enabled: true, mode: 'NO_PIN' } });
  snap.config[0].lora.ignoreMqtt = true;
  snap.moduleConfig.push({ mqtt: { enabled: true } });
  snap.channels[1].settings.moduleSettings = { positionPrecision: 32 };
  return {
    cli_commands: { result: ['meshtastic --set mqtt.enabled false'] },
    'plugin:clipboard-manager|write_text': { result: null },
    ...base,
    ...over,
  };
}

async function open(commands: CommandTable = unsafe()): Promise<Page> {
  opened = await openPage(browser, { commands });
  const page = opened.page;
  await page.waitForSelector('.radio-pill.on');
  return page;
}

async function audit(page: Page) {
  await page.click('.rail .rail-btn[data-view="safety"]');
  await page.waitForSelector('[data-rule]');
}

const row = (page: Page, id: string) => page.locator(`[data-rule="${id}"]`);
const statusOf = (page: Page) =>
  page.locator('[data-rule]').evaluateAll((rows) => rows.map((r) => `${(r as HTMLElement).dataset.rule}:${(r as HTMLElement).dataset.status}`));

describe('the badge and the banner', () => {
  test('the rail counts failures, the channel chat names the high ones and leads to the audit', async () => {
    const page = await open();
    await expect.poll(() => page.locator('.rail-btn[data-view="safety"] .badge').textContent()).toBe('3');
    await page.click('.rail .rail-btn[data-view="chat"]');
    const banner = page.locator('[data-testid="privacy-banner"]');
    await expect.poll(() => banner.textContent()).toContain(
      '3 privacy risks on this radio: it shares an exact position; MQTT sends traffic to the internet; Bluetooth has no private PIN.',
    );
    await banner.locator('button', { hasText: 'Review and fix' }).click();
    expect(await page.locator('main.main').getAttribute('data-view')).toBe('safety');
  });

  test('a safe radio has no badge and no banner', async () => {
    const base = connectedRadio() as any;
    base.radio_snapshot.result.snapshot.config[0].lora.ignoreMqtt = true;
    const page = await open(base);
    await page.click('.rail .rail-btn[data-view="chat"]');
    await page.waitForSelector('.messages');
    expect(await page.locator('[data-testid="privacy-banner"]').count()).toBe(0);
    expect(await page.locator('.rail-btn[data-view="safety"] .badge').count()).toBe(0);
  });
});

describe('the audit view', () => {
  test('rows in order with pills, Fix turns into Queued, and the summary fixes the rest and reviews', async () => {
    const page = await open();
    await audit(page);
    expect((await statusOf(page)).slice(0, 6)).toEqual([
      'position-precision:fail', 'mqtt:fail', 'bt-pin:fail', 'names:review', 'firmware:ok', 'region:ok',
    ]);
    expect(await page.locator('[data-testid="audit-summary"]').innerText()).toMatch(
      /3 things to fix on Base camp\s+12 of 15 checks pass\. 3 can be fixed automatically\./,
    );
    expect(await row(page, 'mqtt').locator('.pill').textContent()).toBe('Important');
    expect(await row(page, 'names').locator('.pill').textContent()).toBe('check yourself');
    expect(await row(page, 'names').textContent()).toContain('Broadcasting “Base camp” / “BASE”.');
    expect(await row(page, 'firmware').locator('.why').count()).toBe(0);
    await page.screenshot({ path: path.join(shots, 'safety-audit-view.png') });

    await row(page, 'mqtt').locator('button', { hasText: 'Fix' }).click();
    await expect.poll(() => row(page, 'mqtt').locator('.queued').textContent()).toContain('Queued');
    await expect.poll(() => page.locator('.pending-bar').count()).toBe(1);

    await page.locator('[data-testid="audit-summary"] button', { hasText: 'Fix 3 and review' }).click();
    const labels = page.locator('.review-table .review-label');
    await expect.poll(() => labels.allTextContents()).toEqual(['MQTT › Enabled', 'Channels › Hikers', 'Bluetooth › Mode']);
    expect(await page.locator('.review-table').textContent()).toContain('position within ~3 km');
  });

  test('the hardened profile has 20 rules and starts itself in passphrase mode', async () => {
    const page = await open(unsafe({
      storage_status: { result: { mode: 'passphrase', unlocked: true, keyFile: false, retentionDays: null, error: null, open: 1 } },
    }));
    await expect.poll(() => page.locator('.rail-btn[data-view="safety"] .badge').textContent()).toBe('4');
    await audit(page);
    expect(await page.locator('[role="radio"][aria-checked="true"]').textContent()).toBe('Hardened');
    expect(await page.locator('[data-rule]').count()).toBe(20);
    expect(await page.locator('.safety .muted').first().textContent()).toContain('For groups who expect to be watched');
    await page.locator('[role="radio"]', { hasText: 'Community' }).click();
    await expect.poll(() => page.locator('[data-rule]').count()).toBe(15);
    expect(await page.locator('.safety .muted').first().textContent()).toContain('Based on Using Meshtastic securely in the guides.');
  });

  test('Open goes to the setting with its row highlighted, and the row menu copies the texts', async () => {
    const page = await open();
    await audit(page);
    await row(page, 'bt-pin').click({ button: 'right' });
    const items = page.locator('.menu [role="menuitem"] .menu-label');
    await expect.poll(() => items.allTextContents()).toEqual(['Fix', 'Open this setting', 'Copy']);
    await page.locator('.menu [role="menuitem"]', { hasText: 'Copy' }).click();
    await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([
      {
        text:
          'Bluetooth needs a private PIN\nWith no PIN anyone nearby can connect and take over the radio. ' +
          'The usual fixed PIN, 640279, is public knowledge.\nPairing needs no PIN.',
      },
    ]);
    await row(page, 'firmware').click({ button: 'right' });
    await expect.poll(() => items.allTextContents()).toEqual(['Flash firmware', 'Copy']);
    await page.keyboard.press('Escape');
    await row(page, 'bt-pin').locator('button', { hasText: 'Open' }).click();
    expect(await page.locator('main.main').getAttribute('data-view')).toBe('radio');
    await expect.poll(() => page.locator('.setting-row.highlight').getAttribute('data-path')).toBe('bluetooth.mode');
  });

  test('not connected: a pointer to the Radios view', async () => {
    opened = await openPage(browser, {});
    const page = opened.page;
    await page.click('.rail .rail-btn[data-view="safety"]');
    await expect.poll(() => page.locator('.safety .view-empty').textContent()).toContain('Connect a radio to check its settings.');
    await page.locator('.safety button', { hasText: 'Go to Radios' }).click();
    expect(await page.locator('main.main').getAttribute('data-view')).toBe('radios');
  });
});

describe('the setup wizard', () => {
  const wizard = (page: Page) => page.locator('[data-testid="setup-wizard"]');
  const next = (page: Page) => wizard(page).locator('footer button', { hasText: 'Next' });

  test('four steps end in the review with the names, the channel and the fixes', async () => {
    const page = await open(unsafe({
      parse_channel_url: { result: { channels: [{ name: 'Ridge', psk: 'AAECAwQFBgcICQoLDA0ODw==' }, { psk: 'AQ==' }], lora: null } },
    }));
    await audit(page);
    await page.locator('.setup button', { hasText: 'Start setup' }).click();
    expect(await wizard(page).getAttribute('data-step')).toBe('Name');
    await wizard(page).locator('input').nth(0).fill('');
    expect(await next(page).isDisabled()).toBe(true);
    await wizard(page).locator('button', { hasText: 'Suggest generic names' }).click();
    const short = await wizard(page).locator('input').nth(1).inputValue();
    expect(short).toMatch(/^[A-Z]{2}\d\d$/);
    expect(await wizard(page).locator('input').nth(0).inputValue()).toMatch(new RegExp(`^${short[0]}${short[1].toLowerCase()}\\w* ${short.slice(2)}$`));
    await page.screenshot({ path: path.join(shots, 'setup-wizard-name.png') });
    await next(page).click();

    expect(await wizard(page).locator('select').inputValue()).toBe('EU_868');
    expect(await wizard(page).locator('select option[value="UNSET"]').count()).toBe(0);
    await next(page).click();

    await wizard(page).locator('input[value="join"]').check();
    expect(await next(page).isDisabled()).toBe(true);
    await wizard(page).locator('input[aria-label="Channel link"]').fill('https://meshtastic.org/e/#abc');
    await wizard(page).locator('button', { hasText: 'Read' }).click();
    await expect.poll(() => wizard(page).textContent()).toContain('Found: Ridge, (default)');
    expect(await fake.calls(page, 'parse_channel_url')).toContainEqual({ url: 'https://meshtastic.org/e/#abc' });
    await page.screenshot({ path: path.join(shots, 'setup-wizard-channel.png') });
    await next(page).click();

    await wizard(page).locator('input[value="hardened"]').check();
    await expect.poll(() => wizard(page).textContent()).toContain('turn on Hardened mode in App settings');
    await wizard(page).locator('input[value="community"]').check();
    await wizard(page).locator('footer button', { hasText: 'Review changes' }).click();

    expect(await wizard(page).count()).toBe(0);
    const labels = page.locator('.review-table .review-label');
    await expect.poll(() => labels.count()).toBeGreaterThan(0);
    expect((await labels.allTextContents()).slice(2)).toEqual([
      'Channels › Ridge', 'Channels › Primary', 'Channels › Hikers', 'MQTT › Enabled', 'Bluetooth › Mode',
    ]);
  });

  test('a link that does not read shows its error; Escape closes without queuing', async () => {
    const page = await open(unsafe({ parse_channel_url: { error: 'This is not a channel link.' } }));
    await audit(page);
    await page.locator('.setup button', { hasText: 'Start setup' }).click();
    await next(page).click();
    await next(page).click();
    await wizard(page).locator('input[value="join"]').check();
    await wizard(page).locator('input[aria-label="Channel link"]').fill('nonsense');
    await wizard(page).locator('input[aria-label="Channel link"]').press('Enter');
    await wizard(page).locator('button', { hasText: 'Read' }).click();
    await expect.poll(() => wizard(page).locator('.error-text').textContent()).toBe('This is not a channel link.');
    expect(await next(page).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => wizard(page).count()).toBe(0);
    expect(await page.locator('.pending-bar').count()).toBe(0);
  });
});
