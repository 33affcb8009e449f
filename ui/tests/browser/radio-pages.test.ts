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

function radio(over: CommandTable = {}): CommandTable {
  const base = connectedRadio() as any;
  const snap = base.radio_snapshot.result.snapshot;
  snap.nodes[CAROL] = { num: CAROL, lastHeard: 100, user: { longName: 'Carol', shortName: 'CAR', publicKey: 'BBBB' } };
  snap.nodes[1].position = { latitudeI: 299511000, longitudeI: -900715000, altitude: 7 };
  snap.config.push({ lora: { region: 'EU_868', hopLimit: 3 } });
  return {
    cli_commands: { result: [] },
    get_extras: { result: { canned: 'Hi|Bye', ringtone: 'tune:d=4:c' } },
    action_cli: { result: 'meshtastic --reboot' },
    device_action: { result: null },
    list_backups: { result: [] },
    ...base,
    ...over,
  };
}

async function openPageOf(label: string, commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, { commands: radio(commands) });
  const page = opened.page;
  await page.waitForSelector('.radio-pill.on');
  await page.click('.rail .rail-btn[data-view="radio"]');
  await page.locator('.settings-nav .nav-item', { hasText: label }).first().click();
  return page;
}


async function reviewRows(page: Page): Promise<string[]> {
  await page.locator('.pending-bar button', { hasText: 'Review & apply' }).click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  const rows = await dialog.locator('.review-table tr td:first-child').allTextContents();
  return rows.map((r) => r.trim());
}

const slot = (page: Page, i: number) => page.locator(`.slot[data-slot="${i}"]`);

describe('the Channels page', () => {
  test('shows the slots and their keys; "Add channel" queues a 32-byte key and opens the editor', async () => {
    const page = await openPageOf('Channels');
    expect(await slot(page, 0).locator('.slot-name').textContent()).toContain('Primary (default name)');
    expect(await slot(page, 0).locator('[data-testid="key"]').textContent()).toContain('Default key (public)');
    expect(await slot(page, 1).locator('[data-testid="key"]').textContent()).toContain('Private key (128-bit)');
    for (const i of [2, 3, 7]) expect(await slot(page, i).textContent()).toContain('Empty slot');

    await slot(page, 2).locator('button', { hasText: 'Add channel' }).click();
    await expect.poll(() => slot(page, 2).locator('[data-testid="key"]').textContent()).toContain('Private key (256-bit)');
    expect(await slot(page, 2).locator('input[aria-label="Name"]').inputValue()).toBe('ch2');
    expect(await slot(page, 2).locator('input[aria-label="Encryption key"]').getAttribute('type')).toBe('password');
    expect(await slot(page, 2).getAttribute('class')).toContain('pending');
    await page.screenshot({ path: path.join(shots, 'radio-channels.png') });
    // One editor at a time: a click on another row moves it there, a second click closes it.
    await slot(page, 1).locator('.slot-index').click();
    expect(await page.locator('.editor').count()).toBe(1);
    expect(await slot(page, 1).locator('.editor').count()).toBe(1);
    await slot(page, 1).locator('.slot-index').click();
    expect(await page.locator('.editor').count()).toBe(0);

    await page.locator('.pending-bar button', { hasText: 'Review & apply' }).click();
    await expect.poll(async () => (await fake.calls(page, 'cli_commands')).length).toBeGreaterThan(0);
    const change = ((await fake.calls(page, 'cli_commands')).at(-1) as any).changes[0];
    expect(change.kind).toBe('channel');
    expect(change.channel).toMatchObject({ index: 2, role: 'SECONDARY', settings: { name: 'ch2' } });
    expect(Buffer.from(change.channel.settings.psk, 'base64').length).toBe(32);
    // The review never shows the key.
    expect(await page.locator('.dialog').textContent()).not.toContain(change.channel.settings.psk);
  });

  test('the share dialog shows the QR code as an image, never as markup', async () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><rect width="1" height="1" fill="#000000"/></svg>';
    const page = await openPageOf('Channels', {
      share_channels: { result: { url: 'https://meshtastic.org/e/#abc', svg } },
      'plugin:clipboard-manager|write_text': { result: null },
    });
    await page.locator('button', { hasText: 'Share all channels' }).click();
    const dialog = page.locator('.dialog');
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('All channels');
    const src = await dialog.locator('img.qr').getAttribute('src');
    expect(src?.startsWith('data:image/svg+xml;base64,')).toBe(true);
    expect(Buffer.from(src!.split(',')[1], 'base64').toString()).toBe(svg);
    expect(await dialog.locator('svg rect').count()).toBe(0);
    expect(await fake.calls(page, 'share_channels')).toEqual([{ dest: null, index: null }]);
    await dialog.locator('button', { hasText: 'Copy link' }).click();
    await expect.poll(() => dialog.locator('.btn').textContent()).toBe('Copied');
    expect(await fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([{ text: 'https://meshtastic.org/e/#abc' }]);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });

  test('"Replace" disables enabled slots past the link and queues its LoRa settings; "Add" skips present names', async () => {
    const page = await openPageOf('Channels', {
      parse_channel_url: { result: { channels: [{ name: 'Hikers', psk: 'AQ==' }], lora: { region: 'US' }, add: false } },
    });
    const link = page.locator('input[aria-label="Channel link"]');
    await link.fill('https://meshtastic.org/e/#xyz');
    await page.locator('button', { hasText: 'Read' }).click();
    await expect.poll(() => page.locator('.link-result').textContent()).toBe(
      'This link has 1 channel: Hikers, plus radio (LoRa) settings. ',
    );
    await page.locator('button', { hasText: 'Add to my channels' }).click();
    await expect.poll(() => page.locator('[data-testid="link-note"]').textContent()).toBe(
      'Nothing added: this radio already has every channel in this link.',
    );
    expect(await page.locator('.pending-bar').count()).toBe(0);
    expect(await link.inputValue()).toBe('');

    await link.fill('https://meshtastic.org/e/#xyz');
    await page.locator('button', { hasText: 'Read' }).click();
    await page.locator('button', { hasText: 'Replace all my channels' }).click();
    expect(await reviewRows(page)).toEqual([
      'Channels › Hikers',
      'Channels › Channel 1',
      'LoRa › all settings from the link',
    ]);
  });

  test('the editor refuses a key that is not base64 and an empty name on a secondary slot, with sentences', async () => {
    const page = await openPageOf('Channels');
    await slot(page, 1).locator('.slot-name').click();
    const editor = slot(page, 1).locator('.editor');
    const cases: [string, string, string][] = [
      ['Encryption key', 'not a key', 'This is not a valid key: a channel key is base64 text, such as the one “New random key” makes.'],
      ['Name', '   ', 'A secondary channel needs a name: radios tell channels apart by name and key.'],
    ];
    for (const [field, typed, sentence] of cases) {
      await editor.locator(`input[aria-label="${field}"]`).fill(typed);
      await editor.locator(`input[aria-label="${field}"]`).press('Tab');
      await expect.poll(() => editor.locator('[role="alert"]').allTextContents()).toContain(sentence);
    }
    expect(await page.locator('.pending-bar').count()).toBe(0);
    expect(await slot(page, 1).locator('[data-testid="key"]').textContent()).toContain('Private key (128-bit)');
    expect(await editor.textContent()).not.toContain('Anyone can read this channel.');
    // A button's key and a real name take the place of what was refused.
    await editor.locator('button', { hasText: 'New random key' }).click();
    await editor.locator('input[aria-label="Name"]').fill('Camp');
    await editor.locator('input[aria-label="Name"]').press('Tab');
    await expect.poll(() => editor.locator('[role="alert"]').count()).toBe(0);
    expect(await reviewRows(page)).toEqual(['Channels › Camp']);
  });

  test('a failed link read shows its sentence; the menu offers the chat only for this radio', async () => {
    const page = await openPageOf('Channels', { parse_channel_url: { error: 'Not a channel link' } });
    await page.locator('input[aria-label="Channel link"]').fill('nonsense');
    await page.locator('button', { hasText: 'Read' }).click();
    await expect.poll(() => page.locator('.join .error-text').textContent()).toBe('Not a channel link');

    await slot(page, 1).locator('.slot-index').click({ button: 'right' });
    const labels = await page.locator('.menu [role="menuitem"] .menu-label').allTextContents();
    expect(labels).toContain('Open its chat');
    expect(labels).toContain('Remove channel');
    await page.keyboard.press('Escape');
    await slot(page, 0).locator('.slot-index').click({ button: 'right' });
    expect(await page.locator('.menu [role="menuitem"] .menu-label').allTextContents()).not.toContain('Remove channel');
  });

  test('"Open its chat" is absent for a remote target', async () => {
    const page = await openPageOf('Channels', {
      read_remote: {
        result: { node: CAROL, owner: { longName: 'Carol' }, config: [], moduleConfig: [], channels: [{ index: 0, role: 'PRIMARY', settings: { name: 'R' } }] },
      },
    });
    await page.locator('.radio-settings select').first().selectOption(String(CAROL));
    await expect.poll(() => slot(page, 0).locator('.slot-name').textContent()).toContain('R');
    await slot(page, 0).locator('.slot-index').click({ button: 'right' });
    const labels = await page.locator('.menu [role="menuitem"] .menu-label').allTextContents();
    expect(labels).toContain('Share by QR code');
    expect(labels).not.toContain('Open its chat');
  });
});

describe('Messages & ringtone, Fixed position, Actions', () => {
  test('canned messages: "|" saved as "/", the radio\'s own text typed back removes the entry', async () => {
    const page = await openPageOf('Messages & ringtone');
    const first = page.locator('input[aria-label="Message 1"]');
    await expect.poll(() => first.inputValue()).toBe('Hi');
    await first.fill('Yes | no');
    await first.press('Enter');
    await page.locator('input[aria-label="New message"]').fill('   ');
    await page.locator('button', { hasText: 'Add' }).click();
    await expect.poll(() => page.locator('[data-testid="canned-length"]').textContent()).toBe('12/200 characters in total');
    expect(await page.locator('[data-card="canned"]').getAttribute('class')).toContain('pending');
    await page.screenshot({ path: path.join(shots, 'radio-extras.png') });
    await page.locator('input[aria-label="Message 1"]').fill('Hi');
    await page.locator('input[aria-label="Message 1"]').press('Enter');
    await expect.poll(() => page.locator('.pending-bar').count()).toBe(0);
  });

  test('a failed read shows only its sentence', async () => {
    const page = await openPageOf('Messages & ringtone', { get_extras: { error: 'The radio did not answer' } });
    await expect.poll(() => page.locator('[data-section="extras"] .error-text').textContent()).toBe('The radio did not answer');
    expect(await page.locator('[data-card]').count()).toBe(0);
  });

  test('fixed position: bad coordinates keep the button off; an empty altitude is 0; set and remove replace each other', async () => {
    const base = radio() as any;
    base.radio_snapshot.result.snapshot.config.push({ position: { fixedPosition: true } });
    const page = await openPageOf('Fixed position', base);
    expect(await page.locator('[data-testid="fixed-now"]').textContent()).toContain('fixed at 29.9511, -90.0715');
    const set = page.locator('button', { hasText: 'Set fixed position' });
    const lat = page.locator('input[aria-label="Latitude"]');
    const lon = page.locator('input[aria-label="Longitude"]');
    await lat.fill('90.5');
    expect(await set.isDisabled()).toBe(true);
    await lat.fill('45');
    await lon.fill('east');
    expect(await set.isDisabled()).toBe(true);
    await lon.fill('7.5');
    await page.locator('input[aria-label="Altitude (m)"]').fill('');
    await set.click();
    await page.locator('button', { hasText: 'Remove fixed position' }).click();
    await set.click();
    await page.screenshot({ path: path.join(shots, 'radio-fixed.png') });
    await page.locator('.pending-bar button', { hasText: 'Review & apply' }).click();
    await expect.poll(async () => (await fake.calls(page, 'cli_commands')).length).toBeGreaterThan(0);
    expect(((await fake.calls(page, 'cli_commands')).at(-1) as any).changes).toEqual([
      { kind: 'fixedPosition', lat: 45, lon: 7.5, alt: 0 },
    ]);
  });

  test('"Restart" sends at once; "Shut down" asks, and only "Yes, shut down" sends', async () => {
    const page = await openPageOf('Actions');
    await expect.poll(() => page.locator('[data-action="reboot"] .hint').textContent()).toBe('meshtastic --reboot');
    await page.locator('[data-action="reboot"] button', { hasText: 'Restart' }).click();
    await expect.poll(() => page.locator('[data-testid="action-result"]').textContent()).toBe('Restart: sent.');
    expect(await fake.calls(page, 'device_action')).toEqual([{ dest: null, action: 'reboot' }]);

    await page.locator('[data-action="shutdown"] button', { hasText: 'Shut down' }).click();
    await expect.poll(() => page.locator('[data-action="shutdown"] .confirm').textContent()).toContain(
      'Shut the radio down? Someone will have to turn it back on by hand.',
    );
    expect((await fake.calls(page, 'device_action')).length).toBe(1);
    await page.screenshot({ path: path.join(shots, 'radio-actions.png') });
    await page.locator('[data-action="shutdown"] .confirm button', { hasText: 'Cancel' }).click();
    expect(await page.locator('.confirm').count()).toBe(0);
    await page.locator('[data-action="shutdown"] button', { hasText: 'Shut down' }).click();
    await page.locator('button', { hasText: 'Yes, shut down' }).click();
    await expect.poll(async () => (await fake.calls(page, 'device_action')).length).toBe(2);
    expect((await fake.calls(page, 'device_action'))[1]).toEqual({ dest: null, action: 'shutdown' });
  });
});

describe('Backup & restore', () => {
  const hardened = { storage_status: { result: { mode: 'passphrase', unlocked: true, error: null, open: 1 } } };
  const buttons = (page: Page) =>
    Promise.all(
      ['Back up now', 'Export config file…', 'Export as device profile…'].map((t) =>
        page.locator('[data-section="backup"] button', { hasText: t }).isEnabled(),
      ),
    );

  test('in Hardened mode 7 characters are refused; a mismatch disables all three buttons', async () => {
    const page = await openPageOf('Backup & restore', hardened);
    const pass = page.locator('input[aria-label="Passphrase"]');
    const again = page.locator('input[aria-label="Repeat passphrase"]');
    await expect.poll(() => page.locator('[data-section="backup"]').textContent()).toContain('(required in Hardened mode, 8+ characters)');
    expect(await buttons(page)).toEqual([false, false, false]);
    await pass.fill('seven77');
    await again.fill('seven77');
    expect(await buttons(page)).toEqual([false, false, false]);
    // Characters count, not UTF-16 units: seven emoji are seven, eight are enough.
    await pass.fill('🔑'.repeat(7));
    await again.fill('🔑'.repeat(7));
    expect(await buttons(page)).toEqual([false, false, false]);
    await pass.fill('🔑'.repeat(8));
    await again.fill('🔑'.repeat(8));
    expect(await buttons(page)).toEqual([true, true, true]);
    await pass.fill('eight888');
    await again.fill('eight888');
    expect(await buttons(page)).toEqual([true, true, true]);
    const why = page.locator('[data-section="backup"] [role="status"]');
    expect(await why.count()).toBe(0);
    await again.fill('eight889');
    expect(await buttons(page)).toEqual([false, false, false]);
    await expect.poll(() => why.textContent()).toBe("The two passphrases don't match.");
    await again.fill('eight888');
    await expect.poll(() => why.count()).toBe(0);
  });

  test('an export goes through the save dialog with the passphrase; the fields empty after it', async () => {
    const page = await openPageOf('Backup & restore', {
      'plugin:dialog|save': { result: '/nowhere/radio.yaml.age' },
      export_config: { result: null },
      backup_now: { result: '/data/backups/a.yaml' },
    });
    expect(await buttons(page)).toEqual([true, true, true]);
    await page.locator('input[aria-label="Passphrase"]').fill('pw');
    await page.locator('input[aria-label="Repeat passphrase"]').fill('pw');
    await page.locator('button', { hasText: 'Export config file…' }).click();
    await expect.poll(() => page.locator('[data-testid="backup-result"]').textContent()).toBe('Exported to /nowhere/radio.yaml.age');
    expect(await fake.calls(page, 'plugin:dialog|save')).toEqual([
      {
        title: 'Export config file',
        defaultPath: 'meshtastic-config.yaml.age', filters: [{ name: 'Meshtastic config', extensions: ['age'] }] },
    ]);
    expect(await fake.calls(page, 'export_config')).toEqual([{ path: '/nowhere/radio.yaml.age', format: 'yaml', passphrase: 'pw' }]);
    expect(await page.locator('input[aria-label="Passphrase"]').inputValue()).toBe('');
    await page.locator('button', { hasText: 'Back up now' }).click();
    await expect.poll(() => page.locator('[data-testid="backup-result"]').textContent()).toBe('Saved to /data/backups/a.yaml');
    expect(await fake.calls(page, 'backup_now')).toEqual([{ passphrase: null }]);
  });

  test('a .age backup waits for its passphrase; its plan replaces the pending list and opens the review', async () => {
    const plan = {
      owner: 'Base camp',
      channels: 2,
      sections: ['lora'],
      changes: [{ kind: 'configSection', section: 'lora', value: { hopLimit: 3 } }],
      cli: ['meshtastic --set lora.hop_limit 3'],
    };
    const page = await openPageOf('Backup & restore', {
      list_backups: { result: [{ path: '/b/one.yaml.age', name: 'one.yaml.age', node: 'Base camp', created: 1700000000, encrypted: true }] },
      read_backup: { result: plan },
    });
    // A pending edit that the plan replaces.
    await page.locator('.settings-nav .nav-item', { hasText: 'User' }).first().click();
    await page.locator('.user-row[data-field="short_name"] input').fill('ZZ');
    await page.locator('.user-row[data-field="short_name"] input').press('Enter');
    await page.locator('.settings-nav .nav-item', { hasText: 'Backup & restore' }).first().click();

    await page.locator('.backup-row button', { hasText: 'Restore…' }).click();
    await page.locator('input[aria-label="Passphrase for this backup"]').waitFor();
    expect(await fake.calls(page, 'read_backup')).toEqual([]);
    await page.locator('input[aria-label="Passphrase for this backup"]').fill('secret');
    await page.locator('button', { hasText: 'Unlock' }).click();
    const panel = page.locator('[data-testid="plan"]');
    await expect.poll(() => panel.textContent()).toContain('Restoring it changes 1 thing, including LoRa.');
    expect(await fake.calls(page, 'read_backup')).toEqual([{ path: '/b/one.yaml.age', passphrase: 'secret', dest: null }]);
    expect(await panel.textContent()).toContain('Name: Base camp');
    await page.screenshot({ path: path.join(shots, 'radio-backup.png') });
    await panel.locator('button', { hasText: 'Review 1 change…' }).click();
    await page.locator('.dialog').waitFor();
    const rows = await page.locator('.dialog .review-table tr td:first-child').allTextContents();
    expect(rows.map((r) => r.trim())).toEqual(['LoRa › all settings']);
  });

  test('unlocking a backup shows it is working, and a wrong passphrase is said at the field until a later try', async () => {
    const page = await openPageOf('Backup & restore', {
      list_backups: { result: [{ path: '/b/one.yaml.age', name: 'one.yaml.age', node: 'Base camp', created: 1700000000, encrypted: true }] },
      read_backup: { pending: true },
    });
    await page.locator('.backup-row button', { hasText: 'Restore…' }).click();
    const field = page.locator('input[aria-label="Passphrase for this backup"]');
    const unlock = page.locator('form button[type="submit"]');
    const said = page.locator('[data-testid="restore-error"]');
    await field.fill('wrong');
    await unlock.click();
    await expect.poll(() => unlock.textContent()).toBe('Unlocking…');
    expect(await unlock.isDisabled()).toBe(true);
    await fake.settle(page, 'read_backup', { error: 'Wrong passphrase' });
    await expect.poll(() => said.textContent()).toBe('Wrong passphrase');
    expect(await unlock.textContent()).toBe('Unlock');
    // Beside the field it belongs to, not at the top of the page.
    expect(await page.locator('[data-testid="backup-result"]').count()).toBe(0);
    const [fieldBox, saidBox] = [await field.boundingBox(), await said.boundingBox()];
    expect(saidBox!.y - fieldBox!.y).toBeLessThan(80);

    await field.fill('secret');
    await unlock.click();
    await expect.poll(() => said.count()).toBe(0);
    await fake.settle(page, 'read_backup', { result: { owner: null, channels: 1, sections: [], changes: [], cli: [] } });
    await expect.poll(() => page.locator('[data-testid="plan"]').count()).toBe(1);
    expect(await said.count()).toBe(0);
  });

  test('a .yaml file is read at once; a plan without changes offers only "Close"', async () => {
    const page = await openPageOf('Backup & restore', {
      'plugin:dialog|open': { result: '/x/config.yaml' },
      read_backup: { result: { owner: null, channels: 1, sections: [], changes: [], cli: [] } },
    });
    await page.locator('button', { hasText: 'Choose a file…' }).click();
    const panel = page.locator('[data-testid="plan"]');
    await expect.poll(() => panel.textContent()).toContain('This radio already matches the backup. Nothing to restore.');
    expect(await fake.calls(page, 'read_backup')).toEqual([{ path: '/x/config.yaml', passphrase: null, dest: null }]);
    expect(await panel.locator('button').allTextContents()).toEqual(['Close']);
    await panel.locator('button', { hasText: 'Close' }).click();
    expect(await panel.count()).toBe(0);
  });
});
