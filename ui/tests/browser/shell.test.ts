import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';
import { VIEW_IDS, VIEW_LABELS } from './views-fixture';

let browser: Browser;
let opened: Opened | null = null;

beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  // Whatever a test did, the page asked for nothing beyond its own files.
  if (opened) {
    expect(opened.refused).toEqual([]);
    expect(opened.errors).toEqual([]);
    await opened.context.close();
    opened = null;
  }
});

async function open(opts: Parameters<typeof openPage>[1] = {}) {
  opened = await openPage(browser, opts);
  return opened.page;
}

const currentView = (page: Awaited<ReturnType<typeof open>>) =>
  page.locator('main.main').getAttribute('data-view');

describe('navigation', () => {
  test('every view is reachable from the rail, and only its button is current', async () => {
    const page = await open();
    expect(await currentView(page)).toBe('radios');
    expect(await page.locator('.rail .rail-btn').count()).toBe(13);
    for (const id of VIEW_IDS) {
      await page.click(`.rail .rail-btn[data-view="${id}"]`);
      expect(await currentView(page)).toBe(id);
      const current = await page.locator('.rail-btn[aria-current="page"]').getAttribute('data-view');
      expect(current).toBe(id);
      // The views built so far draw themselves; the rest show an empty area.
      const built = id === 'radios' || id === 'chat' || id === 'logs' || id === 'stats' || id === 'settings' || id === 'nodes' || id === 'survey' || id === 'flash' || id === 'map' || id === 'diagnostics' || id === 'scripts';
      expect(await page.locator('main .view-empty').count()).toBe(built ? 0 : 1);
    }
  });

  test('every view is reachable from the palette', async () => {
    const page = await open();
    for (const [id, label] of Object.entries(VIEW_LABELS)) {
      await page.keyboard.press('Control+K');
      await page.locator('.palette-input').fill(label);
      // The first match is the Go to entry of that label; Radio settings has
      // no such entry and opens through its sections, the first being User.
      const first = id === 'radio' ? 'User' : label;
      await expect.poll(() => page.locator('.palette-row.selected .palette-label').textContent()).toBe(first);
      await page.keyboard.press('Enter');
      await expect.poll(() => page.locator('.palette').count()).toBe(0);
      expect(await currentView(page)).toBe(id);
    }
  });

  test('a settings entry of the palette opens Radio settings', async () => {
    const page = await open();
    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').fill('--reboot');
    const rows = page.locator('.palette-row .palette-label');
    await expect.poll(() => rows.allTextContents()).toEqual(['Restart the radio']);
    await page.locator('.palette-row').first().click();
    expect(await currentView(page)).toBe('radio');
  });
});

describe('badges', () => {
  test('counts come from the stores, above 99 read 99+, and 0 shows nothing', async () => {
    const page = await open();
    const scripts = page.locator('.rail-btn[data-view="scripts"] .badge');
    const survey = page.locator('.rail-btn[data-view="survey"] .badge');
    expect(await page.locator('.rail .badge').count()).toBe(0);

    const status = (n: number) =>
      Array.from({ length: n }, (_, i) => ({ id: `s${i}`, state: i % 2 ? 'running' : 'listening' }));
    const emit = (n: number) =>
      page.evaluate((data) => (window as any).__fake.emit('script', { type: 'scriptStatus', data }), status(n));

    await emit(99);
    await expect.poll(() => scripts.textContent()).toBe('99');
    await emit(100);
    await expect.poll(() => scripts.textContent()).toBe('99+');
    await page.evaluate(() =>
      (window as any).__fake.emit('script', {
        type: 'scriptStatus',
        data: [{ id: 'a', state: 'idle' }, { id: 'b', state: 'error' }],
      }),
    );
    await expect.poll(() => scripts.count()).toBe(0);

    await page.evaluate(() =>
      (window as any).__fake.emit('survey', {
        type: 'surveyStatus',
        data: { active: { id: 3, kind: 'wardrive' }, pingSecs: null, pingsSent: 0 },
      }),
    );
    await expect.poll(() => survey.textContent()).toBe('1');
  });

  test('the scripts badge starts from the stored status', async () => {
    const page = await open({
      commands: { scripts_status: { result: [{ id: 'x', state: 'listening' }] } },
    });
    await expect.poll(() => page.locator('.rail-btn[data-view="scripts"] .badge').textContent()).toBe('1');
  });
});

describe('narrow windows', () => {
  test('the bottom bar and More menu replace the rail', async () => {
    const page = await open({ width: 500, height: 760 });
    expect(await page.locator('.bottom-bar').count()).toBe(1);
    const bar = await page.locator('.bottom-bar .rail-btn[data-view]').evaluateAll((b) =>
      b.map((x) => x.getAttribute('data-view')),
    );
    expect(bar).toEqual(['radios', 'chat', 'nodes', 'map']);
    const more = page.locator('.more-btn');
    expect(await more.getAttribute('aria-expanded')).toBe('false');
    await more.click();
    expect(await more.getAttribute('aria-expanded')).toBe('true');
    const items = await page.locator('[role="menu"] [role="menuitem"]').evaluateAll((b) =>
      b.map((x) => x.getAttribute('data-view')),
    );
    expect(items).toEqual(VIEW_IDS.filter((v) => !bar.includes(v)));
    await page.click('[role="menu"] [data-view="logs"]');
    expect(await page.locator('[role="menu"]').count()).toBe(0);
    expect(await currentView(page)).toBe('logs');
    // A hidden view is current: the More button is highlighted.
    expect(await more.evaluate((b) => b.classList.contains('current'))).toBe(true);
    // Clicking the layer behind the menu closes it.
    await more.click();
    await page.mouse.click(20, 100);
    expect(await page.locator('[role="menu"]').count()).toBe(0);
  });

  test('the More button shows a dot when only a hidden view has a badge', async () => {
    const page = await open({ width: 480 });
    expect(await page.locator('.more-btn .badge-dot').count()).toBe(0);
    await page.evaluate(() =>
      (window as any).__fake.emit('script', { type: 'scriptStatus', data: [{ id: 'a', state: 'running' }] }),
    );
    await expect.poll(() => page.locator('.more-btn .badge-dot').count()).toBe(1);
    await page.click('.more-btn');
    expect(await page.locator('[role="menu"] [data-view="scripts"] .badge').textContent()).toBe('1');
  });

  test('crossing 639 px swaps rail and bottom bar and keeps the view', async () => {
    const page = await open({ width: 900 });
    await page.click('.rail-btn[data-view="stats"]');
    await page.setViewportSize({ width: 639, height: 780 });
    await expect.poll(() => page.locator('.bottom-bar').count()).toBe(1);
    expect(await currentView(page)).toBe('stats');
    await page.setViewportSize({ width: 640, height: 780 });
    await expect.poll(() => page.locator('.bottom-bar').count()).toBe(0);
    expect(await page.locator('.rail .rail-btn').count()).toBe(13);
    expect(await currentView(page)).toBe('stats');
  });
});

describe('overlays', () => {
  test('Escape closes the topmost overlay only', async () => {
    const page = await open({ width: 500 });
    await page.click('.more-btn');
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.palette');
    expect(await page.locator('[role="menu"]').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.locator('.palette').count()).toBe(0);
    expect(await page.locator('[role="menu"]').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.locator('[role="menu"]').count()).toBe(0);
    // Nothing left on the stack: Escape does nothing.
    await page.keyboard.press('Escape');
    expect(await currentView(page)).toBe('radios');
  });

  test('the palette: toggling, keys, the empty list and the kept query', async () => {
    const page = await open();
    await page.keyboard.press('Control+K');
    const input = page.locator('.palette-input');
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await input.getAttribute('placeholder')).toBe(
      'Go to, change or do anything. Try “hop limit” or “--reboot”',
    );
    // No words: the Go to and Do groups only.
    const groups = await page.locator('.palette-group').allTextContents();
    expect(groups).toEqual(['Go to', 'Do']);

    const selected = () => page.locator('.palette-row.selected .palette-label').textContent();
    await page.keyboard.press('ArrowUp');
    expect(await selected()).toBe('Radios');
    await page.keyboard.press('ArrowDown');
    expect(await selected()).toBe('Chat');
    // Typing returns the selection to the first entry.
    await input.fill('theme');
    expect(await selected()).toBe('App settings');
    expect(await page.locator('.palette-group').allTextContents()).toEqual(['Go to', 'Theme']);

    await input.fill('zzzz');
    expect(await page.locator('.palette-empty').textContent()).toBe('Nothing matches “zzzz”.');

    // Ctrl+K closes; Escape keeps the query for the next opening.
    await page.keyboard.press('Control+K');
    expect(await page.locator('.palette').count()).toBe(0);
    await page.keyboard.press('Meta+K');
    expect(await input.inputValue()).toBe('zzzz');
    await page.keyboard.press('Escape');
    // Running an entry clears it.
    await page.keyboard.press('Control+K');
    await input.fill('map');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+K');
    expect(await page.locator('.palette-input').inputValue()).toBe('');
  });

  test('a click on the backdrop closes the palette', async () => {
    const page = await open();
    await page.keyboard.press('Control+K');
    await page.mouse.click(10, 770);
    expect(await page.locator('.palette').count()).toBe(0);
  });

  test('palette theme entries change the theme', async () => {
    const page = await open();
    await page.keyboard.press('Control+K');
    await page.locator('.palette-input').fill('theme: night');
    await page.keyboard.press('Enter');
    expect(await page.getAttribute('html', 'data-theme')).toBe('night');
    expect(await page.evaluate(() => localStorage.getItem('zorvi.theme'))).toBe('"night"');
  });
});

describe('top bar', () => {
  test('the radio pill and the light/dark button', async () => {
    const page = await open();
    await page.click('.rail-btn[data-view="map"]');
    expect(await page.locator('.radio-pill').textContent()).toContain('No radio connected');
    await page.click('.radio-pill');
    expect(await currentView(page)).toBe('radios');
    expect(await page.locator('.wordmark').textContent()).toBe('Zorvi');
    await page.click('.theme-toggle');
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    await page.click('.theme-toggle');
    expect(await page.getAttribute('html', 'data-theme')).toBe('light');
  });
});
