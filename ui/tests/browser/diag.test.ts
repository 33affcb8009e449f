import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, pauseClock, screenshotDir, type Opened } from './browser';
import type { CommandTable } from './fake-backend';
import { BOB, connectedRadio, fake } from './chat-fixture';
import path from 'node:path';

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

const ALICE = 9;
const BROADCAST = 4294967295;

const finding = (id: string, level: string, over: object = {}) => ({
  id, level, title: `${id} title`, detail: null, fix: null, fixLabel: null, commands: [], link: null, ...over,
});
const testPacket = (over: object) => ({ packetId: 1, to: BOB, outcome: 'confirmed', title: '', ms: null, hops: null, code: null, ...over });

/** The fixture's radio with Alice added, and its snapshot changed by `edit`. */
function radio(commands: CommandTable, edit: (snapshot: any) => void = () => {}): CommandTable {
  const table = connectedRadio(commands);
  const snapshot = (table.radio_snapshot as { result: any }).result.snapshot;
  snapshot.nodes[ALICE] = { num: ALICE, user: { id: '!00000009', longName: 'Alice', shortName: 'ALI' } };
  edit(snapshot);
  return table;
}

async function openDiag(commands: CommandTable, edit?: (snapshot: any) => void): Promise<Page> {
  opened = await openPage(browser, { commands: radio({ 'plugin:clipboard-manager|write_text': { result: null }, ...commands }, edit) });
  const { page } = opened;
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="diagnostics"]');
  await page.waitForSelector('.diag-view');
  return page;
}

const titles = (page: Page, scope: string) => page.locator(`${scope} .finding .title`).allTextContents();
const tab = (page: Page, label: string) => page.locator('.diag-view .tab', { hasText: label });

async function pickBob(page: Page) {
  await tab(page, 'A node').click();
  await page.locator('.picker select').selectOption(String(BOB));
  await page.waitForSelector('.node-head h2');
}

describe('diagnostics view', () => {
  test('disconnected: this radio offers the computer checks open, the other tabs ask for a radio', async () => {
    opened = await openPage(browser, {
      commands: {
        list_devices: { result: [] },
        radio_snapshot: { result: { target: null, snapshot: null } },
        diagnostics_run: { result: [finding('usb', 'warn', { title: 'No USB radio found' })] },
      },
    });
    const page = opened.page;
    await page.click('.rail .rail-btn[data-view="diagnostics"]');
    await page.getByText('Connect a radio to check its settings.', { exact: false }).waitFor();
    expect(await page.locator('.diag-view details.computer').getAttribute('open')).not.toBeNull();
    await page.locator('.computer-checks').getByText('No USB radio found').waitFor();
    expect(await page.locator('.diag-view .tab').allTextContents()).toEqual([
      'This radio', 'A node', 'History', 'Compare', 'Radio log',
    ]);
    for (const label of ['A node', 'History', 'Radio log']) {
      await tab(page, label).click();
      expect(await page.locator('.tab-body').textContent()).toBe('Connect a radio first.');
    }
    expect(await fake.calls(page, 'radio_checks')).toEqual([]);
  });

  test('this radio: its checks worst first in a stable order, no fix buttons, and Check again', async () => {
    const page = await openDiag({
      radio_checks: {
        result: [
          finding('region', 'ok'),
          finding('hopLimit', 'warn', { fix: 'openSetting', fixLabel: 'Change it' }),
          finding('txEnabled', 'ok'),
          finding('nodes', 'info'),
          finding('airtime', 'warn'),
          finding('key', 'problem', { detail: 'Your radio has no key of its own.' }),
        ],
      },
      diagnostics_run: { result: [] },
    });
    await page.waitForSelector('.tab-body .finding');
    expect(await titles(page, '.tab-body > .finding-list')).toEqual([
      'key title', 'hopLimit title', 'airtime title', 'nodes title', 'region title', 'txEnabled title',
    ]);
    expect(await page.locator('.tab-body > .finding-list .fix').count()).toBe(0);
    expect(await page.locator('.finding.problem .icon').getAttribute('aria-label')).toBe('problem');
    // Connected, the computer checks start closed and do not run.
    expect(await page.locator('details.computer').getAttribute('open')).toBeNull();
    expect(await fake.calls(page, 'diagnostics_run')).toEqual([]);

    await page.locator('.finding', { hasText: 'key title' }).click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Copy this finding' }).click();
    await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([
      { text: 'key title\nYour radio has no key of its own.' },
    ]);

    await fake.set(page, 'radio_checks', { error: 'The history could not be read' });
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.locator('.tab-body .error-text', { hasText: 'The history could not be read' }).waitFor();
    expect(await page.locator('.tab-body > .finding-list').count()).toBe(0);
    expect(await fake.calls(page, 'radio_checks')).toHaveLength(2);
  });

  test('a node: the picker, its checks with fixes and notes, and the tab kept when leaving', async () => {
    const page = await openDiag({
      radio_checks: { result: [] },
      node_checks: {
        result: [
          finding('heard', 'ok', { title: 'Last heard just now' }),
          finding('ourKey', 'problem', { title: "They can't decrypt your messages", fix: 'exchangeKeys', fixLabel: 'Exchange keys now' }),
          finding('favourite', 'warn', { title: 'Your node list is filling up', fix: 'favourite', fixLabel: 'Favourite it' }),
          finding('keyChanged', 'warn', { title: 'Their key changed', fix: 'acceptKey', fixLabel: "It's expected: accept the new key" }),
        ],
      },
      exchange_keys: { pending: true },
      node_action: { result: null },
      accept_key: { error: 'No radio connected' },
    });
    await tab(page, 'A node').click();
    const options = await page.locator('.picker option').allTextContents();
    expect(options).toEqual(['Pick a node…', 'Alice', 'Bob']);
    expect(await page.locator('.picker option').first().evaluate((o) => (o as HTMLOptionElement).disabled)).toBe(true);
    expect(await fake.calls(page, 'node_checks')).toEqual([]);

    await page.locator('.picker select').selectOption(String(BOB));
    expect(await page.locator('.node-head h2').textContent()).toBe('Bob');
    await page.waitForSelector('.tab-body > .finding-list .finding');
    expect(await titles(page, '.tab-body > .finding-list')).toEqual([
      "They can't decrypt your messages", 'Your node list is filling up', 'Their key changed', 'Last heard just now',
    ]);
    expect(await fake.calls(page, 'node_checks')).toEqual([{ node: BOB }]);

    await page.getByRole('button', { name: 'Exchange keys now' }).click();
    await page.getByText('Sending your node info and asking for theirs…').waitFor();
    expect(await page.getByRole('button', { name: 'Working…' }).isDisabled()).toBe(true);
    await fake.settle(page, 'exchange_keys', { result: true });
    await page.getByText('They answered with their node info: keys exchanged.').waitFor();
    await expect.poll(() => fake.calls(page, 'node_checks')).toHaveLength(2);

    await page.getByRole('button', { name: 'Favourite it' }).click();
    await page.getByText('Favourited on your radio. Ask them to favourite you too.').waitFor();
    expect(await fake.calls(page, 'node_action')).toEqual([{ node: BOB, action: 'favorite' }]);

    await page.getByRole('button', { name: "It's expected: accept the new key" }).click();
    const failedNote = page.locator('.finding[data-id="keyChanged"] .note.failed');
    await failedNote.waitFor();
    expect(await failedNote.textContent()).toBe('No radio connected');

    // The heading's menu is the node's.
    await page.locator('.node-head h2').click({ button: 'right' });
    expect(await page.locator('.menu .menu-label').allTextContents()).toContain('Test the connection');
    await page.keyboard.press('Escape');

    // Leaving and coming back keeps the tab and the node.
    await page.click('.rail .rail-btn[data-view="chat"]');
    await page.click('.rail .rail-btn[data-view="diagnostics"]');
    expect(await page.locator('.tab[aria-selected="true"]').textContent()).toBe('A node');
    expect(await page.locator('.node-head h2').textContent()).toBe('Bob');
  });

  test('the test card: its estimate, channels, progress, Stop and each packet', async () => {
    const page = await openDiag({
      radio_checks: { result: [] },
      node_checks: { result: [] },
      connection_test: { pending: true },
      connection_test_cancel: { result: null },
      exchange_keys: { result: false },
    });
    await pickBob(page);
    await page.getByRole('button', { name: 'Test the connection' }).click();
    const card = page.locator('.test-card');
    expect(await card.locator('h3').textContent()).toBe('Test the connection to Bob');
    const setup = () => card.locator('.setup').innerText();
    expect(await setup()).toBe(
      "This transmits: one traceroute (the way there and back), then 3 small test packets that Bob's radio must acknowledge.\n" +
        'Test packets are short numbered messages ("Zorvi connection test 1/3"), so they show in your chat with Bob. ' +
        'It takes up to about 4 minutes.',
    );
    const channelSelect = card.locator('select').nth(1);
    expect(await channelSelect.locator('option').allTextContents()).toEqual(['No', 'Hikers']);
    await channelSelect.selectOption({ label: 'Hikers' });
    await card.locator('select').first().selectOption('1');
    expect(await setup()).toContain("1 small test packet that Bob's radio must acknowledge, and as many on Hikers.");
    expect(await setup()).toContain('It takes up to about 3 minutes.');

    await page.getByRole('button', { name: 'Start the test' }).click();
    await card.getByText('Starting…').waitFor();
    expect(await fake.calls(page, 'connection_test')).toEqual([{ plan: { node: BOB, packets: 1, traceroute: true, channel: 1 } }]);
    await fake.mesh(page, 'connTest', { step: 'trace' });
    await card.getByText('Traceroute: asking the way there and back…').waitFor();
    await fake.mesh(page, 'connTest', { step: 'traceDone', trace: null, error: 'No answer' });
    await fake.mesh(page, 'connTest', { step: 'packet', i: 1, of: 1 });
    await card.getByText('Test packet 1 of 1…').waitFor();
    await fake.mesh(page, 'connTest', { step: 'channel', i: 1, of: 1 });
    await card.getByText('Channel packet 1 of 1…').waitFor();
    await card.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => fake.calls(page, 'connection_test_cancel')).toHaveLength(1);

    await fake.settle(page, 'connection_test', {
      result: {
        node: BOB,
        findings: [
          finding('cancelled', 'info', { title: 'Stopped early' }),
          finding('packets', 'problem', { title: '1 of 3 test packets confirmed', fix: 'exchangeKeys', fixLabel: 'Exchange keys' }),
        ],
        packets: [
          testPacket({ ms: 4200, hops: 0 }),
          testPacket({ outcome: 'failed', code: 'PKI_FAILED' }),
          testPacket({ outcome: 'unconfirmed' }),
        ],
        channelPackets: [testPacket({ to: BROADCAST, outcome: 'repeated', ms: 900 })],
      },
    });
    await card.locator('.packet').first().waitFor();
    expect(await titles(page, '.test-card')).toEqual(['1 of 3 test packets confirmed', 'Stopped early']);
    const lines = await card.locator('.packet').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.which')?.textContent, e.querySelector('.outcome')?.className, e.textContent?.replace(/\s+/g, ' ').trim()]),
    );
    expect(lines).toEqual([
      ['Direct 1', expect.stringContaining('outcome ok'), 'Direct 1 Confirmed 4.2 s, 0 hops'],
      ['Direct 2', expect.stringContaining('outcome bad'), 'Direct 2 Failed (PKI_FAILED)'],
      ['Direct 3', expect.stringContaining('outcome warn'), 'Direct 3 No answer'],
      ['Channel 1', expect.stringContaining('outcome warn'), 'Channel 1 Passed on, no answer 0.9 s'],
    ]);
    // The test ran the node checks again.
    await expect.poll(() => fake.calls(page, 'node_checks')).toHaveLength(2);

    await card.getByRole('button', { name: 'Exchange keys' }).click();
    await card.getByText('Sent yours; no answer from them yet. Their key arrives with their next node info.').waitFor();
    await page.screenshot({ path: path.join(screenshotDir(), 'diag-test-card.png') });

    await card.getByRole('button', { name: 'Test again' }).click();
    await card.getByRole('button', { name: 'Start the test' }).waitFor();
    await card.getByRole('button', { name: 'Cancel' }).click();
    expect(await page.locator('.test-card').count()).toBe(0);
    await page.getByRole('button', { name: 'Test the connection' }).waitFor();
  });

  test('a failed start shows its sentence; a radio without private channels offers none', async () => {
    const page = await openDiag(
      {
        radio_checks: { result: [] },
        node_checks: { result: [] },
        connection_test: { error: 'A connection test is already running' },
      },
      (s) => {
        s.channels = [{ index: 0, role: 'PRIMARY', settings: { psk: 'AQ==' } }];
        s.config.push({ lora: { region: 'EU_868', hopLimit: 5 } });
      },
    );
    await pickBob(page);
    await page.getByRole('button', { name: 'Test the connection' }).click();
    const card = page.locator('.test-card');
    expect(await card.locator('select').nth(1).isDisabled()).toBe(true);
    await card.getByText('Channel comparison is offered only on channels with a key of their own, so nothing goes to a public channel.').waitFor();
    // Hop limit 5: 30 + 50 + 3 × 62 = 266 s.
    expect(await card.locator('.setup').innerText()).toContain('It takes up to about 5 minutes.');
    await card.getByRole('button', { name: 'Start the test' }).click();
    await card.locator('.error-text', { hasText: 'A connection test is already running' }).waitFor();
    expect(await fake.calls(page, 'connection_test')).toEqual([{ plan: { node: BOB, packets: 3, traceroute: true, channel: null } }]);
    // Choosing a tab closes the card.
    await tab(page, 'History').click();
    await tab(page, 'A node').click();
    expect(await page.locator('.test-card').count()).toBe(0);
  });

  test('history: shares, one way?, day bars, and a row opens the node', async () => {
    const day = Date.UTC(2026, 0, 10);
    const page = await openDiag({
      radio_checks: { result: [] },
      node_checks: { result: [] },
      delivery_history: {
        result: [
          {
            node: BOB,
            tally: { sent: 6, confirmed: 3, unconfirmed: 1, failed: 2, waiting: 0, errors: [] },
            lastSent: day,
            days: [[day - 86_400_000, 1, 1], [day, 5, 2]],
            hopsAway: 0,
            snr: 6,
            oneWay: false,
          },
          {
            node: ALICE,
            tally: { sent: 4, confirmed: 1, unconfirmed: 3, failed: 0, waiting: 0, errors: [] },
            lastSent: day,
            days: [[day, 4, 1]],
            hopsAway: 0,
            snr: 6,
            oneWay: true,
          },
          {
            node: 77,
            tally: { sent: 2, confirmed: 0, unconfirmed: 0, failed: 0, waiting: 2, errors: [] },
            lastSent: day,
            days: [[day, 2, 0]],
            hopsAway: null,
            snr: null,
            oneWay: false,
          },
        ],
      },
    });
    await tab(page, 'History').click();
    await page.waitForSelector('.history .row');
    expect(await fake.calls(page, 'delivery_history')).toEqual([{ days: 7 }]);
    const cells = await page.locator('.history .row').evaluateAll((rows) =>
      rows.map((r) => [...r.querySelectorAll('td')].slice(0, 5).map((td) => td.textContent?.replace(/\s+/g, ' ').trim())),
    );
    expect(cells).toEqual([
      ['Bob', '6', '3 (50%)', '1', '2'],
      ['Alice one way?', '4', '1 (25%)', '3', '0'],
      ['!0000004d', '2', '0', '0', '0'],
    ]);
    const colour = (sel: string) => page.locator(sel).evaluate((e) => getComputedStyle(e).color);
    const warn = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--warn)';
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    });
    expect(await colour(`.history .row[data-num="${BOB}"] .confirmed`)).not.toBe(warn);
    expect(await colour(`.history .row[data-num="${ALICE}"] .confirmed`)).toBe(warn);
    expect(await page.locator('.one-way').getAttribute('title')).toBe('You hear it well, but it rarely confirms');
    const bars = await page.locator(`.history .row[data-num="${BOB}"] .bar`).evaluateAll((els) =>
      els.map((e) => [e.className.split(' ')[1], (e as HTMLElement).style.height, e.getAttribute('title')]),
    );
    expect(bars).toEqual([
      ['ok', '6px', `${new Date(day - 86_400_000).toLocaleDateString()}: 1 of 1 confirmed`],
      ['warn', '14px', `${new Date(day).toLocaleDateString()}: 2 of 5 confirmed`],
    ]);
    expect(await page.locator(`.history .row[data-num="77"] .bar`).getAttribute('class')).toContain('bad');

    await page.locator('.history select').selectOption('30');
    await expect.poll(() => fake.calls(page, 'delivery_history')).toEqual([{ days: 7 }, { days: 30 }]);

    await page.locator(`.history .row[data-num="${ALICE}"]`).click();
    await page.waitForSelector('.node-head h2');
    expect(await page.locator('.node-head h2').textContent()).toBe('Alice');
    expect(await page.locator('.tab[aria-selected="true"]').textContent()).toBe('A node');
    expect(await fake.calls(page, 'node_checks')).toEqual([{ node: ALICE }]);
  });

  test('history: a failure shows its sentence, and no rows say so', async () => {
    const page = await openDiag({
      radio_checks: { result: [] },
      delivery_history: { error: "This radio's history isn't open (locked, or not connected)" },
    });
    await tab(page, 'History').click();
    await page.locator('.history .error-text', { hasText: "This radio's history isn't open" }).waitFor();
    await fake.set(page, 'delivery_history', { result: [] });
    await page.locator('.history select').selectOption('1');
    await page.getByText('No direct messages in this period.').waitFor();
  });

  test('opened from a node menu, it lands on that node with the test card open', async () => {
    const page = await openDiag({ radio_checks: { result: [] }, node_checks: { result: [] } });
    await page.click('.rail .rail-btn[data-view="nodes"]');
    await page.locator(`.nodes-view .row[data-num="${BOB}"]`).click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Test the connection' }).click();
    await page.locator('.test-card h3', { hasText: 'Test the connection to Bob' }).waitFor();
    expect(await page.locator('.tab[aria-selected="true"]').textContent()).toBe('A node');
    expect(await page.locator('.picker select').inputValue()).toBe(String(BOB));
    await expect.poll(() => fake.calls(page, 'node_checks')).toEqual([{ node: BOB }]);
    // Another node closes the card.
    await page.locator('.picker select').selectOption(String(ALICE));
    expect(await page.locator('.test-card').count()).toBe(0);
  });

  const colourOf = (page: Page, variable: string) =>
    page.evaluate((v) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${v})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    }, variable);

  const comparison = (now: number) => ({
    mine: 'Base camp',
    theirs: 'Bob',
    rows: [
      { label: 'Region', mine: 'EU_868', theirs: 'US', mustMatch: true, same: false },
      { label: 'Preset', mine: 'LONG_FAST', theirs: 'LONG_FAST', mustMatch: true, same: true },
      { label: 'Firmware', mine: '2.5.6', theirs: '2.6.1', mustMatch: false, same: false },
    ],
    findings: [finding('region', 'problem', { title: 'Your regions differ', fix: 'openSetting', fixLabel: 'Change it' })],
    messages: [
      { direction: 'out', packetId: 11, time: now - 3_600_000, senderSaw: 'confirmed', arrived: true },
      { direction: 'in', packetId: 12, time: now - 1_800_000, senderSaw: 'failed', arrived: false },
      { direction: 'out', packetId: 13, time: now - 60_000, senderSaw: 'oddOne' },
    ],
  });

  test('compare: save a file about a node, then open theirs side by side', async () => {
    const now = Date.now();
    const page = await openDiag({
      radio_checks: { result: [] },
      'plugin:dialog|save': { result: '/home/me/diag.json' },
      'plugin:dialog|open': { result: '/home/me/theirs.json' },
      diag_export: { result: null },
      diag_compare: { result: comparison(now) },
    });
    await tab(page, 'Compare').click();
    await page.getByText('When messages between two people fail, each of you saves a file', { exact: false }).waitFor();
    const save = page.locator('.save-card button.save');
    expect(await page.locator('.save-card select.about option').allTextContents()).toEqual(['Pick a node…', 'Alice', 'Bob']);
    expect(await page.locator('.save-card select.period option').allTextContents()).toEqual(['day', 'week', 'month']);
    expect(await page.locator('.save-card select.period').inputValue()).toBe('7');
    expect(await save.isDisabled()).toBe(true);

    await page.locator('.save-card select.about').selectOption(String(BOB));
    await page.locator('.save-card select.period').selectOption('30');
    await save.click();
    await page.locator('.save-message', { hasText: 'Saved. Send it to Bob any way you like; ask them for theirs.' }).waitFor();
    expect(await fake.calls(page, 'plugin:dialog|save')).toEqual([
      {
        title: 'Save your diagnostics file',
        defaultPath: 'zorvi-diagnostics-Base-camp-for-Bob.json',
        filters: [{ name: 'Zorvi diagnostics', extensions: ['json'] }],
      },
    ]);
    expect(await fake.calls(page, 'diag_export')).toEqual([{ node: BOB, days: 30, path: '/home/me/diag.json' }]);

    // A cancelled dialog does nothing; a failed export shows its sentence.
    await fake.set(page, 'plugin:dialog|save', { result: null });
    await save.click();
    await expect.poll(async () => (await fake.calls(page, 'plugin:dialog|save')).length).toBe(2);
    expect(await page.locator('.save-message').count()).toBe(0);
    expect(await fake.calls(page, 'diag_export')).toHaveLength(1);
    await fake.set(page, 'plugin:dialog|save', { result: '/nope/diag.json' });
    await fake.set(page, 'diag_export', { error: 'No such file or directory' });
    await save.click();
    await page.locator('.save-message', { hasText: 'No such file or directory' }).waitFor();

    await page.getByRole('button', { name: 'Open their file…' }).click();
    await page.locator('.comparison h2', { hasText: 'Base camp and Bob' }).waitFor();
    expect(await fake.calls(page, 'diag_compare')).toEqual([{ path: '/home/me/theirs.json' }]);
    expect((await fake.calls(page, 'plugin:dialog|open'))[0]).toMatchObject({
      multiple: false,
      filters: [{ name: 'Zorvi diagnostics', extensions: ['json'] }],
    });
    expect(await titles(page, '.comparison')).toEqual(['Your regions differ']);
    expect(await page.locator('.comparison .fix').count()).toBe(0);

    const rows = await page.locator('.side-row').evaluateAll((trs) =>
      trs.map((tr) => [
        ...[...tr.querySelectorAll('td')].map((td) => td.textContent!.trim()),
        getComputedStyle(tr.querySelector('.what')!).color,
        getComputedStyle(tr.querySelector('.theirs')!).fontWeight,
      ]),
    );
    const bad = await colourOf(page, '--bad');
    const ok = await colourOf(page, '--ok');
    expect(rows.map((r) => r.slice(0, 3))).toEqual([
      ['Region *', 'EU_868', 'US'],
      ['Preset *', 'LONG_FAST', 'LONG_FAST'],
      ['Firmware', '2.5.6', '2.6.1'],
    ]);
    expect(rows.map((r) => r[3] === bad)).toEqual([true, false, false]);
    expect(rows.map((r) => r[4])).toEqual(['700', '400', '700']);
    await page.getByText('* must be the same for the radios to hear each other.').waitFor();

    const lines = await page.locator('.comparison .message').evaluateAll((lis) =>
      lis.map((li) => [
        li.querySelector('.way')!.textContent!.trim(),
        li.querySelector('.arrived')!.textContent!.trim(),
        li.querySelector('.saw')!.textContent!.trim(),
        getComputedStyle(li.querySelector('.arrival')!).color,
      ]),
    );
    expect(lines.map((l) => l.slice(0, 3))).toEqual([
      ['You → them', 'arrived', '· sender saw: Confirmed'],
      ['Them → you', 'never arrived', '· sender saw: Failed'],
      ['You → them', "can't tell (their Zorvi wasn't connected)", '· sender saw: oddOne'],
    ]);
    expect(lines.map((l) => l[3] === ok || (l[3] === bad ? 'bad' : false))).toEqual([true, 'bad', false]);
    const stamp = new Date(now - 3_600_000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    expect(await page.locator('.comparison .message .time').first().textContent()).toBe(stamp);
    await page.screenshot({ path: path.join(screenshotDir(), 'diag-compare.png') });
    await page.locator('.comparison').screenshot({ path: path.join(screenshotDir(), 'diag-comparison.png') });

    // A file that fails drops the comparison and says why in red.
    await fake.set(page, 'diag_compare', { error: 'Not a Zorvi diagnostic file' });
    await page.getByRole('button', { name: 'Open their file…' }).click();
    await page.locator('.open-card .compare-error', { hasText: 'Not a Zorvi diagnostic file' }).waitFor();
    expect(await page.locator('.comparison').count()).toBe(0);
    expect(await page.locator('.compare-error').evaluate((e) => getComputedStyle(e).color)).toBe(bad);
  });

  test('compare without a radio: saving asks for one, opening is disabled', async () => {
    opened = await openPage(browser, {
      commands: { list_devices: { result: [] }, radio_snapshot: { result: { target: null, snapshot: null } }, diagnostics_run: { result: [] } },
    });
    const page = opened.page;
    await page.click('.rail .rail-btn[data-view="diagnostics"]');
    await tab(page, 'Compare').click();
    await page.locator('.save-card', { hasText: 'Connect your radio first.' }).waitFor();
    expect(await page.getByRole('button', { name: 'Open their file…' }).isDisabled()).toBe(true);
  });

  test('radio log: record, pick out the lines about my messages, save them, and a failed save says why', async () => {
    const page = await openDiag({
      radio_checks: { result: [] },
      messages: { result: [] },
      'plugin:dialog|save': { result: '/home/me/radio-log.txt' },
      save_text: { result: null },
    });
    // The chat loads its first channel, where the test's messages go.
    await page.click('.rail .rail-btn[data-view="chat"]');
    await expect.poll(() => fake.calls(page, 'messages')).toHaveLength(1);
    await page.click('.rail .rail-btn[data-view="diagnostics"]');
    await tab(page, 'Radio log').click();
    const status = page.locator('.radio-log .status');
    await status.getByText('debug log over the API', { exact: false }).waitFor();
    expect(await status.innerText()).toContain("It's off, and the safety audit prefers it off");
    expect(await page.locator('.radio-log .lines').count()).toBe(0);

    await page.clock.install();
    await pauseClock(page, 1000);
    const start = await page.evaluate(() => Date.now());
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.getByText('Now send the messages you want to look into.').waitFor();
    const sent = (id: number, packetId: number, time: number) =>
      fake.mesh(page, 'message', { id, conv: 'ch:0', packetId, fromNode: 1, toNode: BROADCAST, channel: 0, text: 'x', time,
        outgoing: true, status: 'sent', error: null, snr: null, hops: null, viaMqtt: false, pki: false, replyId: 0, emoji: false });
    await sent(1, 0xabc, start - 4000);
    await sent(2, 0xdef, start - 6000);
    const line = (text: string) => fake.emit(page, 'radio', { type: 'log', line: text });
    await line('INFO | [Router] Enqueued local (id=0x00000abc fr=0x01 to=0xffffffff)');
    await line('INFO | [Router] Enqueued local (id=0x00000def fr=0x01 to=0xffffffff)');
    await line('INFO | [Power] Battery 4.10 V');
    await line('DEBUG | [Router] Rebroadcast ID=0x00000ABC');
    // Log lines reach the page at its next frame, which the paused clock holds back.
    await page.clock.runFor(20);
    await page.getByRole('button', { name: 'Stop (4 lines)' }).waitFor();
    await status.getByText('The radio is sending its log (4 lines in the last 2 minutes).').waitFor();

    await page.getByRole('button', { name: 'Stop (4 lines)' }).click();
    // Lines after the stop stay out.
    await page.clock.runFor(1000);
    await line('INFO | [Router] Enqueued local (id=0x00000abc) late');
    await page.clock.runFor(20);
    await page.getByRole('button', { name: 'Record again' }).waitFor();
    const shown = () => page.locator('.radio-log .line').evaluateAll((ls) => ls.map((l) => [l.querySelector('.text')!.textContent, l.classList.contains('mine')]));
    expect(await shown()).toEqual([
      ['INFO | [Router] Enqueued local (id=0x00000abc fr=0x01 to=0xffffffff)', true],
      ['INFO | [Router] Enqueued local (id=0x00000def fr=0x01 to=0xffffffff)', false],
      ['INFO | [Power] Battery 4.10 V', false],
      ['DEBUG | [Router] Rebroadcast ID=0x00000ABC', true],
    ]);
    await page.getByText('Only lines about messages I sent (2)').waitFor();
    await page.getByRole('switch', { name: 'Only lines about messages I sent' }).click();
    await expect.poll(() => shown()).toHaveLength(2);
    await page.screenshot({ path: path.join(screenshotDir(), 'diag-radio-log.png'), fullPage: true });

    await page.locator('.radio-log .lines').click({ button: 'right' });
    await page.locator('.menu-item', { hasText: 'Copy these lines' }).click();
    await expect.poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text')).toEqual([
      { text: 'INFO | [Router] Enqueued local (id=0x00000abc fr=0x01 to=0xffffffff)\nDEBUG | [Router] Rebroadcast ID=0x00000ABC' },
    ]);

    await page.getByRole('button', { name: 'Save…' }).click();
    const iso = new Date(start).toISOString();
    await expect.poll(() => fake.calls(page, 'save_text')).toEqual([
      {
        path: '/home/me/radio-log.txt',
        text: `${iso} INFO | [Router] Enqueued local (id=0x00000abc fr=0x01 to=0xffffffff)\n${iso} DEBUG | [Router] Rebroadcast ID=0x00000ABC`,
      },
    ]);
    expect((await fake.calls(page, 'plugin:dialog|save'))[0]).toMatchObject({
      defaultPath: 'radio-log.txt',
      filters: [{ name: 'Text', extensions: ['txt'] }],
    });
    await fake.set(page, 'save_text', { error: 'Permission denied' });
    await page.getByRole('button', { name: 'Save…' }).click();
    await page.locator('.radio-log .save-error', { hasText: 'Permission denied' }).waitFor();
  });

  test.each([
    ['serial', false, 'Over USB, the radio prints its log only if its serial debug output is on (Radio settings → Device → Serial).'],
    ['tcp', true, 'It is on; the radio may just be quiet.'],
    ['tcp', false, "It's off, and the safety audit prefers it off: turn it on for the test, then off again."],
  ])('radio log status over %s with the API log %s', async (kind, apiLog, text) => {
    opened = await openPage(browser, {
      commands: radio({ radio_checks: { result: [] } }, (s) => s.config.push({ security: { debugLogApiEnabled: apiLog } })),
    });
    const page = opened.page;
    if (kind === 'serial') {
      await page.waitForSelector('.radio-pill[data-phase="ready"]');
      await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target: { kind: 'serial', port: '/dev/ttyUSB0' }, detail: null });
    }
    await page.waitForSelector('.radio-pill[data-phase="ready"]');
    await page.click('.rail .rail-btn[data-view="diagnostics"]');
    await tab(page, 'Radio log').click();
    await page.locator('.radio-log .status', { hasText: text }).waitFor();
    const open = page.getByRole('button', { name: 'Open that setting' });
    expect(await open.count()).toBe(kind === 'tcp' && !apiLog ? 1 : 0);
    if (kind === 'tcp' && !apiLog) {
      await open.click();
      await expect.poll(() => page.locator('.setting-row.highlight').getAttribute('data-path')).toBe('security.debug_log_api_enabled');
    }
  });
});
