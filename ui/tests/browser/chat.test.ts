import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import path from 'node:path';
import { launch, pauseClock, openPage, scrollList, type Opened, screenshotDir } from './browser';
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

const shots = screenshotDir();

async function openChat(commands: CommandTable = {}, width?: number): Promise<Page> {
  opened = await openPage(browser, { commands: connectedRadio(commands), width });
  const { page } = opened;
  // Chromium denies notifications to this made-up origin; the window's web view leaves the
  // page's permission undecided and the notification plug-in answers.
  await page.evaluate(() => Object.defineProperty(Notification, 'permission', { get: () => 'default' }));
  await page.waitForSelector('.radio-pill[data-phase="ready"]');
  await page.click('.rail .rail-btn[data-view="chat"]');
  await page.waitForSelector('.conv-list');
  return page;
}

const rowOrder = (page: Page) =>
  page.locator('.conv-list .row[data-conv^="dm:"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-conv')));
const badgeOf = (page: Page, conv: string) =>
  page.locator(`.conv-list .row[data-conv="${conv}"] .badge`).allTextContents().then((t) => t[0] ?? null);
const setFocus = (page: Page, focused: boolean) =>
  page.evaluate((f) => (document.hasFocus = () => f), focused);

describe('conversation list', () => {
  test('unread counts, ordering by newest message, and notifications for new messages', async () => {
    const page = await openChat({
      conversations: {
        result: [
          { conv: 'dm:5', last: message({ id: 8, conv: 'dm:5', toNode: 1, text: 'hi there' }), unread: 1 },
          { conv: 'ch:0', last: message({ id: 7 }), unread: 2 },
        ],
      },
    });
    // The chat opens on ch:0, which is marked read at once; the rail badge counts the rest.
    await expect.poll(() => fake.calls(page, 'mark_read')).toEqual([{ conv: 'ch:0' }]);
    expect(await badgeOf(page, 'ch:0')).toBe(null);
    expect(await badgeOf(page, 'dm:5')).toBe('1');
    expect(await page.locator('.rail-btn[data-view="chat"] .badge').textContent()).toBe('1');
    expect(await page.locator('.row[data-conv="dm:5"] .preview').textContent()).toBe('hi there');
    const channelRows = await page.locator('.conv-list .row[data-conv^="ch:"]').evaluateAll((rows) =>
      rows.map((r) => r.getAttribute('data-conv')),
    );
    expect(channelRows).toEqual(['ch:0', 'ch:1']);

    // Without the keyboard focus a message in the open conversation counts and notifies.
    await setFocus(page, false);
    await fake.mesh(page, 'message', message({ id: 9, text: 'on the channel' }));
    await expect.poll(() => badgeOf(page, 'ch:0')).toBe('1');
    await expect
      .poll(() => fake.calls(page, 'plugin:notification|notify'))
      .toEqual([{ title: 'Zorvi', body: 'New message from Bob on LongFast' }]);
    // With it, the message is marked read as it arrives.
    await setFocus(page, true);
    await fake.mesh(page, 'message', message({ id: 10, text: 'seen' }));
    await expect.poll(async () => (await fake.calls(page, 'mark_read')).length).toBe(2);
    expect(await badgeOf(page, 'ch:0')).toBe('1');

    await fake.mesh(page, 'message', message({ id: 11, conv: 'dm:6', fromNode: 6, toNode: 1, text: 'new one' }));
    await expect.poll(() => rowOrder(page)).toEqual(['dm:6', 'dm:5']);
    expect(await badgeOf(page, 'dm:6')).toBe('1');
    await fake.mesh(page, 'message', message({ id: 12, conv: 'dm:5', toNode: 1 }));
    await expect.poll(() => rowOrder(page)).toEqual(['dm:5', 'dm:6']);
    expect(await badgeOf(page, 'dm:5')).toBe('2');

    // Our own messages and reactions reorder by their conversation's last message but never count.
    await fake.mesh(page, 'message', message({ id: 13, conv: 'dm:6', fromNode: 1, toNode: 6, outgoing: true, status: 'sending' }));
    await expect.poll(() => rowOrder(page)).toEqual(['dm:6', 'dm:5']);
    await fake.mesh(page, 'message', message({ id: 14, conv: 'dm:5', toNode: 1, emoji: true, text: '👍', replyId: 1000 }));
    await page.waitForTimeout(50);
    expect(await rowOrder(page)).toEqual(['dm:6', 'dm:5']);
    expect([await badgeOf(page, 'dm:5'), await badgeOf(page, 'dm:6')]).toEqual(['2', '1']);
    expect(await page.locator('.rail-btn[data-view="chat"] .badge').textContent()).toBe('4');
    const notes = await fake.calls(page, 'plugin:notification|notify');
    expect(notes.map((n: any) => n.body)).toEqual([
      'New message from Bob on LongFast',
      'New message from !00000006',
      'New message from Bob',
    ]);

    // Choosing a conversation clears its count.
    await page.click('.row[data-conv="dm:5"]');
    await expect.poll(() => badgeOf(page, 'dm:5')).toBe(null);
    expect((await fake.calls(page, 'mark_read')).at(-1)).toEqual({ conv: 'dm:5' });
  });

  test('a message arriving while its conversation loads stays visible', async () => {
    const page = await openChat({ messages: { pending: true } });
    await fake.settle(page, 'messages', { result: [] });
    await page.click('.conv-list button[aria-label="New direct message"]');
    await page.click('.node-row');
    await expect.poll(async () => (await fake.calls(page, 'messages')).at(-1)).toEqual({ conv: 'dm:5', limit: 300 });
    await fake.mesh(page, 'message', message({ id: 20, conv: 'dm:5', toNode: 1, text: 'during the load' }));
    await fake.settle(page, 'messages', {
      result: [message({ id: 19, conv: 'dm:5', toNode: 1, text: 'from the history' })],
    });
    await expect
      .poll(() => page.locator('.messages .msg .text').allTextContents())
      .toEqual(['from the history', 'during the load']);
  });
  test('nodes and messages arriving while the history is read are kept, and counted once', async () => {
    const page = await openChat({ conversations: { pending: true }, list_nodes: { pending: true } });
    const carol = { id: '!00000006', longName: 'Carol', shortName: 'CAR' };
    await fake.mesh(page, 'node', storedNode(6, carol));
    await fake.mesh(page, 'message', message({ id: 21, conv: 'dm:6', fromNode: 6, toNode: 1, text: 'from Carol' }));
    // Already in the answer below: its count must not double.
    await fake.mesh(page, 'message', message({ id: 4, conv: 'dm:5', toNode: 1, text: 'from Bob' }));
    await fake.settle(page, 'conversations', {
      result: [{ conv: 'dm:5', last: message({ id: 4, conv: 'dm:5', toNode: 1, text: 'from Bob' }), unread: 1 }],
    });
    await fake.settle(page, 'list_nodes', {
      result: [storedNode(BOB, { id: '!00000005', longName: 'Bob', shortName: 'BOB' })],
    });
    await expect.poll(() => rowOrder(page)).toEqual(['dm:6', 'dm:5']);
    expect([await badgeOf(page, 'dm:6'), await badgeOf(page, 'dm:5')]).toEqual(['1', '1']);
    await page.click('.conv-list button[aria-label="New direct message"]');
    await expect
      .poll(() => page.locator('.node-row .grow').allTextContents())
      .toEqual(expect.arrayContaining(['Bob', 'Carol']));
  });
});

describe('a node on a board newer than the schema', () => {
  test('is listed in the new-message dialog and can be written to', async () => {
    // Stored as the back end keeps it: the numbers where the schema has no names.
    const dora = { id: '!00000007', longName: 'Dora', shortName: 'DORA', hwModel: 151, role: 14 };
    const page = await openChat({ list_nodes: { result: [storedNode(7, dora)] } });
    await page.click('.conv-list button[aria-label="New direct message"]');
    await page.locator('input[aria-label="Search nodes by name or ID"]').fill('dora');
    await expect.poll(() => page.locator('.node-row .grow').allTextContents()).toEqual(['Dora']);
    expect(await page.locator('.node-row').textContent()).not.toMatch(/undefined|NaN/);
    await page.click('.node-row');
    await expect.poll(async () => (await fake.calls(page, 'messages')).at(-1)).toEqual({ conv: 'dm:7', limit: 300 });
    await page.locator('textarea[aria-label="Message"]').fill('new board?');
    await page.locator('textarea[aria-label="Message"]').press('Enter');
    await expect.poll(async () => (await fake.calls(page, 'send_message')).at(-1)).toMatchObject({
      conv: 'dm:7',
      text: 'new board?',
    });
  });
});

describe('composer', () => {
  test('a finished send clears only what it sent; a failure keeps the text and shows why', async () => {
    const page = await openChat({
      send_message: { pending: true },
      messages: { result: [message({ id: 1, packetId: 77, text: 'the original' })] },
    });
    const box = page.locator('textarea[aria-label="Message"]');
    await page.locator('.msg .text').hover();
    await page.click('.msg button[aria-label="Reply"]');
    expect(await page.locator('.replying').textContent()).toContain('Replying to Bob: the original');
    await box.fill('  hello  ');
    await box.press('Enter');
    await box.pressSequentially(' and more');
    await fake.settle(page, 'send_message', { result: null });
    expect(await fake.calls(page, 'send_message')).toEqual([{ conv: 'ch:0', text: 'hello', replyId: 77 }]);
    await expect.poll(() => page.locator('.replying').count()).toBe(0);
    expect(await box.inputValue()).toBe('  hello   and more');

    await box.press('Enter');
    await fake.settle(page, 'send_message', { result: null });
    await expect.poll(() => box.inputValue()).toBe('');
    expect((await fake.calls(page, 'send_message')).at(-1)).toEqual({ conv: 'ch:0', text: 'hello   and more', replyId: null });

    await fake.set(page, 'send_message', { error: "The radio hasn't finished connecting" });
    await box.fill('try this');
    await page.click('.composer .btn-primary');
    await expect.poll(() => page.locator('.send-error').textContent()).toBe("The radio hasn't finished connecting");
    expect(await box.inputValue()).toBe('try this');

    // 200 bytes go, 201 don't; an emoji counts its four bytes.
    const send = page.locator('.composer .btn-primary');
    await box.fill('a'.repeat(196) + '😀');
    expect([await send.isDisabled(), await page.locator('.counter').textContent()]).toEqual([false, '200 / 200 bytes']);
    await box.fill('a'.repeat(197) + '😀');
    expect([await send.isDisabled(), await page.locator('.counter.over').textContent()]).toEqual([true, '201 / 200 bytes']);
  });
});

describe('status lines and sharing', () => {
  test('a message never confirmed keeps saying so after a later one is delivered; a channel shares from its header', async () => {
    const mine = (id: number, status: string) =>
      message({ id, conv: 'dm:5', packetId: 0x40 + id, fromNode: ME, toNode: BOB, text: `note ${id}`, outgoing: true, status });
    const page = await openChat({
      conversations: { result: [{ conv: 'dm:5', last: mine(40, 'sending'), unread: 0 }] },
      messages: { result: [mine(40, 'sending')] },
      share_channels: { result: { url: 'https://meshtastic.org/e/#hikers', svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' } },
    });
    await page.click('.row[data-conv="dm:5"]');
    const status = (id: number) => page.locator(`.msg[data-id="${id}"] .status-line`);
    await fake.mesh(page, 'status', mine(40, 'unconfirmed'));
    await expect.poll(() => status(40).locator('.status-text').textContent()).toBe('Not confirmed');
    await fake.mesh(page, 'message', mine(41, 'sending'));
    await fake.mesh(page, 'status', mine(41, 'delivered'));
    await expect.poll(() => status(41).locator('.status-text').textContent()).toBe('Delivered');
    expect(await status(40).getAttribute('data-status')).toBe('unconfirmed');

    // Sharing shows the channel's code here, without leaving the chat.
    await page.click('.row[data-conv="ch:1"]');
    await page.click('button[aria-label="Share this channel"]');
    const dialog = page.locator('.dialog');
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('Hikers');
    expect(await fake.calls(page, 'share_channels')).toEqual([{ dest: null, index: 1 }]);
    expect(await page.locator('.rail .rail-btn[data-view="chat"]').getAttribute('aria-current')).toBe('page');
  });
});

describe('storage waiting for the keyring', () => {
  test('Chat says so and Send answers with a sentence, until the keyring answers', async () => {
    const notOpen = "This radio's history isn't open (locked, or not connected)";
    const page = await openChat({
      conversations: { error: notOpen },
      list_nodes: { error: notOpen },
      storage_status: { result: { waiting: 'keyring', error: null, open: null } },
    });
    await expect.poll(() => page.locator('.storage-wait').textContent()).toContain('Waiting for the keyring…');
    // The radio's own node list stands in for the stored one.
    expect(await page.locator('.subtitle').textContent()).toMatch(/Channel 0 · \d+ radios? heard/);
    const box = page.locator('textarea[aria-label="Message"]');
    await box.fill('anyone?');
    await page.click('.composer .btn-primary');
    await expect.poll(() => page.locator('.send-error').textContent()).toBe(
      "Messages can't be kept until the keyring answers. Unlock it when it asks, then send again.",
    );
    expect(await box.inputValue()).toBe('anyone?');
    expect(await fake.calls(page, 'send_message')).toEqual([]);
    await page.screenshot({ path: path.join(shots, 'chat-waiting-for-keyring.png') });

    await fake.set(page, 'conversations', { result: [] });
    await fake.set(page, 'list_nodes', { result: [storedNode(BOB, { id: '!00000005', longName: 'Bob' })] });
    await fake.set(page, 'storage_status', {
      result: { mode: 'keyring', unlocked: true, keyFile: false, retentionDays: null, error: null, open: ME },
    });
    await expect.poll(() => page.locator('.storage-wait').count(), { timeout: 30_000 }).toBe(0);
    await page.click('.composer .btn-primary');
    await expect.poll(() => fake.calls(page, 'send_message')).toEqual([{ conv: 'ch:0', text: 'anyone?', replyId: null }]);
  });
});

describe('storage that cannot save', () => {
  test('every view says why while saving fails, and the notice goes once saving works again', async () => {
    const working = { mode: 'keyring', unlocked: true, keyFile: false, retentionDays: null, error: null, open: ME };
    const full =
      "Storage can't save: No space left on device. What changed since then is kept only in memory until saving works again";
    const page = await openChat({ conversations: { result: [] }, storage_status: { result: working } });
    const notice = page.locator('[data-testid="save-error"]');
    expect(await notice.count()).toBe(0);

    await fake.set(page, 'storage_status', { result: { ...working, saveError: full } });
    await fake.mesh(page, 'storage', null);
    await expect.poll(() => notice.textContent()).toBe(full);
    expect(await notice.getAttribute('role')).toBe('alert');
    // Not only in the chat: the shell shows it over every view.
    await page.click('.rail .rail-btn[data-view="nodes"]');
    await expect.poll(() => notice.textContent()).toBe(full);
    await page.screenshot({ path: path.join(shots, 'storage-cannot-save.png') });

    await fake.set(page, 'storage_status', { result: working });
    await fake.mesh(page, 'storage', null);
    await expect.poll(() => notice.count()).toBe(0);
  });
});

describe('delivery explanation', () => {
  const failed = message({
    id: 30,
    conv: 'dm:5',
    packetId: 0x1234,
    fromNode: 1,
    toNode: BOB,
    text: 'are you there?',
    outgoing: true,
    status: 'failed',
    error: 'No route to that node',
  });
  const delivery = {
    packetId: 0x1234,
    fromNode: 1,
    toNode: BOB,
    time: 1_000_000,
    hopLimit: 3,
    pki: true,
    events: [
      { t: 1_000_000, kind: 'handed' },
      { t: 1_000_500, kind: 'queued', max: 16, free: 14 },
      { t: 1_002_000, kind: 'repeated' },
      { t: 1_031_250, kind: 'error', by: BOB, code: 'NO_ROUTE' },
    ],
  };
  const verdict = {
    outcome: 'failed',
    title: "Bob didn't get it",
    detail: 'The mesh reported that no route leads to Bob.',
    causes: ['Bob is out of range', "Bob's radio is off"],
    steps: [
      { action: 'resend', label: 'Send it again' },
      { action: 'testConnection', label: 'Test the connection' },
    ],
  };

  test('shows each step, follows new steps live and hands the fixes back', async () => {
    const page = await openChat({
      conversations: { result: [{ conv: 'dm:5', last: failed, unread: 0 }] },
      messages: { result: [failed] },
      delivery: { result: { delivery, verdict } },
    });
    await page.click('.row[data-conv="dm:5"]');
    const status = page.locator('.status-line');
    await expect.poll(() => status.locator('.status-text').textContent()).toBe('Not sent: No route to that node');

    await page.click('button[aria-label="Why? What happened to this message"]');
    const panel = page.locator('.dialog[aria-label="What happened to this message"]');
    await panel.locator('.verdict-title').waitFor();
    expect(await fake.calls(page, 'delivery')).toEqual([{ packetId: 0x1234 }]);
    expect(await panel.locator('.quoted').textContent()).toBe('“are you there?”');
    expect(await panel.locator('.verdict').getAttribute('data-outcome')).toBe('failed');
    expect(await panel.locator('.causes li').allTextContents()).toEqual(verdict.causes);
    expect(await panel.locator('.events li').allTextContents()).toEqual([
      '+0.0 s Zorvi gave it to your radio',
      '+0.5 s Your radio queued it (2 of 16 places in use)',
      '+2.0 s Your radio heard another radio pass it on',
      '+31.3 s Bob reported NO_ROUTE',
    ]);
    expect(await panel.locator('.hint').count()).toBe(1);
    expect(await panel.locator('.footer').textContent()).toBe(
      'Direct message, end-to-end encrypted · up to 3 hops · packet 00001234',
    );
    await page.screenshot({ path: path.join(shots, 'chat-delivery-panel.png') });

    // A relay heard later: the hint goes and "repeated" reads differently.
    const events = [...delivery.events];
    events.splice(2, 0, { t: 1_001_800, kind: 'relayHeard', relay: 10, snr: -7 } as any);
    await fake.mesh(page, 'delivery', { delivery: { ...delivery, packetId: 0x9999 }, verdict });
    await fake.mesh(page, 'delivery', { delivery: { ...delivery, events }, verdict });
    await expect
      .poll(() => panel.locator('.events li').nth(2).textContent())
      .toBe('+1.8 s Your radio heard a radio whose ID ends in 0a pass it on (at -7.0 dB)');
    expect(await panel.locator('.events li').nth(3).textContent()).toBe('+2.0 s Your radio counted that as passed on');
    expect(await panel.locator('.hint').count()).toBe(0);

    // "Send it again" closes the panel and resends as a new message.
    await panel.locator('button[data-action="resend"]').click();
    await expect.poll(() => panel.count()).toBe(0);
    await expect.poll(() => fake.calls(page, 'send_message')).toEqual([{ conv: 'dm:5', text: 'are you there?', replyId: null }]);

    await page.click('button[aria-label="Why? What happened to this message"]');
    await panel.locator('button[data-action="testConnection"]').click();
    await expect.poll(() => page.locator('main.main').getAttribute('data-view')).toBe('diagnostics');
  });

  test('without a record it says so, with what the mesh said', async () => {
    const page = await openChat({
      conversations: { result: [{ conv: 'dm:5', last: failed, unread: 0 }] },
      messages: { result: [failed] },
      delivery: { result: null },
    });
    await page.click('.row[data-conv="dm:5"]');
    await page.click('button[aria-label="Why? What happened to this message"]');
    const text = page.locator('.no-record');
    await expect.poll(() => text.textContent()).toMatch(/^There's no record for this message\./);
    expect((await text.textContent())!.replace(/\s+/g, ' ').trim()).toMatch(
      /while the radio's history is open\. What the mesh said: No route to that node\.$/,
    );
    // A live step for it later doesn't replace the answer.
    await fake.mesh(page, 'delivery', { delivery, verdict });
    await page.waitForTimeout(50);
    expect(await page.locator('.verdict').count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => text.count()).toBe(0);
  });
});

describe('key changes', () => {
  test('a changed key warns in the list and the conversation until checked', async () => {
    const changed = storedNode(BOB, { id: '!00000005', longName: 'Bob', shortName: 'BOB' }, { keyChanged: true, previousKey: 'AAAA' });
    const page = await openChat({
      conversations: { result: [{ conv: 'dm:5', last: message({ id: 3, conv: 'dm:5', toNode: 1 }), unread: 0 }] },
      list_nodes: { result: [changed] },
      accept_key: { pending: true },
    });
    expect(await page.locator('.row[data-conv="dm:5"] [title="This node\'s key changed"]').count()).toBe(1);
    await page.click('.row[data-conv="dm:5"]');
    const banner = page.locator('.key-banner');
    expect(await banner.textContent()).toContain('Check with Bob in person before trusting new messages.');
    await page.screenshot({ path: path.join(shots, 'chat-key-changed.png') });
    await banner.locator('button').click();
    // Until the command answers the banner stays; a failure would leave it.
    expect(await banner.count()).toBe(1);
    await fake.settle(page, 'accept_key', { result: null });
    await expect.poll(() => banner.count()).toBe(0);
    expect(await fake.calls(page, 'accept_key')).toEqual([{ node: BOB }]);

    // The next change, reported live, brings the warning back.
    await fake.mesh(page, 'node', changed);
    await expect.poll(() => banner.count()).toBe(1);
  });
});

describe('searching, reactions and deleting', () => {
  test('a search waits for a pause, and a result opens its conversation highlighted', async () => {
    const found = message({ id: 41, conv: 'dm:5', toNode: 1, text: 'the key is under the mat' });
    const page = await openChat({
      search_messages: { result: [found] },
      messages: { result: [message({ id: 40, conv: 'dm:5', toNode: 1, text: 'first' }), found] },
    });
    const field = page.locator('input[aria-label="Search messages"]');
    // The page's clock, so the pause is counted exactly however busy the machine is.
    await page.clock.install();
    await pauseClock(page, 1000);
    await field.pressSequentially('mat');
    await page.clock.runFor(199);
    expect(await fake.calls(page, 'search_messages')).toEqual([]);
    await page.clock.runFor(1);
    await expect.poll(() => page.locator('.conv-list .label').first().textContent()).toBe('1 found');
    // One request for the pause after the last keystroke, with the text as typed.
    expect(await fake.calls(page, 'search_messages')).toEqual([{ query: 'mat' }]);
    expect(await page.locator('.row.result .row-top').textContent()).toMatch(/^Bob · Bob/);
    await page.click('.row.result');
    expect(await field.inputValue()).toBe('');
    await expect.poll(() => page.locator('.msg.highlight .text').textContent()).toBe('the key is under the mat');
    await page.clock.runFor(2000);
    await expect.poll(() => page.locator('.msg.highlight').count()).toBe(0);
    await field.fill('x');
    await field.fill('');
    await page.clock.runFor(300);
    expect(await fake.calls(page, 'search_messages')).toHaveLength(1);
  });

  test('reactions gather under their message; a chip that is not ours sends the same emoji', async () => {
    const page = await openChat({
      send_reaction: { result: null },
      messages: {
        result: [
          message({ id: 1, packetId: 500, text: 'lunch?' }),
          message({ id: 2, emoji: true, replyId: 500, text: '👍', fromNode: 6 }),
          message({ id: 3, emoji: true, replyId: 500, text: '❤️', fromNode: 1, outgoing: true, status: 'sent' }),
          message({ id: 4, emoji: true, replyId: 500, text: '👍' }),
          message({ id: 5, emoji: true, replyId: 999, text: '😂' }),
        ],
      },
    });
    const chips = page.locator('.msg[data-id="1"] .chip');
    await expect.poll(() => chips.allTextContents()).toEqual(['👍 2', '❤️ 1']);
    expect(await page.locator('.msg').count()).toBe(1);
    await chips.nth(1).click();
    await chips.nth(0).click();
    await page.locator('.msg .text').hover();
    await page.click('.msg button[aria-label="React"]');
    await page.locator('.picker button', { hasText: '✅' }).click();
    await expect
      .poll(() => fake.calls(page, 'send_reaction'))
      .toEqual([
        { conv: 'ch:0', replyId: 500, emoji: '👍' },
        { conv: 'ch:0', replyId: 500, emoji: '✅' },
      ]);
    expect(await page.locator('.picker').count()).toBe(0);
    await page.screenshot({ path: path.join(shots, 'chat-reactions.png') });
  });

  test('in Hardened mode deleting asks for the passphrase and shows a wrong one', async () => {
    const page = await openChat({
      storage_status: { result: { mode: 'passphrase', unlocked: true, keyFile: false, retentionDays: null, error: null, open: 1 } },
      conversations: { result: [{ conv: 'dm:5', last: message({ id: 3, conv: 'dm:5', toNode: 1 }), unread: 0 }] },
      delete_conversation: { error: 'Wrong passphrase. Nothing was deleted.' },
    });
    await page.click('.row[data-conv="dm:5"]');
    await page.click('button[aria-label="Delete this conversation"]');
    const dialog = page.locator('.dialog[aria-label="Delete messages"]');
    expect(await dialog.locator('.what').textContent()).toBe('Delete your conversation with Bob?');
    const remove = dialog.locator('button', { hasText: 'Delete messages' });
    const pass = dialog.locator('input[aria-label="Passphrase"]');
    expect(await remove.isDisabled()).toBe(true);
    await pass.fill('not it');
    await remove.click();
    await expect.poll(() => dialog.locator('[role="alert"]').textContent()).toBe('Wrong passphrase. Nothing was deleted.');
    expect(await pass.inputValue()).toBe('');
    expect(await page.locator('.row[data-conv="dm:5"]').count()).toBe(1);

    await fake.set(page, 'delete_conversation', { result: null });
    await pass.fill('the right one');
    await remove.click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await fake.calls(page, 'delete_conversation')).toEqual([
      { conv: 'dm:5', passphrase: 'not it' },
      { conv: 'dm:5', passphrase: 'the right one' },
    ]);
    expect(await page.locator('.row[data-conv="dm:5"]').count()).toBe(0);

    // A disconnect empties the lists at once.
    await fake.emit(page, 'radio', { type: 'status', phase: 'disconnected', target: null, detail: null });
    await expect.poll(() => page.locator('.not-connected h2').textContent()).toBe('No radio connected');
  });
});

describe('narrow windows', () => {
  test('one pane at a time: choosing a conversation opens it, the back button returns', async () => {
    const page = await openChat({}, 480);
    const list = page.locator('.conv-list');
    const pane = page.locator('.conv-pane');
    expect([await list.isVisible(), await pane.isVisible()]).toEqual([true, false]);
    await page.click('.row[data-conv="ch:1"]');
    expect([await list.isVisible(), await pane.isVisible()]).toEqual([false, true]);
    expect(await pane.locator('.title').textContent()).toBe('Hikers');
    expect((await pane.locator('.subtitle').textContent())!.replace(/\s+/g, ' ').trim()).toBe('Channel 1 · 1 heard in 1 h');
    expect(await pane.locator('.pill').textContent()).toBe('Private');
    await page.screenshot({ path: path.join(shots, 'chat-narrow.png') });
    await page.click('button[aria-label="Back to conversations"]');
    expect([await list.isVisible(), await pane.isVisible()]).toEqual([true, false]);
  });
});

describe('message menu', () => {
  const heard = message({ id: 2, packetId: 0x100, text: 'from the hill' });
  const failedOut = message({
    id: 3, packetId: 0x200, fromNode: ME, outgoing: true, status: 'failed', error: 'No route to that node',
    text: 'are you there?', time: Date.now() - 30_000,
  });
  const labels = (page: Page) => page.locator('.menu .menu-label').allTextContents();
  const menuOf = async (page: Page, id: number) => {
    await page.click(`.msg[data-id="${id}"] .bubble`, { button: 'right' });
    await page.locator('.menu').waitFor();
  };
  const pick = (page: Page, label: string) => page.locator('.menu').getByText(label, { exact: true }).click();

  test('items follow the message: incoming on a channel, outgoing and failed, incoming in a direct conversation', async () => {
    const page = await openChat({
      conversations: { result: [{ conv: `dm:${BOB}`, last: message({ id: 4, conv: `dm:${BOB}`, toNode: ME }), unread: 0 }] },
      messages: { result: [heard, failedOut] },
      delivery: { result: null },
      'plugin:clipboard-manager|write_text': { result: null },
    });
    await page.locator('.msg[data-id="3"]').waitFor();

    await menuOf(page, 2);
    expect(await labels(page)).toEqual(['Reply', 'React', 'Copy text', 'Copy time', 'Message Bob', 'About Bob']);
    const when = await page.evaluate((t) => new Date(t).toLocaleString(), heard.time);
    expect(await page.locator('.menu-item', { hasText: 'Copy time' }).locator('.menu-hint').textContent()).toBe(when);
    await pick(page, 'Copy text');
    await menuOf(page, 2);
    await pick(page, 'Copy time');
    await expect
      .poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text'))
      .toEqual([{ text: 'from the hill' }, { text: when }]);

    await menuOf(page, 2);
    await pick(page, 'Reply');
    await expect.poll(() => page.locator('.replying').textContent()).toContain('Replying to Bob: from the hill');
    await menuOf(page, 2);
    await pick(page, 'React');
    await page.locator('.msg[data-id="2"] .picker').waitFor();

    await menuOf(page, 3);
    expect(await labels(page)).toEqual(['Reply', 'React', 'Try again', 'What happened to it?', 'Copy text', 'Copy time']);
    await pick(page, 'Try again');
    await expect
      .poll(() => fake.calls(page, 'send_message'))
      .toEqual([{ conv: 'ch:0', text: 'are you there?', replyId: null }]);
    await menuOf(page, 3);
    await pick(page, 'What happened to it?');
    const panel = page.locator('.dialog[aria-label="What happened to this message"]');
    await expect.poll(() => panel.textContent()).toContain("There's no record for this message.");
    expect(await fake.calls(page, 'delivery')).toEqual([{ packetId: 0x200 }]);
    await page.keyboard.press('Escape');
    await expect.poll(() => panel.count()).toBe(0);

    // "Message Bob" opens the direct conversation, where his messages offer only "About Bob".
    await fake.set(page, 'messages', { result: [message({ id: 4, conv: `dm:${BOB}`, toNode: ME, text: 'just us' })] });
    await menuOf(page, 2);
    await pick(page, 'Message Bob');
    await expect.poll(() => page.locator(`.row[data-conv="dm:${BOB}"]`).getAttribute('aria-current')).toBe('true');
    await menuOf(page, 4);
    expect(await labels(page)).toEqual(['Reply', 'React', 'Copy text', 'Copy time', 'About Bob']);
    await pick(page, 'About Bob');
    await expect.poll(() => page.locator('.rail-btn[data-view="nodes"]').getAttribute('aria-current')).toBe('page');
  });

  test('a narrow window reaches the same menu through the message\'s "More actions" button', async () => {
    const page = await openChat({ messages: { result: [heard, failedOut] }, delivery: { result: null } }, 480);
    await page.click('.row[data-conv="ch:0"]');
    await page.click('.msg[data-id="3"] button[aria-label="Actions for this message"]');
    expect(await labels(page)).toEqual(['Reply', 'React', 'Try again', 'What happened to it?', 'Copy text', 'Copy time']);
    await pick(page, 'What happened to it?');
    await page.locator('.dialog[aria-label="What happened to this message"]').waitFor();
  });
});

describe('a long conversation', () => {
  const page300 = (last: number, count: number) =>
    Array.from({ length: count }, (_, i) => {
      const id = last - count + 1 + i;
      return message({ id, packetId: 10_000 + id, text: `message ${id}`, time: Date.now() - (2000 - id) * 1000 });
    });
  const top = (page: Page, id: number) =>
    page.locator(`.messages [data-id="${id}"]`).evaluate((el) => el.getBoundingClientRect().top);

  test('draws the messages in view, reads older ones as the user scrolls up, and keeps what is in view in place', async () => {
    const page = await openChat({ messages: { result: page300(1000, 300) } });
    const drawn = page.locator('.messages .msg');
    // Opens at its newest message.
    await expect.poll(() => drawn.last().getAttribute('data-id')).toBe('1000');
    expect(await drawn.count()).toBeLessThan(100);

    await fake.set(page, 'messages', { pending: true });
    await scrollList(page, '.messages', 'top');
    await expect.poll(async () => (await fake.calls(page, 'messages')).at(-1)).toEqual({ conv: 'ch:0', before: 701, limit: 300 });
    await expect.poll(() => page.locator('.messages [data-id="702"]').count()).toBe(1);
    // The first loaded message gains a neighbour (and may lose its heading); the next one stays put.
    const was = await top(page, 702);
    await fake.settle(page, 'messages', { result: page300(700, 300) });
    await expect.poll(() => page.locator('.messages [data-id="700"]').count()).toBe(1);
    await expect.poll(async () => Math.abs((await top(page, 702)) - was)).toBeLessThan(3);
    expect(await drawn.count()).toBeLessThan(100);

    // Fewer than asked for: the first message is loaded, and scrolling up asks no more.
    await scrollList(page, '.messages', 'top');
    await expect.poll(async () => (await fake.calls(page, 'messages')).at(-1)).toEqual({ conv: 'ch:0', before: 401, limit: 300 });
    await fake.settle(page, 'messages', { result: page300(400, 100) });
    await expect.poll(() => page.locator('.messages [data-id="400"]').count()).toBe(1);
    const asked = (await fake.calls(page, 'messages')).length;
    await scrollList(page, '.messages', 'top');
    await expect.poll(() => drawn.first().getAttribute('data-id')).toBe('301');
    expect(await fake.calls(page, 'messages')).toHaveLength(asked);
  });
});
