// Browser tests against the built page files: `npm run build` first.
//
//   node tests/browser/run.mjs [group ...]
//   node tests/browser/run.mjs --except group ...
//
// runs the named groups (every group when none is named), or every group but the named ones, each
// test in a browser context of its own. CTest runs the groups as separate entries so they share
// the processors, the last of them with --except, so a new group runs without being listed.
// BROWSER_TESTS=<regular expression> narrows that to the tests whose names match it.
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { actionTests } from './actions-tests.mjs';
import { launchChromium } from './chromium.mjs';
import { FIXTURE_PREFIX, buildFixtures } from './fixtures.mjs';
import { frameTests } from './frame-tests.mjs';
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
import { motionTests } from './motion-tests.mjs';
import { networkTests } from './network-tests.mjs';
import { notchTests } from './notch-tests.mjs';
import { profilesTests } from './profiles-tests.mjs';
import { preferencesTests } from './preferences-tests.mjs';
import { filesTests } from './files-tests.mjs';
import { phoneTests, stopPhoneBridge } from './phone-tests.mjs';
import { unbuiltTests } from './unbuilt-tests.mjs';
import { devBrowserTests, stopDevBrowserShell } from './devbrowser-tests.mjs';
import { docgraphTests } from './docgraph-tests.mjs';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const dist = join(frontend, '..', 'desktop', 'dist');
const hostScript = join(frontend, '..', 'desktop', 'dist-host', 'quenda-host.js');
// Screenshots and the built fixture pages; kept after the run for whoever looks into a failure.
const results = join(frontend, 'test-results', 'browser');
// Generous deadlines: a test waits for conditions, and these only end one that hangs. A busy machine
// (the whole suite in parallel with the native builds) makes Chromium several times slower.
const TEST_TIMEOUT_MS = 90_000;
const STEP_TIMEOUT_MS = 30_000;

for (const built of [join(dist, 'index.html'), hostScript]) {
  if (!existsSync(built)) {
    console.error(`browser tests: ${built} is missing; run "npm run build" in frontend/ first`);
    process.exit(1);
  }
}

const groups = {
  page: pageTests,
  host: hostTests,
  shell: shellTests,
  actions: actionTests,
  terminal: terminalTests,
  ui: uiTests,
  view: viewTests,
  work: workTests,
  sessions: sessionsTests,
  menus: menusTests,
  profiles: profilesTests,
  preferences: preferencesTests,
  network: networkTests,
  frame: frameTests,
  notch: notchTests,
  phone: phoneTests,
  unbuilt: unbuiltTests,
  files: filesTests,
  motion: motionTests,
  devbrowser: devBrowserTests,
  docgraph: docgraphTests,
};
const except = process.argv[2] === '--except';
const named = process.argv.slice(except ? 3 : 2);
for (const name of named) {
  if (!(name in groups)) {
    console.error(`browser tests: no group "${name}"; the groups are ${Object.keys(groups).join(', ')}`);
    process.exit(2);
  }
}
const chosen = except || named.length === 0 ? Object.keys(groups).filter((name) => !named.includes(name)) : named;

// Runs of other groups may build their fixture pages at the same time: each run has its own folder.
const runName = named.length === 0 ? 'all' : `${except ? 'except-' : ''}${named.join('-')}`;
const fixtures = await buildFixtures(frontend, join(results, `fixtures-${runName}`));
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

const only = process.env.BROWSER_TESTS ? new RegExp(process.env.BROWSER_TESTS) : null;
const tests = chosen.flatMap((name) => groups[name]);

let passed = 0;
let failed = 0;
try {
  for (const [name, run, options] of tests.filter(([name]) => !only || only.test(name))) {
    const context = await browser.newContext(options?.context);
    const page = await context.newPage();
    // What the page reported as going wrong, printed only with a failure.
    const complaints = [];
    page.on('console', (message) => message.type() === 'error' && complaints.push(`console: ${message.text()}`));
    page.on('pageerror', (error) => complaints.push(`uncaught: ${error.message}`));
    env.context = context;
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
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
      for (const complaint of complaints.slice(-20)) console.log(`     page ${complaint}`);
    } finally {
      clearTimeout(timer);
      await context.close().catch(() => {});
    }
  }
} finally {
  await browser.close();
  await server.close();
  await stopPhoneBridge();
  await stopDevBrowserShell();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
