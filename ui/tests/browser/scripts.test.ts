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

const def = (id: string, name: string, source: string, over: Record<string, unknown> = {}) => ({
  id,
  name,
  source,
  enabled: false,
  background: null,
  perms: { settings: false, danger: false },
  sendIntervalSecs: 30,
  updated: 1,
  ...over,
});

const ruled = def('s1', 'Indented', '# note\n  when connected\n    log up\n');
const plain = def('s2', 'Plain', 'whenever\n  log no rule\n', { perms: { settings: true, danger: true } });

async function openScripts(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      scripts_list: { result: [ruled, plain] },
      scripts_status: { result: [] },
      script_logs: { result: [] },
      script_save: { result: ruled },
      script_start: { result: null },
      run_command: { result: [{ level: 'did', text: 'Owner: Base' }] },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="scripts"]');
  await page.waitForSelector('.scripts-view .script-row');
  return page;
}

const row = (page: Page, id: string) => page.locator(`.script-row[data-id="${id}"]`);

describe('scripts', () => {
  test('an indented rule asks whether to keep running; a source without a rule starts at once', async () => {
    const page = await openScripts();
    await row(page, 's1').click();
    await page.locator('.editor .run').click();
    const dialog = page.locator('[role="dialog"]', { hasText: 'Keep "Indented" running?' });
    await dialog.waitFor();
    expect(await dialog.locator('.keep-background').isChecked()).toBe(true);
    expect(await dialog.locator('.keep-resume').isChecked()).toBe(true);
    await dialog.locator('.keep-background').uncheck();
    await dialog.locator('.keep-run').click();
    await expect.poll(() => fake.calls(page, 'script_start')).toEqual([{ id: 's1', enabled: true, background: false }]);

    await fake.set(page, 'script_save', { result: plain });
    await row(page, 's2').click();
    await page.locator('.editor .run').click();
    await expect
      .poll(() => fake.calls(page, 'script_start'))
      .toEqual([
        { id: 's1', enabled: true, background: false },
        { id: 's2', enabled: false, background: null },
      ]);
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
  });

  test('Duplicate saves a copy without the permissions and opens it', async () => {
    const copy = def('s3', 'Plain (copy)', plain.source);
    const page = await openScripts({ script_save: { result: copy } });
    await row(page, 's2').click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Duplicate' }).click();
    await expect.poll(() => fake.calls(page, 'script_save')).toHaveLength(1);
    const [{ script }] = (await fake.calls(page, 'script_save')) as { script: Record<string, unknown> }[];
    expect(script).toEqual({ ...def('', 'Plain (copy)', plain.source), updated: 0 });
    await expect.poll(() => page.locator('.editor').getAttribute('data-id')).toBe('s3');
  });

  test('each trigger of the rule builder writes its line, and the rule lands in the script', async () => {
    const page = await openScripts();
    await row(page, 's2').click();
    await page.locator('.editor .add-rule').click();
    const dialog = page.locator('[role="dialog"]', { hasText: 'Add a rule' });
    const first = () => dialog.locator('.preview').evaluate((p) => p.textContent!.split('\n')[0]);
    const rows: [string, string][] = [
      ['message', 'when message on channel 1'],
      ['direct', 'when direct message'],
      ['silent', 'when node !a3f2c19e silent for 2h'],
      ['battery', 'when battery of !a3f2c19e below 30'],
      ['appears', 'when a new node appears'],
      ['daily', 'every day at 20:00'],
      ['interval', 'every 30m'],
      ['connected', 'when connected'],
    ];
    for (const [kind, line] of rows) {
      await dialog.locator('.trigger-kind').selectOption(kind);
      await expect.poll(first).toBe(line);
    }
    expect(await dialog.locator('.preview').textContent()).toBe('when connected\n  meshtastic --sendtext "…" --ch-index 1\n');
    await dialog.locator('.add').click();
    await expect
      .poll(() => page.locator('.editor .source').inputValue())
      .toBe('whenever\n  log no rule\n\nwhen connected\n  meshtastic --sendtext "…" --ch-index 1\n');
    await page.locator('.editor .save').waitFor();
  });
});

describe('command line', () => {
  test('a line typed twice keeps one history entry, and Up then Down empties the input', async () => {
    const page = await openScripts();
    await page.locator('.tabs [data-tab="console"]').click();
    const input = page.locator('.command-input');
    await expect.poll(() => input.inputValue()).toBe('meshtastic --info');
    await input.fill('--info');
    await input.press('Enter');
    await expect.poll(() => fake.calls(page, 'run_command')).toHaveLength(1);
    await input.press('Enter');
    await expect.poll(() => fake.calls(page, 'run_command')).toHaveLength(2);
    expect(await fake.calls(page, 'run_command')).toEqual([
      { line: '--info', dryRun: false },
      { line: '--info', dryRun: false },
    ]);
    await expect
      .poll(() => page.locator('[data-testid="command-output"] .line').allTextContents())
      .toEqual(['$ --info', 'Owner: Base', '$ --info', 'Owner: Base']);

    await input.press('ArrowUp');
    expect(await input.inputValue()).toBe('--info');
    await input.press('ArrowUp');
    expect(await input.inputValue()).toBe('--info');
    await input.press('ArrowDown');
    expect(await input.inputValue()).toBe('');

    await fake.set(page, 'run_command', { error: 'No radio connected' });
    await input.fill('--nodes');
    await page.locator('.command-box .check').click();
    await expect
      .poll(() => page.locator('[data-testid="command-output"] .line').allTextContents())
      .toEqual(['$ --info', 'Owner: Base', '$ --info', 'Owner: Base', '(check) $ --nodes', 'No radio connected']);
  });
});
