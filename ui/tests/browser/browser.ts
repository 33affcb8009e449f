// Drives Debian's Chromium against the built page. Every request is answered
// from the build folder at a made-up origin; anything else is refused and
// recorded, so a test can show the page reaches no network.
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBackendScript, type CommandTable } from './fake-backend';
import { testDist } from './build-once';

export const APP = 'http://zorvi.test';

/** Where screenshots are kept for a person to look at after a run; made on first use. */
export function screenshotDir(): string {
  // import.meta.dirname is newer than Node 18.
  const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../test-output');
  mkdirSync(dir, { recursive: true });
  return dir;
}
export const HARNESS = 'http://harness.zorvi.test';

// The policy the program serves with the page.
export const CSP = [
  "default-src 'self'",
  "img-src 'self' data: asset: http://asset.localhost blob:",
  "style-src 'self' 'unsafe-inline'",
  "connect-src ipc: http://ipc.localhost tiles: http://tiles.localhost 'self'",
  "worker-src 'self' blob:",
  'child-src blob:',
].join('; ');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.ZORVI_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  /** Requests that were not for the page's own files. */
  refused: string[];
  /** Errors the page threw or logged. */
  errors: string[];
}

export async function openPage(
  browser: Browser,
  opts: {
    commands?: CommandTable;
    storage?: Record<string, unknown>;
    width?: number;
    height?: number;
    colorScheme?: 'light' | 'dark';
    url?: string;
  } = {},
): Promise<Opened> {
  const context = await browser.newContext({
    viewport: { width: opts.width ?? 1200, height: opts.height ?? 780 },
    colorScheme: opts.colorScheme ?? 'light',
    reducedMotion: 'reduce',
  });
  const refused: string[] = [];
  const errors: string[] = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const root =
      url.origin === APP ? 'app' : url.origin === HARNESS ? 'harness' : null;
    if (!root) {
      refused.push(url.href);
      return route.abort('blockedbyclient');
    }
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = path.join(testDist, root, path.normalize(rel));
    if (!file.startsWith(path.join(testDist, root))) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(file);
      const type = TYPES[path.extname(file)] ?? 'application/octet-stream';
      const headers: Record<string, string> = { 'content-type': type };
      if (type.startsWith('text/html')) headers['content-security-policy'] = CSP;
      return route.fulfill({ status: 200, body, headers });
    } catch {
      return route.fulfill({ status: 404, body: 'not found' });
    }
  });
  if (opts.storage) {
    const entries = Object.entries(opts.storage).map(([k, v]) => [k, JSON.stringify(v)]);
    await context.addInitScript(
      `for (const [k, v] of ${JSON.stringify(entries)}) localStorage.setItem(k, v);`,
    );
  }
  await context.addInitScript(fakeBackendScript(opts.commands ?? {}));
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(opts.url ?? `${APP}/`);
  await page.waitForSelector('.shell, .lock-area, .action, .topbar, .switch, .harness', { timeout: 150000 });
  return { context, page, refused, errors };
}

/**
 * Stops the installed clock `ahead` ms past the page's own now. The clock runs on until then, so
 * a target taken from the runner's time can be in the page's past on a busy machine.
 */
export async function pauseClock(page: Page, ahead: number): Promise<void> {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!String(e).includes('past')) throw e;
    }
  }
}

/** Scrolls the element `selector` names to its top, its end or an offset, as a user's wheel would. */
export async function scrollList(page: Page, selector: string, to: 'top' | 'end' | number): Promise<void> {
  await page.locator(selector).evaluate((el, where) => {
    el.scrollTop = where === 'top' ? 0 : where === 'end' ? el.scrollHeight : (where as number);
    el.dispatchEvent(new Event('scroll'));
  }, to);
}
