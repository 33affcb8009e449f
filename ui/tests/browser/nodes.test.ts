import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, ME, connectedRadio, fake, storedNode } from './chat-fixture';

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

const CARL = 7;
const bob = { id: '!00000005', longName: 'Bob', shortName: 'BOB', publicKey: 'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=' };
const carl = { id: '!00000007', longName: 'Carl', shortName: 'CRL', hwModel: 'T_ECHO' };
const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10"/></svg>';

async function openNodes(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: connectedRadio({
      list_nodes: {
        result: [
          storedNode(ME, { longName: 'Base camp' }),
          storedNode(BOB, bob),
          storedNode(CARL, carl, { lastHeard: Date.now() - 7_200_000 }),
        ],
      },
      traceroutes: { result: [] },
      traceroute: { result: { from: ME, to: BOB, towards: [CARL], snrTowards: [5.5, -2], time: Date.now() } },
      node_action: { result: null },
      contact_share: { result: { url: 'https://meshtastic.org/v/#CAU', svg } },
      'plugin:clipboard-manager|write_text': { result: null },
      hardware_list: { result: [{ hwModelSlug: 'T_ECHO', displayName: 'LILYGO T-Echo' }] },
      ...commands,
    }),
  });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="nodes"]');
  await page.waitForSelector('.nodes-view .row');
  return page;
}

const rowNames = (page: Page) => page.locator('.nodes-view .row .name').allTextContents();

describe('nodes view', () => {
  test('lists the other nodes, searches them, and shows a traced route', async () => {
    const page = await openNodes();
    expect((await rowNames(page)).map((s) => s.trim())).toEqual(['Bob', 'Carl']);
    expect(await page.locator('.nodes-view .count').textContent()).toBe('2 heard');
    // Each row draws its own key state, and draws it again when a key arrives.
    const keyIcon = (num: number) => page.locator(`.row[data-num="${num}"] .end svg`).getAttribute('aria-label');
    expect([await keyIcon(BOB), await keyIcon(CARL)]).toEqual(['Key known', 'No key yet']);
    expect(await page.locator(`.row[data-num="${BOB}"] .end svg`).getAttribute('class')).toContain('ok');
    await fake.mesh(page, 'node', storedNode(CARL, { ...carl, publicKey: bob.publicKey }));
    await expect.poll(() => keyIcon(CARL)).toBe('Key known');
    // The board by its schema name and by the name the table shows.
    for (const q of ['t_echo', 'LILYGO T-Echo']) {
      await page.fill('input[aria-label="Search nodes"]', q);
      await expect.poll(async () => (await rowNames(page)).map((s) => s.trim())).toEqual(['Carl']);
    }
    await page.fill('input[aria-label="Search nodes"]', 'nobody');
    await page.waitForSelector('text=No matches.');
    await page.fill('input[aria-label="Search nodes"]', '');

    await page.locator('.row[data-num="5"]').click();
    const panel = page.locator('aside[aria-label="Node details"]');
    await expect.poll(() => panel.locator('h2').textContent()).toBe('Bob');
    // The radio's live record ("AAAA") lies over the stored key.
    expect((await panel.locator('dd.mono').textContent())?.trim()).toBe('0000 00');
    await panel.locator('button', { hasText: 'Trace route' }).click();
    await expect.poll(() => panel.locator('.result').textContent()).toBe('Route traced.');
    expect(await panel.locator('.path').getAttribute('aria-label')).toBe(
      'You → 5.5 dB Carl → -2 dB Bob',
    );
    expect(await panel.locator('.route .faint').textContent()).toContain('1 relay in between.');

    await panel.locator('button', { hasText: 'Show CLI commands' }).click();
    expect(await panel.locator('pre.cli').textContent()).toContain("meshtastic --traceroute '!00000005'");
  });

  test('while no radio is ready the layout waits hidden under the panel, out of reach, and is then shown as it is', async () => {
    const page = await openNodes();
    const kept = () => page.evaluate(() => (document.querySelector('.nodes-view .layout') as any)?.kept ?? false);
    await page.evaluate(() => ((document.querySelector('.nodes-view .layout') as any).kept = true));
    await fake.emit(page, 'radio', { type: 'status', phase: 'disconnected', target: null, detail: null });
    await expect.poll(() => page.locator('.not-connected h2').textContent()).toBe('No radio connected');
    const layout = page.locator('.nodes-view .layout');
    expect(await layout.isVisible()).toBe(false);
    // Neither the keyboard nor the accessibility tree reaches it.
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('.connected-layout'))).toBe(false);
    }
    expect(await page.getByRole('table').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Go to Radios' }).count()).toBe(1);

    const target = { kind: 'tcp', host: '127.0.0.1', port: 4403 };
    await fake.emit(page, 'radio', { type: 'status', phase: 'connecting', target });
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target });
    await expect.poll(() => layout.isVisible()).toBe(true);
    expect(await page.locator('.not-connected').count()).toBe(0);
    expect(await page.getByRole('table').count()).toBe(1);
    expect(await kept()).toBe(true);
  });

  test('Remove asks once, the node menu only its own question; a removed node leaves the panel', async () => {
    const page = await openNodes();
    const questions: string[] = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await page.locator('.row[data-num="5"]').click();
    const panel = page.locator('aside[aria-label="Node details"]');
    await panel.locator('button', { hasText: 'Remove' }).click();
    await expect.poll(() => fake.calls(page, 'node_action')).toEqual([{ node: BOB, action: 'remove' }]);
    expect(questions).toEqual([
      "Remove Bob from your radio's node list and Zorvi's history? It comes back if it's heard again.",
    ]);
    await fake.mesh(page, 'nodeRemoved', { num: BOB });
    await expect.poll(() => rowNames(page).then((n) => n.map((s) => s.trim()))).toEqual(['Carl']);
    await expect.poll(() => panel.locator('.empty').count()).toBe(1);

    await page.locator('.row[data-num="7"]').click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Remove from the node list' }).click();
    await expect.poll(() => fake.calls(page, 'node_action').then((c) => c.length)).toBe(2);
    expect(questions.length).toBe(2);
  });

  test('shares a contact as an image and adds one from a pasted link', async () => {
    const page = await openNodes({
      contact_parse: { result: { num: 9, user: { longName: 'Dora', publicKey: bob.publicKey } } },
      contact_add: { result: null },
    });
    await page.locator('.row[data-num="5"]').click();
    await page.locator('aside[aria-label="Node details"] button', { hasText: 'Share contact' }).click();
    const share = page.locator('.dialog[aria-label="Share contact"]');
    await share.waitFor();
    expect(await share.locator('img.qr').getAttribute('src')).toMatch(/^data:image\/svg\+xml/);
    expect(await share.locator('svg rect').count()).toBe(0);
    await share.locator('button[aria-label="Close"]').click();

    await fake.set(page, 'list_nodes', {
      result: [storedNode(BOB, bob), storedNode(CARL, carl), storedNode(9, { longName: 'Dora' })],
    });
    await page.locator('.nodes-view .head button[aria-label="Add contact"]').click();
    const add = page.locator('.dialog[aria-label="Add contact"]');
    await add.locator('input[aria-label="Contact link"]').fill("it's#CAk");
    await add.locator('button', { hasText: 'Read' }).click();
    await add.locator('text=Dora').waitFor();
    expect(await add.locator('.cli').textContent()).toBe("meshtastic --add-contact 'it'\\''s#CAk…'");
    await add.locator('input[type="checkbox"]').check();
    await add.locator('button', { hasText: 'Add contact' }).click();
    await expect.poll(() => add.count()).toBe(0);
    expect(await fake.calls(page, 'contact_add')).toEqual([{ url: "it's#CAk", verified: true }]);
    await expect.poll(() => page.locator('aside[aria-label="Node details"] h2').textContent()).toBe('Dora');
  });
});
