// bench/panels: the files column of the built page against its bare peers in the same web view,
// Chromium here: opening a 2 MiB TypeScript file and typing into it against bare CodeMirror with
// the same extensions; opening a 2,500-entry folder against a plain list; typing into quick open
// over 100,000 files against a bare input, and its last key to the list against a raw `fs_find`
// and two frames; a 1 MiB Markdown preview against bare marked and DOMPurify; a 5,000-line CSV
// table against the bare reader; scrolling that folder against the plain list; the longest stall
// of the page's thread while a 20 MiB workbook loads, against the bare reader on the page's
// thread; and an animating page in a session's browser (browser.mjs). The page's native side is
// the stand-in of the browser tests with its file system, so what is measured is the page alone;
// window.cpp takes the same figures in the real window over real files. Medians of 3,
// key-to-paint as the 95th percentile of 200 keys; prints figures and ratios next to their goals
// and never fails on a time.
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', '..', 'desktop', 'dist');
const hostScript = join(here, '..', '..', 'desktop', 'dist-host', 'quenda-host.js');
const browserTests = join(here, '..', '..', 'frontend', 'tests', 'browser');
const { startStaticServer } = await import(join(browserTests, 'static-server.mjs'));
const { launchChromium } = await import(join(browserTests, 'chromium.mjs'));
const { installNativeSide, LINUX_PLATFORM } = await import(join(browserTests, 'native-side.mjs'));
const { installFakeFiles } = await import(join(browserTests, 'fake-files.mjs'));
const { measureBrowserPanel } = await import(join(here, 'browser.mjs'));
const { buildBare, csv, folderNames, manyFiles, markdown, typescript, workbook } = await import(join(here, 'inputs.mjs'));

const RUNS = 3;
const progress = (what) => process.stderr.write(`bench/panels: ${what}\n`);
const KEYS = 200;
const ROOT = '/home/tester/bench';
const SESSION = 's_bench';

for (const built of [join(dist, 'index.html'), hostScript]) {
  if (!existsSync(built)) {
    console.error(`bench/panels: ${built} is missing; build the page first`);
    process.exit(1);
  }
}

const sequence = async (count, measure) => {
  const values = [];
  for (let run = 0; run < count; run++) values.push(await measure());
  return values;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

const workbookBytes = await workbook();
const workbookBase64 = workbookBytes.toString('base64');
progress('inputs');

const seed = { [ROOT]: { kind: 'dir' }, [`${ROOT}/big.ts`]: { kind: 'file', content: typescript }, [`${ROOT}/doc.md`]: { kind: 'file', content: markdown }, [`${ROOT}/table.csv`]: { kind: 'file', content: csv } };
for (let run = 0; run < RUNS; run++) seed[`${ROOT}/folder${run}`] = { kind: 'dir', count: 2500 };
seed[`${ROOT}/many`] = { kind: 'dir' };
// The workbook's bytes are put in after the page is up: an init script of that size stalls
// every navigation.
seed[`${ROOT}/book.xlsx`] = { kind: 'file', base64: '' };
for (const path of manyFiles) seed[`${ROOT}/${path}`] = { kind: 'file', content: '' };

const answers = {
  app_platform: { value: LINUX_PLATFORM },
  pty_list: { value: [{ id: 7, tag: SESSION, pid: 100, cwd: ROOT }] },
  pty_attach: { value: { id: 7, tag: SESSION, pid: 100, cwd: ROOT } },
  pty_view_claim: { value: { id: 7, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 } },
  pty_metrics: { value: [{ id: 7, tag: SESSION, pid: 100, available: true, cpuPercent: 0, memoryBytes: 1 << 20, processes: 1, foreground: null, shellCwd: ROOT }] },
};

// In the page: time from `start` until `done` holds and two frames have been drawn since.
const timedInPage = (page, start, done) =>
  page.evaluate(
    async ([start, done]) => {
      const startAt = performance.now();
      new Function(start)();
      const until = new Function(`return (${done})`);
      while (!until()) await new Promise((resolve) => setTimeout(resolve, 1));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return performance.now() - startAt;
    },
    [start, done],
  );

// Key-to-paint: from each key's keydown until the frame after it.
async function keysToPaint(page, key = 'x') {
  await page.evaluate(() => {
    window.__keyTimes = [];
    window.addEventListener(
      'keydown',
      () => {
        const at = performance.now();
        requestAnimationFrame(() => window.__keyTimes.push(performance.now() - at));
      },
      true,
    );
  });
  for (let index = 0; index < KEYS; index++) {
    await page.keyboard.press(key);
    await page.waitForFunction((count) => window.__keyTimes.length >= count, index + 1);
  }
  return p95(await page.evaluate(() => window.__keyTimes));
}

// The longest frame while the element scrolls from top to bottom, one step a frame.
const longestScrollFrame = (page, selector) =>
  page.evaluate(async (selector) => {
    const box = document.querySelector(selector);
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    box.scrollTop = 0;
    await frame();
    let last = performance.now();
    let longest = 0;
    const STEPS = 120;
    for (let step = 1; step <= STEPS; step++) {
      box.scrollTop = ((box.scrollHeight - box.clientHeight) * step) / STEPS;
      await frame();
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }
    return longest;
  }, selector);

// The longest time the page's thread went without running a 10 ms probe timer, from `start`
// until `done` holds.
const longestStall = (page, start, done) =>
  page.evaluate(
    async ([start, done]) => {
      const PROBE_MS = 10;
      let last = performance.now();
      let longest = 0;
      let probing = true;
      const probe = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last - PROBE_MS);
        last = now;
        if (probing) setTimeout(probe, PROBE_MS);
      };
      setTimeout(probe, PROBE_MS);
      new Function(start)();
      const until = new Function(`return (${done})`);
      while (!until()) await new Promise((resolve) => setTimeout(resolve, PROBE_MS));
      probing = false;
      return Math.max(longest, performance.now() - last - PROBE_MS);
    },
    [start, done],
  );

async function openOurs(page, env) {
  await installNativeSide(page, env, answers);
  await installFakeFiles(page, seed);
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate(
    ([id, root]) =>
      localStorage.setItem(
        'quenda_terminals',
        JSON.stringify({
          version: 2,
          selectedId: id,
          recent: [root],
          sessions: [{ id, cwd: root, name: 'bench', customName: false, pinned: false, createdAt: 1, editor: { tabs: [], activeId: null, ratio: null }, explorer: { root, expanded: [root], followCwd: false } }],
        }),
      ),
    [SESSION, ROOT],
  );
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(`${env.origin}/index.html?onboarding=skip`);
  await page.waitForSelector('.mac-window.is-booted', { timeout: 120_000 });
  await page.waitForSelector('#terminais-explorer .terminais-row[data-path]', { timeout: 120_000 });
  progress('ours: page up');
}

const rowSelector = (path) => `#terminais-explorer .terminais-row[data-path="${path}"]`;
const clickRow = (path) => `document.querySelector(${JSON.stringify(rowSelector(path))}).click()`;
const closeTabs = (page) => page.evaluate(() => document.querySelectorAll('.terminais-tab__close').forEach((button) => button.click()));

async function measureOurs(page, env) {
  await openOurs(page, env);
  const figures = {};
  const editor = [];
  for (let run = 0; run < RUNS; run++) {
    await closeTabs(page);
    await page.waitForFunction(() => document.querySelectorAll('.terminais-tab').length === 0);
    editor.push(await timedInPage(page, clickRow(`${ROOT}/big.ts`), "document.querySelectorAll('.terminais-code .cm-line').length > 10"));
  }
  figures.editorOpen = median(editor);
  progress('ours: editor opened');
  await page.locator('.terminais-code .cm-content').click();
  figures.editorKeys = await keysToPaint(page);
  // Saved, the typed tab closes without asking.
  await page.keyboard.press('Control+S');
  await page.locator('.terminais-tab.is-dirty').waitFor({ state: 'detached' });
  await closeTabs(page);
  progress('ours: editor keys');

  const folders = [];
  for (let run = 0; run < RUNS; run++) {
    folders.push(await timedInPage(page, clickRow(`${ROOT}/folder${run}`), `document.querySelectorAll('#terminais-explorer .terminais-row[data-path^="${ROOT}/folder${run}/"]').length === 2500`));
  }
  figures.folderOpen = median(folders);
  progress('ours: folders');
  // Only the first folder stays open for the scroll.
  for (let run = 1; run < RUNS; run++) await page.evaluate(clickRow(`${ROOT}/folder${run}`));
  await page.waitForFunction(() => document.querySelectorAll('#terminais-explorer .terminais-row[data-path]').length < 2600);
  figures.folderScroll = median(await sequence(RUNS, () => longestScrollFrame(page, '#terminais-explorer .terminais-tree')));
  await page.evaluate(clickRow(`${ROOT}/folder0`));

  const markdowns = [];
  for (let run = 0; run < RUNS; run++) {
    await closeTabs(page);
    await page.evaluate(clickRow(`${ROOT}/doc.md`));
    await page.waitForSelector('.terminais-work__preview');
    markdowns.push(await timedInPage(page, "document.querySelector('.terminais-work__preview').click()", "document.querySelectorAll('.terminais-md h2').length > 100"));
  }
  figures.markdown = median(markdowns);
  progress('ours: markdown');

  const tables = [];
  for (let run = 0; run < RUNS; run++) {
    await closeTabs(page);
    await page.evaluate(clickRow(`${ROOT}/table.csv`));
    await page.waitForSelector('.terminais-work__preview');
    tables.push(await timedInPage(page, "document.querySelector('.terminais-work__preview').click()", "document.querySelectorAll('.terminais-sheet__table tbody tr').length === 250"));
  }
  figures.csv = median(tables);
  progress('ours: csv');

  await closeTabs(page);
  await page.evaluate(([path, base64]) => window.__fakeFs.writeBytes(path, base64), [`${ROOT}/book.xlsx`, workbookBase64]);
  figures.workbookStall = await longestStall(page, clickRow(`${ROOT}/book.xlsx`), "document.querySelectorAll('.terminais-sheet__table tbody tr').length > 0");
  await closeTabs(page);

  // Quick open over 100,000 files.
  await page.locator('#view-terminais .xterm').click();
  await page.keyboard.press('Control+Shift+P');
  await page.waitForSelector('.terminais-quick__input');
  await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-quick__input'));
  figures.quickKeys = await keysToPaint(page, 'f');
  progress('ours: quick keys');
  // The last key against the same search asked by hand, to its answer and the two frames
  // `timedInPage` waits for after a change (and to its answer alone). Typed up to the last digit
  // the list shows ten names, so the last key has landed only when it shows the one it leaves.
  const names = "[...document.querySelectorAll('.terminais-quick__name')].map((name) => name.textContent)";
  const lastKeys = [];
  for (let run = 0; run < RUNS; run++) {
    const shown = JSON.stringify(`file9999${run}.txt`);
    await page.locator('.terminais-quick__input').fill('file9999');
    await page.waitForFunction((name) => {
      const listed = [...document.querySelectorAll('.terminais-quick__name')].map((item) => item.textContent);
      return listed.length > 1 && listed.includes(name);
    }, `file9999${run}.txt`);
    lastKeys.push(
      (await timedInPage(
        page,
        `const field = document.querySelector('.terminais-quick__input'); field.focus(); field.setSelectionRange(field.value.length, field.value.length); document.execCommand('insertText', false, ${JSON.stringify(String(run))});`,
        `(() => { const shown = ${names}; return shown.length === 1 && shown[0] === ${shown}; })()`,
      )) - 120,
    );
  }
  figures.quickLast = median(lastKeys);
  const raw = async (painted) => {
    const times = [];
    for (let run = 0; run < RUNS; run++) {
      times.push(
        await page.evaluate(
          async ([root, query, painted]) => {
            const startAt = performance.now();
            await window.__QUENDA_HOST__.invoke('fs_find', { root, query, limit: 40 });
            if (painted) await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
            return performance.now() - startAt;
          },
          [ROOT, `file9999${run}`, painted],
        ),
      );
    }
    return median(times);
  };
  figures.rawPainted = await raw(true);
  figures.rawFind = await raw(false);
  return figures;
}

async function measureBare(page, url) {
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(url);
  await page.waitForFunction(() => typeof window.__bare === 'object');
  const figures = {};
  const run3 = async (start, done) => {
    const times = [];
    for (let run = 0; run < RUNS; run++) {
      await page.evaluate(() => window.__bare.clear());
      times.push(await timedInPage(page, start, done));
    }
    return median(times);
  };
  await page.evaluate((inputs) => Object.assign(window, { __inputs: inputs }), { typescript, markdown, csv, folderNames });
  figures.editorOpen = await run3('window.__bare.editor(window.__inputs.typescript)', "document.querySelectorAll('.cm-line').length > 10");
  await page.locator('.cm-content').click();
  figures.editorKeys = await keysToPaint(page);
  figures.folderOpen = await run3('window.__bare.list(window.__inputs.folderNames)', "document.querySelectorAll('#stage .terminais-row').length === 2500");
  figures.markdown = await run3('window.__bare.markdown(window.__inputs.markdown)', "document.querySelectorAll('#stage h2').length > 100");
  figures.csv = await run3('window.__bare.csv(window.__inputs.csv)', "document.querySelectorAll('#stage tr').length === 250");
  await page.evaluate(() => window.__bare.clear());
  await page.evaluate(() => window.__bare.list(window.__inputs.folderNames));
  figures.folderScroll = median(await sequence(RUNS, () => longestScrollFrame(page, '#stage')));
  await page.evaluate(() => window.__bare.clear());
  await page.evaluate((base64) => Object.assign(window.__inputs, { workbook: base64 }), workbookBase64);
  figures.workbookStall = await longestStall(page, 'window.__bare.workbook(window.__inputs.workbook)', "document.querySelectorAll('#stage tr').length > 0");
  await page.evaluate(() => {
    window.__bare.clear();
    window.__bare.input();
  });
  figures.quickKeys = await keysToPaint(page, 'f');
  return figures;
}

const out = await mkdtemp(join(tmpdir(), 'quenda-bench-panels-'));
try {
  await buildBare(out);
  const server = await startStaticServer(dist, {}, { '/__bare/': out });
  const browser = await launchChromium();
  try {
    const env = { origin: server.origin, hostScript };
    const oursContext = await browser.newContext();
    const ours = await measureOurs(await oursContext.newPage(), env);
    await oursContext.close();
    const bareContext = await browser.newContext();
    const bare = await measureBare(await bareContext.newPage(), `${server.origin}/__bare/bare.html`);
    await bareContext.close();
    const browserPanel = await measureBrowserPanel(browser, env, browserTests);
    progress('ours and bare: development browser');
    const line = (label, mine, peer, goal) => {
      const ratio = mine / peer;
      console.log(`${label.padEnd(44)} ${mine.toFixed(1).padStart(8)} ms  peer ${peer.toFixed(1).padStart(8)} ms  ratio ${ratio.toFixed(2)} (goal ≤ ${goal})${ratio <= goal ? '' : '  MISSED'}`);
    };
    console.log('bench/panels (Chromium, stand-in native side; medians of 3)');
    line('2 MiB TypeScript to painted lines', ours.editorOpen, bare.editorOpen, 1.3);
    line('key to paint in the editor, p95 of 200', ours.editorKeys, bare.editorKeys, 1.2);
    line('2,500-entry folder to painted rows', ours.folderOpen, bare.folderOpen, 1.5);
    line('longest frame scrolling it', ours.folderScroll, bare.folderScroll, 1.5);
    line('quick open key to paint, p95 of 200', ours.quickKeys, bare.quickKeys, 1.2);
    line('quick open last key to list, less 120 ms', ours.quickLast, ours.rawPainted, 1.3);
    console.log(`${'  fs_find asked by hand, to its answer'.padEnd(44)} ${ours.rawFind.toFixed(1).padStart(8)} ms  (the peer above is the same call and two frames)`);
    line('1 MiB Markdown to first paint', ours.markdown, bare.markdown, 1.25);
    line('5,000-line CSV to first paint', ours.csv, bare.csv, 1.25);
    const stall = `longest stall loading a ${(workbookBytes.length / 1048576).toFixed(1)} MiB workbook`;
    console.log(`${stall.padEnd(44)} ${ours.workbookStall.toFixed(1).padStart(8)} ms  peer ${bare.workbookStall.toFixed(1).padStart(8)} ms  ratio ${(ours.workbookStall / bare.workbookStall).toFixed(2)} (goal ≤ 100 ms)${ours.workbookStall <= 100 ? '' : '  MISSED'}`);
    const drawn = browserPanel.rate / browserPanel.bare;
    const at = `${browserPanel.size.width} × ${browserPanel.size.height}`;
    console.log(`${`browser pictures drawn per second at ${at}`.padEnd(44)} ${browserPanel.rate.toFixed(1).padStart(8)} /s  peer ${browserPanel.bare.toFixed(1).padStart(8)} /s  ratio ${drawn.toFixed(2)} (goal ≥ 0.9)${drawn >= 0.9 ? '' : '  MISSED'}`);
    console.log(
      `${'  frames its DevTools socket received'.padEnd(44)} ${browserPanel.received.toFixed(1).padStart(8)} /s  peer ${browserPanel.bare.toFixed(1).padStart(8)} /s  ratio ${(browserPanel.received / browserPanel.bare).toFixed(2)}; drawn of received ${(browserPanel.rate / browserPanel.received).toFixed(2)}`,
    );
    console.log(
      `${'longest stall while the browser streams'.padEnd(44)} ${browserPanel.stall.toFixed(1).padStart(8)} ms  on a blank page ${browserPanel.quietStall.toFixed(1)} ms, an idle page beside the bare client ${browserPanel.idleStall.toFixed(1)} ms (goal ≤ 50 ms)${browserPanel.stall <= 50 ? '' : '  MISSED'}`,
    );
  } finally {
    await browser.close();
    await server.close();
  }
} finally {
  await rm(out, { recursive: true, force: true });
}
