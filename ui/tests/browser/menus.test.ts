import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { HARNESS, launch, openPage } from './browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const W = 1200;
const H = 780;
const open = () => openPage(browser, { url: `${HARNESS}/?component=menus`, width: W, height: H });
const labels = (page: Page) =>
  page.locator('.menu [role="menuitem"]').evaluateAll((l) => l.map((x) => x.querySelector('.menu-label')!.textContent));
/** A fake clock that moves only when told. */
async function paused(page: Page) {
  await page.clock.install({ time: new Date('2026-01-01T12:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T12:00:01Z'));
}
const selectedLabel = (page: Page) => page.locator('.menu .menu-item.selected .menu-label').textContent();

describe('the context menu', () => {
  test('a right-click at the bottom-right corner opens up and to the left, inside the window', async () => {
    const { page, context } = await open();
    const [x, y] = [W - 3, H - 3];
    await page.mouse.click(x, y, { button: 'right' });
    const box = (await page.locator('.menu').boundingBox())!;
    expect(Math.round(box.x + box.width)).toBe(x);
    expect(Math.round(box.y + box.height)).toBe(y);
    expect(box.x).toBeGreaterThanOrEqual(4);
    expect(box.y).toBeGreaterThanOrEqual(4);
    expect(await labels(page)).toEqual(['One', 'Two', 'Three']);
    await context.close();
  });

  test('arrows wrap around and skip separators and disabled items; Enter runs and closes', async () => {
    const { page, context } = await open();
    await page.mouse.click(200, 60, { button: 'right' });
    await page.locator('.menu:focus').waitFor();
    await page.keyboard.press('ArrowUp');
    expect(await selectedLabel(page)).toBe('Third');
    await page.keyboard.press('ArrowDown');
    expect(await selectedLabel(page)).toBe('First');
    await page.keyboard.press('ArrowDown');
    expect(await selectedLabel(page)).toBe('Second');
    await page.keyboard.press('End');
    expect(await selectedLabel(page)).toBe('Third');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('.menu').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => [...(window as any).__menu.ran])).toEqual(['Second']);
    // Escape closes it too, and a disabled item runs nothing.
    await page.mouse.click(200, 60, { button: 'right' });
    await page.locator('.menu-item', { hasText: 'Off too' }).dispatchEvent('click');
    expect(await page.locator('.menu').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.locator('.menu').waitFor({ state: 'detached' });
    await context.close();
  });

  test('a read-only field with a selection offers only Copy and Select all; a writable one cuts and pastes', async () => {
    const { page, context } = await open();
    await page.locator('.ro').evaluate((el: HTMLInputElement) => el.setSelectionRange(0, 4));
    await page.locator('.ro').click({ button: 'right' });
    expect(await labels(page)).toEqual(['Copy', 'Select all']);
    await page.keyboard.press('Escape');
    await page.locator('.rw').click({ button: 'right' });
    expect(await labels(page)).toEqual(['Cut', 'Copy', 'Paste', 'Select all']);
    const disabled = await page
      .locator('.menu [role="menuitem"][aria-disabled="true"] .menu-label')
      .allTextContents();
    expect(disabled).toEqual(['Cut', 'Copy']);
    await context.close();
  });

  test('empty page space opens no menu, and the page menu is suppressed', async () => {
    const { page, context } = await open();
    await page.mouse.click(600, 600, { button: 'right' });
    expect(await page.locator('.menu').count()).toBe(0);
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 600, clientY: 600 });
      document.elementFromPoint(600, 600)!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
    // Selected text without a menu of its own offers Copy; inside a menu target it comes first.
    await page.locator('.plain').evaluate((el) => window.getSelection()!.selectAllChildren(el));
    await page.locator('.plain').click({ button: 'right' });
    expect(await labels(page)).toEqual(['Copy']);
    await page.keyboard.press('Escape');
    await page.locator('.target').evaluate((el) => window.getSelection()!.selectAllChildren(el));
    await page.locator('.target').click({ button: 'right' });
    expect((await labels(page)).slice(0, 2)).toEqual(['Copy selected text', 'First']);
    await context.close();
  });

  test('a long touch press that moves 11 px opens nothing; one held 500 ms opens and swallows the next click', async () => {
    const { page, context } = await open();
    await paused(page);
    const touch = (type: string, x: number, y: number) =>
      page.locator('.press').dispatchEvent(type, { pointerType: 'touch', clientX: x, clientY: y, isPrimary: true, button: 0 });
    await touch('pointerdown', 60, 160);
    await touch('pointermove', 71, 160);
    await page.clock.runFor(600);
    expect(await page.locator('.menu').count()).toBe(0);
    await touch('pointerup', 71, 160);

    await touch('pointerdown', 60, 160);
    await touch('pointermove', 66, 160);
    await page.clock.runFor(499);
    expect(await page.locator('.menu').count()).toBe(0);
    await page.clock.runFor(2);
    expect(await labels(page)).toEqual(['Held']);
    await page.locator('.press').evaluate((el: HTMLElement) => el.click());
    expect(await page.evaluate(() => (window as any).__menu.clicks())).toBe(0);
    await page.locator('.press').evaluate((el: HTMLElement) => el.click());
    expect(await page.evaluate(() => (window as any).__menu.clicks())).toBe(1);
    await context.close();
  });
});

describe('the sound of a press', () => {
  let shared: Awaited<ReturnType<typeof open>>;
  beforeAll(async () => {
    shared = await open();
  });
  afterAll(async () => {
    await shared?.context.close();
  });

  test.each([
    ['<button disabled><b>Send</b></button>', 'b', null],
    ['<button aria-disabled="true">Send</button>', 'button', null],
    ['<div data-silent><button>Play</button></div>', 'button', null],
    ['<button><b>Go</b></button>', 'b', 'click'],
    ['<button aria-label="Close"><i>x</i></button>', 'i', 'back'],
    ['<button>Cancel changes</button>', 'button', 'back'],
    ['<button>Closet</button>', 'button', 'click'],
    ['<button class="btn btn-primary">Save</button>', 'button', 'select'],
    ['<button class="rail-btn">Map</button>', 'button', 'page'],
    ['<button role="tab">Log</button>', 'button', 'page'],
    ['<div data-sound="page"><button>Tab</button></div>', 'button', 'page'],
    ['<button role="switch" aria-checked="true">Wifi</button>', 'button', 'toggleOff'],
    ['<label><input type="checkbox"> <b>Share</b></label>', 'b', 'toggleOn'],
    ['<div style="cursor: pointer"><div style="cursor: pointer"><i>row</i></div></div>', 'i', 'click'],
    ['<div><i>text</i></div>', 'i', null],
  ])('%s pressed on %s: %s', async (html, pressed, sound) => {
    const { page } = shared;
    const got = await page.evaluate(
      ([html, pressed]) => {
        const box = document.querySelector('.fixtures')!;
        box.innerHTML = html;
        const m = (window as any).__menu;
        const target = m.soundTarget(box.querySelector(pressed));
        return target ? m.soundOf(target) : null;
      },
      [html, pressed],
    );
    expect(got).toBe(sound);
  });

  test('a press on a checkbox label sounds once, not again for the change; a key-driven change sounds', async () => {
    const { page, context } = await open();
    await page.evaluate(() => {
      const box = document.querySelector('.fixtures')!;
      box.innerHTML = '<label class="box"><input type="checkbox"> Share</label>';
      const store = (window as any).__menu.SoundStore;
      (window as any).__played = [];
      store.play = (s: string) => (window as any).__played.push(s);
    });
    await paused(page);
    await page.locator('.box').click();
    await page.clock.runFor(700);
    await page.locator('.box input').press('Space');
    expect(await page.evaluate(() => (window as any).__played)).toEqual(['toggleOn', 'toggleOff']);
    await context.close();
  });
});
