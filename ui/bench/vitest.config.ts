import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// Benchmarks only: no page build, no browser.
export default defineConfig({
  root: fileURLToPath(new URL('..', import.meta.url)),
  test: { benchmark: { include: ['bench/**/*.bench.ts'] } },
});
