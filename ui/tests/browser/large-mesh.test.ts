import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, scrollList, type Opened } from './browser';
import { BOB, connectedRadio, ME } from './chat-fixture';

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

const COUNT = 5000;
const FIRST = 1001;
const LAST = FIRST + COUNT - 1;

// What a radio with a big node database and a chatty console sends in one go: every node as a
// "radio" nodeInfo and as a stored "mesh" node, console lines, and a few messages, all of it in a
// single task as the shell delivers a batch.
async function burst(page: Page) {
  await page.evaluate(
    ([first, count, me, bob]) => {
      const now = Date.now();
      const list: [string, unknown][] = [];
      const msg = (id: number, conv: string, from: number, outgoing = false) => ({
        id, conv, packetId: 5000 + id, fromNode: from, toNode: outgoing ? from : me, channel: 0,
        text: `message ${id}`, time: now, outgoing, status: outgoing ? 'sent' : 'received', error: null,
        snr: 5, hops: 0, viaMqtt: false, pki: false, replyId: 0, emoji: false,
      });
      for (let i = 0; i < count; i++) {
        const num = first + i;
        const user = { id: `!${num.toString(16).padStart(8, '0')}`, longName: `Node ${num}`, shortName: `N${i % 1000}` };
        list.push(['radio', { type: 'fromRadio', msg: { nodeInfo: { num, user, lastHeard: Math.floor(now / 1000) } } }]);
        list.push(['mesh', { type: 'node', data: { num, info: { num, user }, firstSeen: now, lastHeard: now, keyChanged: false, previousKey: null } }]);
        list.push(['radio', { type: 'log', line: `console line ${i}` }]);
        // Messages interleaved with the nodes: unread counts and ordering must come out right.
        if (i === 10) list.push(['mesh', { type: 'message', data: msg(20, `dm:${first}`, first) }]);
        if (i === 2000) list.push(['mesh', { type: 'message', data: msg(21, `dm:${bob}`, bob) }]);
        if (i === 3000) list.push(['mesh', { type: 'message', data: msg(22, `dm:${first}`, first) }]);
        if (i === 4000) list.push(['mesh', { type: 'message', data: msg(23, 'dm:3000', 3000, true) }]);
        if (i === 4999) list.push(['mesh', { type: 'message', data: msg(24, 'ch:1', first + i) }]);
      }
      // More console lines than the log keeps.
      for (let j = 0; j < 100; j++) list.push(['radio', { type: 'log', line: `console line ${count + j}` }]);
      (window as any).__fake.emitBurst(list);
    },
    [FIRST, COUNT, ME, BOB] as const,
  );
}

describe('a large mesh', () => {
  test('a burst of 5000 nodes leaves the stores with every node, the right unread counts and order', async () => {
    opened = await openPage(browser, { commands: connectedRadio(), width: 1280 });
    const { page } = opened;
    await page.evaluate(() => (document.hasFocus = () => false));
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.click('.rail .rail-btn[data-view="chat"]');
    await page.waitForSelector('.conv-list');
    await burst(page);

    // The radio's own node and Bob came with the snapshot.
    await expect.poll(() => page.locator('.topbar .figures.w1024').textContent()).toContain(`Nodes ${COUNT + 2}`);
    const order = await page
      .locator('.conv-list .row[data-conv^="dm:"]')
      .evaluateAll((rows) => rows.map((r) => r.getAttribute('data-conv')));
    expect(order).toEqual(['dm:3000', `dm:${FIRST}`, `dm:${BOB}`]);
    const badge = (conv: string) =>
      page.locator(`.conv-list .row[data-conv="${conv}"] .badge`).allTextContents().then((t) => t[0] ?? null);
    expect(await badge(`dm:${FIRST}`)).toBe('2');
    expect(await badge(`dm:${BOB}`)).toBe('1');
    expect(await badge('dm:3000')).toBe(null);
    expect(await badge('ch:1')).toBe('1');
    expect(await page.locator('.rail-btn[data-view="chat"] .badge').textContent()).toBe('4');

    // The console lines went to the log, which keeps its newest 5000, oldest first, and draws
    // only what is in view: the newest at first, the oldest once scrolled to the top.
    await page.click('.rail .rail-btn[data-view="logs"]');
    const lines = page.locator('.lines .line .text');
    await expect.poll(() => lines.last().textContent()).toBe(`console line ${COUNT + 99}`);
    expect(await lines.count()).toBeLessThan(200);
    await scrollList(page, '.lines', 'top');
    await expect.poll(() => lines.first().textContent()).toBe('console line 100');
    expect(await lines.count()).toBeLessThan(200);
  });

  test('the new-message dialog draws the entries in view and scrolls or searches to the last one', async () => {
    opened = await openPage(browser, { commands: connectedRadio(), width: 1280 });
    const { page } = opened;
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.click('.rail .rail-btn[data-view="chat"]');
    await page.waitForSelector('.conv-list');
    await burst(page);
    await page.click('button[aria-label="New direct message"]');
    const entries = page.locator('ul.nodes li:not(.spacer)');
    // Bob and the 5000 new nodes are stored; every one is in the list, a few are drawn.
    await expect.poll(() => entries.first().getAttribute('aria-setsize')).toBe(String(COUNT + 1));
    expect(await entries.count()).toBeLessThan(60);
    expect(await page.locator('.more-nodes').count()).toBe(0);

    // The keyboard reaches the last entry: End from the first one.
    await page.locator('.node-row').first().focus();
    await page.keyboard.press('End');
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset')))
      .toBe(String(COUNT + 1));
    await page.keyboard.press('ArrowUp');
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset')))
      .toBe(String(COUNT));
    expect(await page.evaluate(() => document.activeElement?.querySelector('.grow')?.textContent)).toBe(`Node ${LAST - 1}`);

    await scrollList(page, 'ul.nodes', 'top');
    await expect.poll(() => entries.first().getAttribute('aria-posinset')).toBe('1');
    await page.fill('input[aria-label="Search nodes by name or ID"]', `Node ${LAST}`);
    await expect.poll(() => page.locator('.node-row').count()).toBe(1);
    expect(await page.locator('.node-row .grow').textContent()).toBe(`Node ${LAST}`);
    await page.click('.node-row');
    await expect.poll(() => page.locator('.node-row').count()).toBe(0);
  });

  test('the Nodes view draws the rows in view, scrolls to the last node and opens it by mouse or keyboard', async () => {
    opened = await openPage(browser, { commands: connectedRadio({ traceroutes: { result: [] } }), width: 1280 });
    const { page } = opened;
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.click('.rail .rail-btn[data-view="nodes"]');
    await page.waitForSelector('.nodes-view .row');
    await burst(page);
    await expect.poll(() => page.locator('.nodes-view .count').textContent()).toBe(`${COUNT + 1} heard`);
    const rows = page.locator('.nodes-view tr.row');
    expect(await page.locator('.nodes-view table').getAttribute('aria-rowcount')).toBe(String(COUNT + 2));
    expect(await rows.count()).toBeLessThan(60);
    expect(await page.locator('.nodes-view .more-nodes').count()).toBe(0);

    await scrollList(page, '.nodes-view .list', 'end');
    const lastRow = page.locator(`.nodes-view tr.row[aria-rowindex="${COUNT + 2}"]`);
    await expect.poll(() => lastRow.count()).toBe(1);
    expect(await rows.count()).toBeLessThan(60);
    const lastNum = Number(await lastRow.getAttribute('data-num'));
    await lastRow.click();
    await expect.poll(() => page.locator('.details h2').textContent()).toBe(lastNum === BOB ? 'Bob' : `Node ${lastNum}`);

    // From the keyboard: Home goes to the first row, ArrowDown to the next, Enter opens it.
    await lastRow.focus();
    await page.keyboard.press('Home');
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-rowindex')))
      .toBe('2');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const second = await page.evaluate(() => document.activeElement?.getAttribute('data-num'));
    await expect.poll(() => page.locator('.nodes-view tr.row.selected').getAttribute('data-num')).toBe(second);

    await page.fill('input[aria-label="Search nodes"]', `Node ${LAST}`);
    await expect.poll(() => rows.count()).toBe(1);
  });
});
