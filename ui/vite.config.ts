import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { settingsSchemaPlugin } from './scripts/settings-schema-plugin';

export default defineConfig({
  plugins: [svelte(), settingsSchemaPlugin()],
  clearScreen: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and pictures stay separate files: the page's policy allows no data: fonts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    include: ['tests/unit/**/*.test.ts', 'tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/build-once.ts'],
    // Tests of runes run on the client build of Svelte, where effects run.
    testTransformMode: { web: ['**/tests/unit/**/*.svelte.test.ts'] },
    // Browser tests share the machine with the rest of the test run; the limits stand for a hang
    // (on a machine loaded many times over, a page has taken more than 45 s to show).
    testTimeout: 300000,
    hookTimeout: 300000,
    // A loaded machine renders a page many times slower, so a wait counts in seconds, not one.
    expect: { poll: { timeout: 20000 } },
    fileParallelism: true,
    // Each browser file runs its own Chromium; half the cores leaves room for the pages themselves.
    // A page spends much of its time waiting, so even two cores run two of them.
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
  },
});
