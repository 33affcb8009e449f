// Builds the page (and the component harness) once per test run, into a
// folder of its own so that the program's own dist/ is left alone.
import { build } from 'vite';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const ui = fileURLToPath(new URL('../..', import.meta.url));
export const testDist = path.join(ui, '.test-dist');

export default async function setup() {
  const quiet = { logLevel: 'warn' as const, configFile: path.join(ui, 'vite.config.ts') };
  await build({ ...quiet, root: ui, build: { outDir: path.join(testDist, 'app'), emptyOutDir: true } });
  await build({
    ...quiet,
    root: path.join(ui, 'tests/browser/harness'),
    build: { outDir: path.join(testDist, 'harness'), emptyOutDir: true },
  });
}
