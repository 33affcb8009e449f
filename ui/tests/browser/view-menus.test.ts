import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';
import { BOB, connectedRadio, fake, message } from './chat-fixture';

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

const commands = () =>
  connectedRadio({
    conversations: { result: [{ conv: `dm:${BOB}`, last: message({ id: 3, conv: `dm:${BOB}`, toNode: 1 }), unread: 0 }] },
    messages: { result: [message({ id: 2, text: 'from the hill' })] },
    'plugin:clipboard-manager|write_text': { result: null },
    disconnect: { result: null },
  });

async function open(width: number): Promise<Page> {
  opened = await openPage(browser, { commands: commands(), width });
  await opened.page.waitForSelector('.radio-pill[data-phase="ready"]');
  return opened.page;
}
const labels = (page: Page) => page.locator('.menu .menu-label').allTextContents();

test('the radio pill and the radio card offer the radio menu; Copy ID writes the clipboard', async () => {
  const page = await open(1200);
  await page.click('.radio-pill', { button: 'right' });
  // On the Radios view there is no "Show on Radios".
  expect((await labels(page))[0]).toBe('Radio settings');
  await page.keyboard.press('Escape');
  await page.click('.rail .rail-btn[data-view="chat"]');
  await page.click('.radio-pill', { button: 'right' });
  expect(await labels(page)).toEqual([
    'Show on Radios', 'Radio settings', 'Safety audit', 'Check this radio', 'Back up settings', 'Update firmware',
    'Copy name', 'Copy ID', "Copy how it's connected", 'Disconnect',
  ]);
  await page.locator('.menu-item', { hasText: 'Copy ID' }).click();
  await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([{ text: '!00000001' }]);
  await page.click('.rail .rail-btn[data-view="radios"]');
  await page.click('.this-radio .name', { button: 'right' });
  expect((await labels(page)).slice(-2)).toEqual(["Copy how it's connected", 'Disconnect']);
  await page.locator('.menu-item', { hasText: 'Disconnect' }).click();
  await expect.poll(() => fake.calls(page, 'disconnect')).toEqual([{}]);
});

test("a direct conversation's menu carries the node's items; a sender's name opens the node menu", async () => {
  const page = await open(1200);
  await page.click('.rail .rail-btn[data-view="chat"]');
  await page.click(`.conv-list .row[data-conv="dm:${BOB}"]`, { button: 'right' });
  const items = await labels(page);
  expect(items[0]).toBe('Open');
  expect(items).toContain('Trace route');
  expect(items).not.toContain('Message');
  expect(items).not.toContain('Remove from the node list');
  expect(items[items.length - 1]).toBe('Delete this conversation');
  await page.keyboard.press('Escape');
  await page.click('.conv-list .row[data-conv="ch:0"]');
  await page.click('.msg .sender', { button: 'right' });
  expect((await labels(page)).slice(0, 2)).toEqual(['Message', 'Show details']);
});

test('narrow windows show "More actions" buttons that open the same menus', async () => {
  const page = await open(500);
  expect(await page.locator('.more-actions').count()).toBeGreaterThan(0);
  await page.click('.rail .rail-btn[data-view="chat"]');
  await page.click(`button[aria-label="Actions for ${'Bob'}"]`);
  const items = await labels(page);
  expect(items[0]).toBe('Open');
  expect(items[items.length - 1]).toBe('Delete this conversation');
  // The button's own click did not open the conversation under it.
  expect(await page.locator('.conv-pane.hidden').count()).toBe(1);
});

test("the composer's Paste inserts the clipboard's text where the cursor is, and Ctrl+Z takes it out", async () => {
  opened = await openPage(browser, {
    commands: { ...commands(), 'plugin:clipboard-manager|read_text': { result: 'pasted words' } },
  });
  const page = opened.page;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="chat"]');
  const composer = page.locator('textarea[aria-label="Message"]');
  await composer.click();
  await page.keyboard.type('Hello ');
  await composer.click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Paste' }).click();
  await expect.poll(() => composer.inputValue()).toBe('Hello pasted words');
  await page.keyboard.press('Control+z');
  await expect.poll(() => composer.inputValue()).toBe('Hello ');
});
