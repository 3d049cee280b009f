// Pages that show one shared piece of the page on its own, built like the real pages into a folder
// of the test results and served beside them under FIXTURE_PREFIX.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'vite';

export const FIXTURE_PREFIX = '/__fixtures/';

export async function buildFixtures(frontend, outDir) {
  const root = join(frontend, 'tests', 'browser', 'fixtures');
  const pages = readdirSync(root).filter((name) => name.endsWith('.html'));
  await build({
    configFile: false,
    root,
    base: './',
    publicDir: false,
    logLevel: 'warn',
    esbuild: { jsx: 'automatic' },
    build: {
      outDir,
      emptyOutDir: true,
      modulePreload: { polyfill: false },
      reportCompressedSize: false,
      // A fixture holds the whole view it shows, the code editor included.
      chunkSizeWarningLimit: 4096,
      rollupOptions: {
        input: Object.fromEntries(pages.map((name) => [name.replace(/\.html$/, ''), join(root, name)])),
        onwarn(warning, warn) {
          if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
        },
      },
    },
  });
  return outDir;
}
