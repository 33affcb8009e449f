import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, pauseClock, openPage, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, connectedRadio, fake, ME, message, storedNode } from './chat-fixture';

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

const CARL = 6;
const DAVE = 7;
const ANNA = 8;
const DIALOG = '.dialog[aria-label="Ask for missed messages"]';

const nodes = [
  storedNode(ME, { longName: 'Base camp', role: 'ROUTER' }),
  storedNode(BOB, { longName: 'Bob', role: 'CLIENT' }),
  storedNode(CARL, { longName: 'Carl', role: 'ROUTER_LATE' }),
  storedNode(DAVE, { longName: 'Dave' }),
  storedNode(ANNA, { longName: 'Anna' }),
];

async function openChat(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      list_nodes: { result: nodes },
      conversations: { result: [{ conv: 'dm:5', last: message({ id: 2, conv: 'dm:5', toNode: ME }), unread: 0 }] },
      store_forward_routers: { result: [{ node: ANNA, heard: Date.now() - 1000 }] },
      store_forward_request: { result: null },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.evaluate(() => Object.defineProperty(Notification, 'permission', { get: () => 'default' }));
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="chat"]');
  await page.waitForSelector('.conv-list');
  return page;
}

async function askFrom(page: Page, conv: string) {
  await page.click(`.conv-list .row[data-conv="${conv}"]`);
  await page.click('.pane-head button[aria-label="Ask for missed messages"]');
  await page.waitForSelector(DIALOG);
}

const options = (page: Page) => page.locator(`${DIALOG} select option`).allTextContents();
const answer = (page: Page) => page.locator(`${DIALOG} .answer`).textContent({ timeout: 1000 }).catch(() => null);

describe('asking for missed messages', () => {
  test('candidates come known routers first, then self-declared routers, then the rest, each by name', async () => {
    const page = await openChat();
    await askFrom(page, 'ch:1');
    await expect.poll(() => options(page)).toEqual(['Anna · store-and-forward router', 'Carl', 'Bob', 'Dave']);
    expect(await page.locator(`${DIALOG}`).textContent()).toContain('Asked on Hikers (private).');
    expect(await page.locator(`${DIALOG} .hint`).count()).toBe(0);

    // A heartbeat makes Dave a known router, yet it answers nothing.
    await page.click(`${DIALOG} button:has-text("Ask")`);
    await expect.poll(() => answer(page)).toBe('Asked. Waiting for an answer…');
    await fake.mesh(page, 'storeForward', { router: DAVE, kind: 'heartbeat' });
    await expect.poll(() => options(page)).toEqual([
      'Anna · store-and-forward router',
      'Dave · store-and-forward router',
      'Carl',
      'Bob',
    ]);
    expect(await answer(page)).toBe('Asked. Waiting for an answer…');
    expect(await fake.calls(page, 'store_forward_request')).toEqual([{ router: ANNA, channel: 1, minutes: 60 }]);

    // An error is an answer, but not from a router: Carl stays among the rest, and so does Bob.
    for (const router of [CARL, BOB]) await fake.mesh(page, 'storeForward', { router, kind: 'error' });
    await expect.poll(() => answer(page)).toBe("Bob couldn't answer (it may not be set up as a router).");
    expect(await options(page)).toEqual(['Anna · store-and-forward router', 'Dave · store-and-forward router', 'Carl', 'Bob']);
  });

  test('a public channel offers no router; a direct conversation asks on the first private channel', async () => {
    const page = await openChat({ store_forward_routers: { result: [] } });
    await askFrom(page, 'ch:0');
    expect(await page.locator(`${DIALOG} .warn-text`).textContent()).toBe(
      'LongFast is a public channel. Routers only answer on a private channel: open a private channel and ask from there.',
    );
    expect(await page.locator(`${DIALOG} select`).count()).toBe(0);
    expect(await page.locator(`${DIALOG} button:has-text("Ask")`).last().isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    await page.waitForSelector(DIALOG, { state: 'detached' });

    await askFrom(page, 'dm:5');
    expect(await page.locator(`${DIALOG} .hint`).textContent()).toBe(
      'No router has announced itself yet; you can still ask a radio you know is one.',
    );
    await page.click(`${DIALOG} button:has-text("1 day")`);
    await page.selectOption(`${DIALOG} select`, String(DAVE));
    await page.click(`${DIALOG} button:has-text("Ask")`);
    await expect.poll(() => fake.calls(page, 'store_forward_request')).toEqual([{ router: DAVE, channel: 1, minutes: 1440 }]);
  });

  test('answers by kind, and a failed ask shows its sentence', async () => {
    const page = await openChat();
    await askFrom(page, 'ch:1');
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ kind: 'history', messages: 1, minutes: 60 }, "Anna has 1 message for you; they're arriving now."],
      [{ kind: 'history', messages: 0, minutes: 60 }, 'Anna has 0 messages for you.'],
      [{ kind: 'stats', stats: { messagesTotal: 3 } }, "Anna couldn't answer (it may not be set up as a router)."],
      [{ kind: 'error' }, "Anna couldn't answer (it may not be set up as a router)."],
      [{ kind: 'busy' }, 'Anna is busy sending to someone else. Try again in a minute.'],
    ];
    for (const [data, line] of cases) {
      await page.click(`${DIALOG} button:has-text("Ask")`);
      await expect.poll(() => answer(page)).toBe('Asked. Waiting for an answer…');
      await fake.mesh(page, 'storeForward', { router: ANNA, ...data });
      await expect.poll(() => answer(page)).toBe(line);
    }
    await fake.set(page, 'store_forward_request', { error: 'No radio connected' });
    await page.click(`${DIALOG} button:has-text("Ask")`);
    await expect.poll(() => page.locator(`${DIALOG} .error-text`).textContent()).toBe('No radio connected');
    expect(await page.locator(DIALOG).count()).toBe(1);
  });

  test('after 30 s without an answer it says so, and a late answer still replaces that', async () => {
    const page = await openChat();
    await page.clock.install();
    await pauseClock(page, 1000);
    await askFrom(page, 'ch:1');
    await page.click(`${DIALOG} button:has-text("Ask")`);
    await expect.poll(() => answer(page)).toBe('Asked. Waiting for an answer…');
    await page.clock.runFor(29_000);
    expect(await answer(page)).toBe('Asked. Waiting for an answer…');
    await page.clock.runFor(1_500);
    await expect
      .poll(() => answer(page))
      .toBe('No answer yet. The router may be out of range, or not a store-and-forward router.');
    await fake.mesh(page, 'storeForward', { router: ANNA, kind: 'history', messages: 2, minutes: 60 });
    await expect.poll(() => answer(page)).toBe("Anna has 2 messages for you; they're arriving now.");
  });
});
