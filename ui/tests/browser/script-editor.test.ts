import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import path from 'node:path';
import { HARNESS, launch, pauseClock, openPage, screenshotDir, type Opened } from './browser';
import { connectedRadio } from './chat-fixture';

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

/** The editor on its own, its sounds recorded instead of played. */
async function openEditor(): Promise<Page> {
  opened = await openPage(browser, { url: `${HARNESS}/?component=editor`, width: 1200, height: 780 });
  const { page } = opened;
  await page.evaluate(() => {
    const w = window as any;
    w.__played = [];
    w.__sound.play = (s: string) => w.__played.push(s);
  });
  return page;
}

const area = (page: Page) => page.locator('.script-editor .source');
const list = (page: Page) => page.locator('.script-editor .suggestions');
const chosen = (page: Page) => list(page).locator('[role="option"][aria-selected="true"] .item-label').textContent();
const labels = (page: Page) => list(page).locator('.item-label').allTextContents();
const played = (page: Page) => page.evaluate(() => (window as any).__played as string[]);
const text = (page: Page) => page.evaluate(() => (window as any).__editor.text as string);

/** Puts the text in and the cursor at its end, without asking for suggestions. */
async function setText(page: Page, value: string) {
  await page.evaluate((v) => ((window as any).__editor.text = v), value);
  await area(page).focus();
  await area(page).evaluate((t: HTMLTextAreaElement) => t.setSelectionRange(t.value.length, t.value.length));
}

async function box(l: Locator) {
  const b = await l.boundingBox();
  if (!b) throw new Error('not on screen');
  return b;
}

describe('the suggestion list', () => {
  test('opens below its line, flips above it near the bottom edge, and stays inside at the right edge', async () => {
    const page = await openEditor();
    const ta = await box(area(page));
    const metrics = await area(page).evaluate((t) => {
      const s = getComputedStyle(t);
      const m = t.parentElement!.querySelector('.measure')!.getBoundingClientRect().width / 10;
      return { pad: parseFloat(s.paddingLeft), padTop: parseFloat(s.paddingTop), line: parseFloat(s.lineHeight), char: m };
    });
    expect(metrics.line).toBe(20);

    // Line 3, the word starting at column 11.
    await setText(page, '# a\n# b\nmeshtastic ');
    await page.keyboard.type('--');
    await list(page).waitFor();
    let b = await box(list(page));
    expect(b.width).toBe(420);
    expect(b.y - ta.y).toBeCloseTo(metrics.padTop + 3 * metrics.line, 0);
    expect(b.x - ta.x).toBeCloseTo(metrics.pad + 11 * metrics.char, 0);

    // Line 26 of a 560-pixel area: the list's bottom edge sits on the line's top.
    await setText(page, '#\n'.repeat(25) + 'meshtastic ');
    await page.keyboard.type('--');
    await list(page).waitFor();
    b = await box(list(page));
    expect(b.y + b.height - ta.y).toBeCloseTo(metrics.padTop + 25 * metrics.line, 0);

    // A word far to the right: the list ends at the text area's right edge.
    await setText(page, `log ${'x'.repeat(70)}\nmeshtastic --dest !a3f2c19e ${' '.repeat(40)}`);
    await page.keyboard.type('--');
    await list(page).waitFor();
    b = await box(list(page));
    const width = await area(page).evaluate((t) => t.clientWidth);
    expect(b.x + b.width - ta.x).toBeCloseTo(width, 0);
  });

  test('Down and Up wrap around with the move sound; Enter accepts with select; Escape closes', async () => {
    const page = await openEditor();
    await setText(page, 'meshtastic --dest ');
    await page.keyboard.press('Control+Space');
    await list(page).waitFor();
    expect(await labels(page)).toEqual(['!a3f2c19e', '!0000beef']);
    expect(await chosen(page)).toBe('!a3f2c19e');
    await page.keyboard.press('ArrowUp');
    expect(await chosen(page)).toBe('!0000beef');
    await page.keyboard.press('ArrowDown');
    expect(await chosen(page)).toBe('!a3f2c19e');
    await page.keyboard.press('ArrowDown');
    expect(await chosen(page)).toBe('!0000beef');
    expect(await played(page)).toEqual(['move', 'move', 'move']);
    await page.keyboard.press('Enter');
    await expect.poll(() => text(page)).toBe('meshtastic --dest !0000beef ');
    expect(await played(page)).toEqual(['move', 'move', 'move', 'select']);

    // Escape closes the list and leaves the reference panel behind the editor open.
    await page.evaluate(() => (window as any).__editor.openReference());
    await setText(page, 'when ');
    await page.keyboard.press('Control+Space');
    await list(page).waitFor();
    await page.keyboard.press('Escape');
    await list(page).waitFor({ state: 'detached' });
    expect(await page.evaluate(() => (window as any).__editor.reference)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.evaluate(() => (window as any).__editor.reference)).toBe(false);
    expect(await text(page)).toBe('when ');
  });

  test('leaving the field closes the list after 150 ms; a click in the field closes it at once', async () => {
    const page = await openEditor();
    await page.clock.install();
    await pauseClock(page, 1000);
    await setText(page, 'wait ');
    await page.keyboard.press('Control+Space');
    await list(page).waitFor();
    await page.locator('.elsewhere').focus();
    await page.clock.runFor(149);
    expect(await list(page).count()).toBe(1);
    await page.clock.runFor(1);
    await list(page).waitFor({ state: 'detached' });

    await setText(page, 'wait ');
    await page.keyboard.press('Control+Space');
    await list(page).waitFor();
    await area(page).click({ position: { x: 5, y: 5 } });
    await list(page).waitFor({ state: 'detached' });
  });
});

describe('the reference panel', () => {
  test('inserts at the cursor with a space where one is needed', async () => {
    const page = await openEditor();
    await page.evaluate(() => (window as any).__editor.openReference());
    const panel = page.locator('.reference');
    await panel.locator('.ref-tab[data-tab="fills"]').click();
    const cases: [string, string][] = [
      ['', '{sender}'],
      ['log hello', 'log hello {sender}'],
      ['log hello ', 'log hello {sender}'],
      ['log a\n  ', 'log a\n  {sender}'],
    ];
    for (const [before, after] of cases) {
      await setText(page, before);
      await panel.locator('.entry.fill', { hasText: '{sender}' }).click();
      await expect.poll(() => text(page)).toBe(after);
      expect(await page.evaluate(() => document.activeElement?.classList.contains('source'))).toBe(true);
      expect(await area(page).evaluate((t: HTMLTextAreaElement) => t.selectionStart)).toBe(after.length);
    }
  });

  test('a command that is not supported yet cannot be clicked; Settings lists at most 200', async () => {
    const page = await openEditor();
    await page.evaluate(() => (window as any).__editor.openReference());
    const panel = page.locator('.reference');
    await panel.locator('.ref-tab[data-tab="commands"]').click();
    const notYet = panel.locator('.entry.option.not-yet').first();
    expect(await notYet.isDisabled()).toBe(true);
    await setText(page, '');
    const at = await box(notYet);
    await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
    await panel.locator('.entry.option[data-option="--sendtext"]').click();
    await expect.poll(() => text(page)).toBe('meshtastic --sendtext ');

    // 300 settings, 60 of them deprecated or unsupported: the first 200 of the rest.
    await page.evaluate(() => (window as any).__editor.manySettings(300));
    await panel.locator('.ref-tab[data-tab="settings"]').click();
    const paths = () => panel.locator('.entry.setting code').allTextContents();
    const shown = await paths();
    expect(shown).toHaveLength(200);
    expect(shown.slice(0, 3)).toEqual(['test.field_1', 'test.field_2', 'test.field_3']);
    expect(shown.at(-1)).toBe('test.field_249');
    await panel.locator('.ref-search').fill('FIELD 29');
    await expect.poll(paths).toEqual(['test.field_29', ...[1, 2, 3, 4, 6, 7, 8, 9].map((d) => `test.field_29${d}`)]);
    await setText(page, '');
    await panel.locator('.entry.setting').first().click();
    await expect.poll(() => text(page)).toBe('meshtastic --set test.field_29 ');
  });
});

describe('in the Scripts view', () => {
  const source = [
    '# Every evening: ask the relay, warn the group when it runs low.',
    'every day at 20:00',
    '  meshtastic --request-telemetry --dest !a3f2c19e',
    '  wait 2m',
    '  if battery of !a3f2c19e below 30',
    '    meshtastic --sendtext "Relay at {battery}%" --ch-index 1',
    'when a new node appears',
    '  log New node: {node} ({node_id})',
    'meshtastic --set lora.region EU_868 --ch-long --reboot',
    '',
  ].join('\n');
  const script = {
    id: 's1',
    name: 'Relay check-in',
    source,
    enabled: false,
    background: null,
    perms: { settings: false, danger: false },
    sendIntervalSecs: 30,
    updated: 1,
  };

  test('the editor suggests the radio’s nodes and channels, and the Reference button toggles the panel', async () => {
    opened = await openPage(browser, {
      commands: connectedRadio({
        scripts_list: { result: [script] },
        scripts_status: { result: [] },
        script_logs: { result: [] },
      }),
    });
    const { page } = opened;
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.click('.rail .rail-btn[data-view="scripts"]');
    await page.locator('.script-row[data-id="s1"]').click();
    const ed = page.locator('.editor .source');
    await ed.waitFor();
    expect(await page.locator('.script-editor .hl-option-bad').allTextContents()).toEqual(['--ch-long']);

    await ed.focus();
    await ed.evaluate((t: HTMLTextAreaElement) => t.setSelectionRange(t.value.length, t.value.length));
    await page.keyboard.type('meshtastic --dest ');
    await list(page).waitFor();
    // Every node but the radio's own, by id with its name.
    expect(await labels(page)).toEqual(['!00000005']);
    expect(await list(page).locator('.item-detail').allTextContents()).toEqual(['Bob']);
    await page.keyboard.press('Enter');
    await expect.poll(() => ed.inputValue()).toBe(source + 'meshtastic --dest !00000005 ');
    await page.locator('.editor .save').waitFor();

    await page.keyboard.press('Enter');
    await page.keyboard.type('when message on ');
    await list(page).waitFor();
    // The channels in use, by name in quotes.
    expect(await labels(page)).toEqual(['"LongFast"', '"Hikers"']);
    await page.screenshot({ path: path.join(screenshotDir(), 'script-editor.png') });
    await page.keyboard.press('Escape');

    const toggle = page.locator('.editor .reference-toggle');
    expect(await toggle.getAttribute('aria-pressed')).toBe('false');
    await toggle.click();
    expect(await toggle.getAttribute('aria-pressed')).toBe('true');
    await page.locator('.reference .entry.word', { hasText: 'wait 2m' }).click();
    await expect.poll(() => ed.inputValue()).toMatch(/when message on wait 2m$/);
    await page.screenshot({ path: path.join(screenshotDir(), 'script-editor-reference.png') });
    await toggle.click();
    await page.locator('.reference').waitFor({ state: 'detached' });
    expect(await toggle.getAttribute('aria-pressed')).toBe('false');
  });
});
