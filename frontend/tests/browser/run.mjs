// Browser tests against the built page files: `npm run build` first.
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { actionTests } from './actions-tests.mjs';
import { launchChromium } from './chromium.mjs';
import { FIXTURE_PREFIX, buildFixtures } from './fixtures.mjs';
import { HARNESS_PATH, HARNESS_PAGE, hostTests } from './host-tests.mjs';
import { pageTests } from './page-tests.mjs';
import { shellTests } from './shell-tests.mjs';
import { startStaticServer } from './static-server.mjs';
import { terminalTests } from './terminal-tests.mjs';
import { uiTests } from './ui-tests.mjs';
import { viewTests } from './view-tests.mjs';
import { workTests } from './work-tests.mjs';
import { sessionsTests } from './sessions-tests.mjs';
import { menusTests } from './menus-tests.mjs';
import { profilesTests } from './profiles-tests.mjs';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const dist = join(frontend, '..', 'desktop', 'dist');
const hostScript = join(frontend, '..', 'desktop', 'dist-host', 'quenda-host.js');
// Screenshots and the built fixture pages; kept after the run for whoever looks into a failure.
const results = join(frontend, 'test-results', 'browser');
const TEST_TIMEOUT_MS = 20_000;

for (const built of [join(dist, 'index.html'), hostScript]) {
  if (!existsSync(built)) {
    console.error(`browser tests: ${built} is missing; run "npm run build" in frontend/ first`);
    process.exit(1);
  }
}

const fixtures = await buildFixtures(frontend, join(results, 'fixtures'));
const screenshots = join(results, 'screenshots');
await mkdir(screenshots, { recursive: true });
const server = await startStaticServer(dist, { [HARNESS_PATH]: HARNESS_PAGE }, { [FIXTURE_PREFIX]: fixtures });
const browser = await launchChromium();
const env = {
  origin: server.origin,
  dist,
  hostScript,
  fixture: (name) => `${server.origin}${FIXTURE_PREFIX}${name}.html`,
  screenshot: (page, name) => page.screenshot({ path: join(screenshots, `${name}.png`) }),
};

let passed = 0;
let failed = 0;
try {
  for (const [name, run] of [...pageTests, ...hostTests, ...shellTests, ...actionTests, ...terminalTests, ...uiTests, ...viewTests, ...workTests, ...sessionsTests, ...menusTests, ...profilesTests]) {
    const context = await browser.newContext();
    const page = await context.newPage();
    env.context = context;
    page.setDefaultTimeout(10_000);
    let timer;
    try {
      await Promise.race([
        run(page, env),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`no result within ${TEST_TIMEOUT_MS} ms`)), TEST_TIMEOUT_MS);
        }),
      ]);
      passed++;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).replaceAll('\n', '\n     ')}`);
    } finally {
      clearTimeout(timer);
      await context.close().catch(() => {});
    }
  }
} finally {
  await browser.close();
  await server.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
