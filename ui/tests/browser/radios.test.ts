import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import path from 'node:path';
import { launch, openPage, type Opened, screenshotDir } from './browser';
import type { CommandTable } from './fake-backend';
import { fake } from './chat-fixture';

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

async function openRadios(commands: CommandTable = {}): Promise<Page> {
  opened = await openPage(browser, {
    commands: {
      list_devices: { result: [] },
      radio_snapshot: { result: { target: null, snapshot: null } },
      connect: { result: null },
      disconnect: { result: null },
      ...commands,
    },
  });
  await opened.page.waitForSelector('.radios-view');
  return opened.page;
}

describe('network address', () => {
  test('host, host:port and bracketed IPv6 connect; a bad port is refused with a sentence', async () => {
    const page = await openRadios();
    const field = page.locator('input[aria-label="Network address"]');
    const button = page.locator('form.address button');
    expect(await button.isDisabled()).toBe(true);
    await field.fill('   ');
    expect(await button.isDisabled()).toBe(true);

    for (const [typed, target] of [
      ['[::1]:4403', { kind: 'tcp', host: '::1', port: 4403 }],
      ['fd00::7', { kind: 'tcp', host: 'fd00::7', port: 4403 }],
      [' meshtastic.local ', { kind: 'tcp', host: 'meshtastic.local', port: 4403 }],
      ['10.0.0.9:4404', { kind: 'tcp', host: '10.0.0.9', port: 4404 }],
    ] as const) {
      await field.fill(typed);
      await field.press('Enter');
      await expect.poll(async () => (await fake.calls(page, 'connect')).at(-1)).toEqual({ target });
    }
    const before = (await fake.calls(page, 'connect')).length;
    await field.fill('10.0.0.9:44o3');
    await button.click();
    await expect.poll(() => page.locator('.address-error').textContent()).toBe('The port must be a number from 1 to 65535');
    expect(await fake.calls(page, 'connect')).toHaveLength(before);
  });

  test("a failed connection shows the back end's sentence until dismissed", async () => {
    const page = await openRadios({ connect: { error: 'Connection refused (127.0.0.1:4403)' } });
    await page.locator('input[aria-label="Network address"]').fill('127.0.0.1');
    await page.locator('form.address button').click();
    const banner = page.locator('.banner.bad');
    await expect.poll(() => banner.locator('.connect-error').textContent()).toBe('Connection refused (127.0.0.1:4403)');
    await banner.locator('button', { hasText: 'Dismiss' }).click();
    expect(await banner.count()).toBe(0);
  });
});

describe('this radio', () => {
  test('the phases of a connection, the radio it reports, and why it went away', async () => {
    const page = await openRadios();
    const target = { kind: 'tcp', host: '::1', port: 4403 };
    const status = (phase: string, detail: string | null = null) =>
      fake.emit(page, 'radio', { type: 'status', phase, target: phase === 'disconnected' ? null : target, detail });
    const card = page.locator('.this-radio');

    await status('connecting');
    await expect.poll(() => card.locator('.connecting').textContent()).toMatch(/Connecting to\s+Network · ::1…/);
    await status('configuring');
    await expect.poll(() => card.locator('.connecting').textContent()).toMatch(/Loading settings from\s+Network · ::1…/);
    for (const msg of [
      { myInfo: { myNodeNum: 0x1234 } },
      { nodeInfo: { num: 0x1234, user: { id: '!00001234', longName: 'Hilltop', shortName: 'HILL', hwModel: 'TRACKER_T1000_E' } } },
      { nodeInfo: { num: 7 } },
      { metadata: { firmwareVersion: '2.6.1.0a1b2c' } },
      { channel: { index: 0, role: 'PRIMARY' } },
      { channel: { index: 1, role: 'DISABLED' } },
      { config: { lora: { region: 'UNSET' } } },
      { config: { device: { role: 'ROUTER_LATE' } } },
    ]) {
      await fake.emit(page, 'radio', { type: 'fromRadio', msg });
    }
    await status('ready');
    await expect.poll(() => card.locator('.name').textContent()).toBe('Hilltop');
    expect((await card.locator('.sub').textContent())!.replace(/\s+/g, ' ')).toBe(
      '!00001234 · Tracker T1000 E · Network · ::1',
    );
    expect(await card.locator('.facts dd').allTextContents()).toEqual(['2.6.1.0a1b2c', 'router late', 'UNSET', '1', '2']);
    expect(await card.locator('.banner.warn').textContent()).toContain("No LoRa region is set, so this radio won't transmit.");
    expect(await card.locator('button', { hasText: 'Update firmware' }).count()).toBe(0);
    await page.screenshot({ path: path.join(shots, 'radios-ready.png') });

    await card.locator('button', { hasText: 'Disconnect' }).click();
    await expect.poll(() => fake.calls(page, 'disconnect')).toEqual([{}]);
    await status('disconnected', 'The radio stopped answering');
    await expect.poll(() => card.count()).toBe(0);
    expect(await page.locator('.banner.bad .connect-error').textContent()).toBe('The radio stopped answering');
  });
});

describe('a lost connection', () => {
  test('the card shows the reconnecting detail through the attempts, the top bar says Connecting, then the reason', async () => {
    const page = await openRadios();
    const target = { kind: 'tcp', host: '10.0.0.5', port: 4403 };
    const lost = 'Connection lost; reconnecting…';
    const reason = 'The radio closed the network connection';
    const status = (phase: string, detail: string | null = null) =>
      fake.emit(page, 'radio', { type: 'status', phase, target, detail });
    const card = page.locator('.this-radio');
    const pill = page.locator('.radio-pill');

    await status('connecting');
    await status('configuring');
    await expect.poll(() => card.locator('.connecting').count()).toBe(1);
    expect(await card.locator('.connect-detail').count()).toBe(0);
    await status('connecting', lost);
    await expect.poll(() => card.locator('.connect-detail').textContent()).toBe(lost);
    // The pill says what is happening; the detail is the card's to tell.
    expect((await pill.locator('.pill-text').textContent())!.trim()).toBe('Connecting · Network · 10.0.0.5');
    expect(await pill.getAttribute('title')).toBe('Radios');
    // An attempt's own handshake keeps saying that the connection is being restored.
    await status('configuring');
    await expect.poll(() => card.locator('.connecting').textContent()).toMatch(/Loading settings from/);
    expect(await card.locator('.connect-detail').textContent()).toBe(lost);
    await page.screenshot({ path: path.join(shots, 'radios-reconnecting.png') });

    await status('disconnected', reason);
    await expect.poll(() => card.count()).toBe(0);
    expect(await page.locator('.banner.bad .connect-error').textContent()).toBe(reason);
    expect(await pill.locator('.pill-reason').textContent()).toBe(`· ${reason}`);
    expect(await pill.getAttribute('title')).toBe('Radios');
    await page.locator('.banner.bad button', { hasText: 'Dismiss' }).click();
    await expect.poll(() => pill.locator('.pill-reason').count()).toBe(0);
  });
});

describe('a radio on a board newer than the schema', () => {
  test('its board and role numbers read as words in the card and the top bar', async () => {
    const page = await openRadios();
    const target = { kind: 'tcp', host: '::1', port: 4403 };
    for (const msg of [
      { myInfo: { myNodeNum: 0x1234 } },
      { nodeInfo: { num: 0x1234, user: { id: '!00001234', longName: 'Hilltop', hwModel: 151, role: 14 } } },
      { metadata: { firmwareVersion: '2.7.9.0a1b2c', hwModel: 151 } },
    ]) {
      await fake.emit(page, 'radio', { type: 'fromRadio', msg });
    }
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target, detail: null });
    const card = page.locator('.this-radio');
    await expect.poll(() => card.locator('.name').textContent()).toBe('Hilltop');
    expect((await card.locator('.sub').textContent())!.replace(/\s+/g, ' ')).toBe(
      '!00001234 · Unknown board (151) · Network · ::1',
    );
    expect(await page.locator('.radio-pill').textContent()).toContain('Unknown board (151)');
    expect(await page.locator('body').textContent()).not.toMatch(/undefined|NaN/);
  });
});

describe('USB devices', () => {
  test('each probe state shows its text and only the buttons that fit', async () => {
    const page = await openRadios();
    expect(await page.locator('.empty').textContent()).toContain('Plug in a radio with a USB data cable.');
    const devices = [
      {
        kind: 'serial',
        key: 'a',
        port: '/dev/ttyACM0',
        guess: { family: 'esp32', bridge: 'CP2102' },
        probe: {
          state: 'meshtastic',
          identity: { nodeNum: 99, nodeId: '!00000063', longName: 'Garden', shortName: 'GRDN', hwModel: 'HELTEC_V3', firmware: '2.5.6.abc' },
        },
      },
      { kind: 'serial', key: 'b', port: '/dev/ttyUSB1', usb: { product: 'CH9102' }, guess: { family: 'unknown' }, probe: { state: 'unavailable', reason: 'Permission denied', permission: true } },
      { kind: 'serial', key: 'c', port: '/dev/ttyACM2', guess: { family: 'nrf52', bridge: 'nRF52 USB' }, probe: { state: 'noAnswer' } },
      { kind: 'uf2Drive', key: 'd', mount: null, blockDevice: '/dev/sdb', label: 'RAK4631', family: 'nrf52' },
    ];
    await fake.emit(page, 'devices', devices);
    const card = (key: string) => page.locator(`.device-card[data-key="${key}"]`);
    await card('a').waitFor();
    const text = async (key: string) => (await card(key).locator('.text').textContent())!.replace(/\s+/g, ' ').trim();
    const buttons = (key: string) => card(key).locator('.buttons button').evaluateAll((bs) => bs.map((b) => b.textContent!.trim() || b.getAttribute('title')));

    expect(await text('a')).toBe('Garden !00000063 HELTEC V3 · Meshtastic 2.5.6 · /dev/ttyACM0'.replace('HELTEC V3', 'Heltec V3'));
    expect(await buttons('a')).toEqual(['Connect', 'Flash']);
    expect(await text('b')).toBe('CH9102 Permission denied · /dev/ttyUSB1');
    expect(await card('b').locator('.warn').textContent()).toBe('Permission denied');
    expect(await buttons('b')).toEqual(['Retry', 'Flash']);
    expect(await text('c')).toBe('nRF52 USB No Meshtastic answer. It may need firmware, or be in its bootloader. · /dev/ttyACM2 · nRF52840');
    expect(await buttons('c')).toEqual(['Try talking to it again', 'Connect', 'Flash']);
    expect(await text('d')).toBe('RAK4631 update drive Bootloader drive, not mounted yet');
    expect(await buttons('d')).toEqual(['Mount', 'Flash']);

    await card('a').locator('button', { hasText: 'Connect' }).click();
    await expect.poll(async () => (await fake.calls(page, 'connect')).at(-1)).toEqual({ target: { kind: 'serial', port: '/dev/ttyACM0' } });
    await card('c').locator('button[title="Try talking to it again"]').click();
    await expect.poll(() => fake.calls(page, 'reprobe_device')).toEqual([{ key: 'c' }]);

    // The connected radio's own port: "Connected" and no connect button.
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target: { kind: 'serial', port: '/dev/ttyACM0' }, detail: null });
    await fake.emit(page, 'devices', [{ ...devices[0], probe: { state: 'inUse' } }]);
    await expect.poll(() => text('a')).toBe('CP2102 Connected · /dev/ttyACM0 · ESP32');
    expect(await buttons('a')).toEqual(['Flash']);
  });
});

describe('scans', () => {
  test('a failed Bluetooth scan shows why; network finds connect by host and port', async () => {
    const page = await openRadios({
      scan_ble: { error: 'No Bluetooth adapter found on this computer' },
      scan_network: { pending: true },
    });
    await page.locator('button', { hasText: 'Scan' }).click();
    await expect.poll(() => page.locator('.warn-text').textContent()).toBe('No Bluetooth adapter found on this computer');
    expect(await fake.calls(page, 'scan_ble')).toEqual([{ seconds: 6 }]);

    const find = page.locator('button', { hasText: 'Find on this network' });
    await find.click();
    const looking = page.locator('button', { hasText: 'Looking…' });
    expect(await looking.isDisabled()).toBe(true);
    await fake.settle(page, 'scan_network', { result: [{ name: 'Shed', host: 'fd00::9', port: 4403 }] });
    await expect.poll(() => page.locator('.found .sub').textContent()).toBe('[fd00::9]:4403');
    await page.locator('.found button', { hasText: 'Connect' }).click();
    await expect
      .poll(async () => (await fake.calls(page, 'connect')).at(-1))
      .toEqual({ target: { kind: 'tcp', host: 'fd00::9', port: 4403 } });
    expect(await fake.calls(page, 'scan_network')).toEqual([{ seconds: 4 }]);
  });
});

describe('context menus', () => {
  const avahiStopped =
    'avahi-daemon isn\'t running, so the network can\'t be searched for radios. Start it with "sudo systemctl start avahi-daemon", or type the radio\'s address instead.';
  const labels = (page: Page) => page.locator('.menu .menu-label').allTextContents();
  const pick = (page: Page, label: string) => page.locator('.menu').getByText(label, { exact: true }).click();
  const clipboard = { 'plugin:clipboard-manager|write_text': { result: null }, reprobe_device: { result: null } } as CommandTable;

  test("a device card's items follow its kind and state", async () => {
    const page = await openRadios({ ...clipboard, mount_drive: { result: null } });
    const garden = {
      kind: 'serial', key: 'a', port: '/dev/ttyACM0', guess: { family: 'esp32' },
      probe: { state: 'meshtastic', identity: { nodeNum: 99, nodeId: '!00000063', longName: 'Garden', shortName: 'GRDN', hwModel: 'HELTEC_V3', firmware: '2.5.6' } },
    };
    const devices = [
      garden,
      { kind: 'serial', key: 'b', port: '/dev/ttyUSB1', probe: { state: 'unavailable', reason: 'Permission denied', permission: true } },
      { kind: 'serial', key: 'c', port: '/dev/ttyACM2', probe: { state: 'noAnswer' } },
      { kind: 'uf2Drive', key: 'd', mount: null, blockDevice: '/dev/sdb', label: 'RAK4631', family: 'nrf52' },
      { kind: 'uf2Drive', key: 'e', mount: '/media/u/RPI-RP2', blockDevice: '/dev/sdc', label: 'RPI-RP2', family: 'rp2040' },
    ];
    await fake.emit(page, 'devices', devices);
    const menuOf = async (key: string) => {
      await page.keyboard.press('Escape');
      await page.click(`.device-card[data-key="${key}"] .text`, { button: 'right' });
      return labels(page);
    };
    for (const [key, items] of [
      ['a', ['Connect', 'Check it again', 'Flash firmware', 'Copy name', 'Copy ID', 'Copy port']],
      ['b', ['Check it again', 'Flash firmware', 'Copy port']],
      ['c', ['Connect', 'Check it again', 'Flash firmware', 'Copy port']],
      ['d', ['Mount', 'Flash firmware']],
      ['e', ['Flash firmware', 'Copy drive location']],
    ] as const) {
      expect(await menuOf(key), key).toEqual(items);
    }
    expect(await page.locator('.menu-item', { hasText: 'Copy drive location' }).locator('.menu-hint').textContent()).toBe('/media/u/RPI-RP2');
    await pick(page, 'Copy drive location');
    await menuOf('a');
    expect(await page.locator('.menu-item', { hasText: 'Copy ID' }).locator('.menu-hint').textContent()).toBe('!00000063');
    await pick(page, 'Copy ID');
    await menuOf('a');
    await pick(page, 'Copy name');
    await menuOf('c');
    await pick(page, 'Copy port');
    await expect
      .poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text'))
      .toEqual([{ text: '/media/u/RPI-RP2' }, { text: '!00000063' }, { text: 'Garden' }, { text: '/dev/ttyACM2' }]);
    await menuOf('c');
    await pick(page, 'Check it again');
    await expect.poll(() => fake.calls(page, 'reprobe_device')).toEqual([{ key: 'c' }]);
    await menuOf('d');
    await pick(page, 'Mount');
    await expect.poll(() => fake.calls(page, 'mount_drive')).toEqual([{ blockDevice: '/dev/sdb' }]);
    await menuOf('a');
    await pick(page, 'Connect');
    await expect.poll(() => fake.calls(page, 'connect')).toEqual([{ target: { kind: 'serial', port: '/dev/ttyACM0' } }]);

    // The connected radio's own port offers Disconnect instead.
    await fake.emit(page, 'radio', { type: 'status', phase: 'ready', target: { kind: 'serial', port: '/dev/ttyACM0' }, detail: null });
    await fake.emit(page, 'devices', [{ ...garden, probe: { state: 'inUse' } }]);
    await expect.poll(() => page.locator('.device-card[data-key="a"] .sub').textContent()).toContain('Connected');
    expect(await menuOf('a')).toEqual(['Disconnect', 'Flash firmware', 'Copy port']);
    await pick(page, 'Disconnect');
    await expect.poll(() => fake.calls(page, 'disconnect')).toEqual([{}]);
    await menuOf('a');
    await pick(page, 'Flash firmware');
    await expect.poll(() => page.locator('.rail-btn[data-view="flash"]').getAttribute('aria-current')).toBe('page');
  });

  test('scan results offer connecting and copying; a failed network scan says why; diagnostics come last', async () => {
    const page = await openRadios({
      ...clipboard,
      scan_ble: { result: [{ id: 'AA:BB:CC:DD:EE:FF', name: 'Meshtastic_eeff', rssi: -60 }] },
      scan_network: { error: avahiStopped },
    });
    // The toggle stands after every section.
    const last = await page.locator('.radios-view > *').last().textContent();
    expect(last!.trim()).toBe('Radio not showing up? Run diagnostics');

    await page.locator('button', { hasText: 'Find on this network' }).click();
    await expect
      .poll(() => page.locator('.net-error').textContent())
      .toBe(avahiStopped);
    expect(await page.getByText('No radios announced themselves.').count()).toBe(0);
    await fake.set(page, 'scan_network', { result: [{ name: 'Shed', host: 'fd00::9', port: 4403 }] });
    await page.locator('button', { hasText: 'Find on this network' }).click();
    await page.locator('.found', { hasText: 'Shed' }).click({ button: 'right' });
    expect(await labels(page)).toEqual(['Connect', 'Copy address']);
    expect(await page.locator('.menu-hint').textContent()).toBe('[fd00::9]:4403');
    expect(await page.locator('.net-error').count()).toBe(0);
    await pick(page, 'Copy address');

    await page.locator('button', { hasText: /^Scan$/ }).click();
    await page.locator('.found', { hasText: 'Meshtastic_eeff' }).click({ button: 'right' });
    expect(await labels(page)).toEqual(['Connect', 'Copy name', 'Copy Bluetooth address']);
    expect(await page.locator('.menu-item', { hasText: 'Copy Bluetooth address' }).locator('.menu-hint').textContent()).toBe('AA:BB:CC:DD:EE:FF');
    await pick(page, 'Copy Bluetooth address');
    await page.locator('.found', { hasText: 'Meshtastic_eeff' }).click({ button: 'right' });
    await pick(page, 'Connect');
    await expect
      .poll(() => fake.calls(page, 'plugin:clipboard-manager|write_text'))
      .toEqual([{ text: '[fd00::9]:4403' }, { text: 'AA:BB:CC:DD:EE:FF' }]);
    expect(await fake.calls(page, 'connect')).toEqual([{ target: { kind: 'ble', id: 'AA:BB:CC:DD:EE:FF', name: 'Meshtastic_eeff' } }]);
  });
});
