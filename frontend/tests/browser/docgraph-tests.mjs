// The document graph tab on the built page: the demo's scan cases (a graph of about 770
// documents, a partial read, an empty project, a failed scan and a scan that never answers), its
// search, keys, card, popover and entry points, and, against the stand-in native side, the view
// and colours kept for the project across a reload.
import assert from 'node:assert/strict';
import { bootPage } from './boot.mjs';
import { text } from './catalogue.mjs';
import { installFakeFiles } from './fake-files.mjs';
import { LINUX_PLATFORM, installNativeSide } from './native-side.mjs';

const VIEWPORT = { width: 1380, height: 880 };
const LABEL_BUDGET = 140;
const OPEN_BUDGET = 1500;
const fill = (template, params = {}) => Object.entries(params).reduce((result, [name, value]) => result.replaceAll(`{${name}}`, value), template);

const panel = (page) => page.locator('.terminais-docgraph');
const stage = (page) => page.locator('.terminais-docgraph__stage');
const cardTitle = (page) => page.locator('.terminais-docgraph__card-title');

async function openDemo(page, env, query, { theme = 'light' } = {}) {
  await page.emulateMedia({ colorScheme: theme });
  await page.setViewportSize(VIEWPORT);
  await bootPage(page, `${env.origin}/index.html?terminais=demo&${query}`);
  await page.waitForSelector('#view-terminais .terminais-work__docgraph');
}

async function openGraph(page, status) {
  await page.locator('.terminais-work__docgraph').click();
  await page.locator(`.terminais-docgraph[data-status="${status}"]`).waitFor();
}

// The shown graph as the engine holds it: its status, the folders and documents in the scene,
// the view, the selection and the colours; with the engine's counters.
const shownGraph = (page) =>
  page.evaluate(() => {
    const graph = window.__quendaDocgraph;
    const id = document.querySelector('.terminais-tab.is-docgraph.is-active')?.getAttribute('data-tab')?.slice('docgraph-'.length);
    return graph && id ? { ...graph.graph(id), snapshot: graph.snapshot() } : null;
  });

async function settled(page) {
  await page.waitForFunction(() => window.__quendaDocgraph && window.__quendaDocgraph.counts().loops === 0, null, { timeout: 60_000 });
}

export const docgraphTests = [
  ...['light', 'dark'].map((theme) => [
    `the_large_graph_settles_within_its_label_and_folder_budgets_and_is_searched_${theme}`,
    async (page, env) => {
      await openDemo(page, env, 'docgraph_case=real', { theme });
      await openGraph(page, 'ready');
      await settled(page);
      const counts = await page.locator('.terminais-docgraph__counts').textContent();
      const docs = Number(counts.match(/^([\d.]+)/)[1].replace('.', ''));
      assert.ok(docs > 700 && docs < 840, `about 770 documents, not "${counts}"`);
      await env.screenshot(page, `docgraph-real-${theme}`);
      const shown = await shownGraph(page);
      assert.ok(shown.snapshot.measured.labels.max <= LABEL_BUDGET, `at most ${LABEL_BUDGET} labels a frame, not ${shown.snapshot.measured.labels.max}`);
      const opened = shown.dirs + shown.docs;
      assert.ok(opened > 0 && opened <= OPEN_BUDGET, `at most ${OPEN_BUDGET} folders and documents opened, not ${opened}`);

      const search = page.getByRole('combobox', { name: text('terminal.docgraph.searchLabel') });
      await search.fill('readme');
      const results = page.locator('.terminais-docgraph__results .terminais-result');
      await results.first().waitFor();
      assert.equal(await results.first().locator('.terminais-result__name').textContent(), 'README.md', 'the root README ranks first');
      await page.keyboard.press('Enter');
      await cardTitle(page).waitFor();
      assert.equal(await cardTitle(page).textContent(), 'README.md');
      assert.equal(await page.locator('.terminais-docgraph__results').count(), 0, 'picking closes the list');
      await env.screenshot(page, `docgraph-real-card-${theme}`);
    },
  ]),
];

// The demo's scan cases without a graph, and the partial read with its popover.
const OVERLAY_CASES = [
  { name: 'partial', status: 'ready' },
  { name: 'empty', status: 'empty', title: 'terminal.docgraph.empty', buttons: ['terminal.docgraph.emptyAction'] },
  { name: 'error', status: 'error', title: 'terminal.docgraph.error', buttons: ['terminal.docgraph.retry', 'terminal.docgraph.changeDir'] },
  { name: 'indexing', status: 'indexing', title: 'terminal.docgraph.indexing', buttons: [] },
];

docgraphTests.push(
  ...['light', 'dark'].map((theme) => [
    `each_scan_case_shows_its_overlay_or_partial_read_${theme}`,
    async (page, env) => {
      for (const scan of OVERLAY_CASES) {
        await openDemo(page, env, `docgraph_case=${scan.name}`, { theme });
        await openGraph(page, scan.status);
        const overlay = page.locator('.terminais-docgraph__overlay');
        if (scan.title) {
          assert.equal(await overlay.locator('.terminais-docgraph__title').textContent(), text(scan.title), scan.name);
          assert.deepEqual(await overlay.locator('button').allTextContents(), scan.buttons.map((key) => text(key)), scan.name);
        }
        if (scan.name === 'error') assert.equal(await overlay.getAttribute('role'), 'alert');
        if (scan.name === 'indexing') {
          assert.equal(await overlay.locator('.terminais-docgraph__hint').textContent(), text('terminal.docgraph.indexingHint'));
          // The overlay counts the seconds of a scan that does not answer.
          await overlay.locator('.terminais-docgraph__hint', { hasText: fill(text('terminal.docgraph.indexingStill'), { elapsed: '' }).replace('.', '').trim() }).waitFor();
          assert.equal(await page.locator('.terminais-docgraph__tool[aria-label="' + text('terminal.docgraph.fit') + '"]').isDisabled(), true, 'no camera without a graph');
        }
        if (scan.name === 'partial') {
          assert.equal(await overlay.count(), 0);
          const chip = page.locator('.terminais-docgraph__anchor');
          assert.equal(await chip.textContent(), fill(text('terminal.docgraph.issuesMany'), { count: '3' }));
          await chip.click();
          const popover = page.getByRole('dialog', { name: text('terminal.docgraph.partialTitle') });
          await popover.waitFor();
          const reasons = await popover.locator('.terminais-docgraph__issue-reason').allTextContents();
          assert.deepEqual(reasons.sort(), [text('terminal.docgraph.reasonDenied'), text('terminal.docgraph.reasonDenied'), text('terminal.docgraph.reasonIo')].sort());
          assert.ok((await popover.textContent()).includes(text('terminal.docgraph.excludedTitle')), 'the entries left out by rule are listed');
          await env.screenshot(page, `docgraph-partial-${theme}`);
          await page.keyboard.press('Escape');
          await popover.waitFor({ state: 'detached' });
          await chip.click();
          await popover.waitFor();
          await page.mouse.click(700, 600);
          await popover.waitFor({ state: 'detached' });
        } else await env.screenshot(page, `docgraph-${scan.name}-${theme}`);
      }
    },
  ]),
  [
    'keys_walk_the_graph_and_escape_clears_the_query_before_the_selection',
    async (page, env) => {
      await openDemo(page, env, 'docgraph_case=small');
      await openGraph(page, 'ready');
      await stage(page).focus();
      await page.keyboard.press('ArrowDown');
      const active = () => stage(page).getAttribute('aria-activedescendant');
      await page.waitForFunction(() => document.querySelector('.terminais-docgraph__stage')?.getAttribute('aria-activedescendant'));
      const first = await active();
      assert.equal(await page.locator(`[id="${first}"]`).getAttribute('aria-selected'), 'true', 'the active item is the selected one');
      await cardTitle(page).waitFor();
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction((first) => document.querySelector('.terminais-docgraph__stage').getAttribute('aria-activedescendant') !== first, first);
      const items = await page.locator('.terminais-docgraph__tree [role="treeitem"]').count();
      assert.ok(items >= 2, 'the hidden tree names the nodes around the selection');

      await page.keyboard.press('Control+f');
      const search = page.getByRole('combobox', { name: text('terminal.docgraph.searchLabel') });
      assert.equal(await search.evaluate((input) => input === document.activeElement), true, 'Ctrl+F goes to the search box');
      await search.fill('inicio');
      await page.locator('.terminais-docgraph__results .terminais-result').first().waitFor();
      await stage(page).focus();
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelector('.terminais-docgraph__search input').value === '');
      assert.equal(await cardTitle(page).count(), 1, 'the first Escape clears the query and keeps the selection');
      await page.keyboard.press('Escape');
      await cardTitle(page).waitFor({ state: 'detached' });
    },
  ],
  [
    'reduced_motion_lands_the_camera_at_once',
    async (page, env) => {
      await openDemo(page, env, 'docgraph_case=small&motion=0');
      await openGraph(page, 'ready');
      await settled(page);
      // With motion on, the click would only start a flight; with it off, the view is there.
      const moved = await page.evaluate((label) => {
        const graph = window.__quendaDocgraph;
        const id = document.querySelector('.terminais-tab.is-docgraph.is-active').getAttribute('data-tab').slice('docgraph-'.length);
        const before = graph.graph(id).view?.s;
        document.querySelector(`.terminais-docgraph__tool[aria-label="${label}"]`).click();
        return { before, after: graph.graph(id).view?.s };
      }, text('terminal.docgraph.zoomIn'));
      assert.ok(moved.after > moved.before * 1.3, `zoom lands at once: ${JSON.stringify(moved)}`);
    },
  ],
  [
    'every_entry_point_opens_the_graph_tab',
    async (page, env) => {
      await openDemo(page, env, 'docgraph_case=small');
      const graphTab = page.locator('.terminais-tab.is-docgraph');
      const closeGraph = async () => {
        await graphTab.locator('.terminais-tab__close').click();
        await graphTab.waitFor({ state: 'detached' });
      };
      await page.locator('.terminais-work').click({ position: { x: 300, y: 400 } });
      await page.keyboard.press('Control+Shift+D');
      await page.locator('.terminais-tab.is-docgraph.is-active').waitFor();
      await closeGraph();

      await page.locator('.terminais-card.is-selected .terminais-card__menu, .terminais-card.is-selected [aria-haspopup="menu"]').first().click();
      await page.locator('.terminais-menu [role="menuitem"]', { hasText: text('terminal.docgraph.name') }).click();
      await page.locator('.terminais-tab.is-docgraph.is-active').waitFor();
      await closeGraph();

      await page.keyboard.press('Control+Shift+K');
      await page.locator('.mac-palette__field').fill(text('terminal.palette.openDocGraph').split(' {')[0]);
      await page.keyboard.press('Enter');
      await page.locator('.terminais-tab.is-docgraph.is-active').waitFor();
      await closeGraph();

      await page.locator('#terminais-explorer .terminais-row[data-path$="/README.md"]').first().click({ button: 'right' });
      await page.locator('.terminais-menu [role="menuitem"]', { hasText: text('terminal.docgraph.showInGraph') }).click();
      await page.locator('.terminais-docgraph[data-status="ready"]').waitFor();
      await cardTitle(page).waitFor();
      assert.equal(await cardTitle(page).textContent(), 'README.md', 'the explorer item asks the graph to show its file');
    },
  ],
);

// Against the stand-in native side, whose scan lists the Markdown files of its file system.
const ROOT = '/home/tester/grafo';
const SESSION = 's_graph';
const LIVE = { id: 9, tag: SESSION, pid: 90, cwd: ROOT };
const nativeAnswers = {
  app_platform: { value: LINUX_PLATFORM },
  pty_list: { value: [LIVE] },
  pty_attach: { value: LIVE },
  pty_view_claim: { value: { id: 9, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 } },
};
const storedSessions = {
  version: 2,
  selectedId: SESSION,
  recent: [ROOT],
  sessions: [{ id: SESSION, cwd: ROOT, name: 'grafo', customName: false, pinned: false, createdAt: 1, explorer: { root: ROOT, expanded: [ROOT], followCwd: false } }],
};

function seedWith(paths) {
  const seed = { [ROOT]: { kind: 'dir' } };
  for (const path of paths) {
    const parts = path.split('/');
    for (let depth = 1; depth < parts.length; depth++) seed[`${ROOT}/${parts.slice(0, depth).join('/')}`] = { kind: 'dir' };
    seed[`${ROOT}/${path}`] = { kind: 'file', content: `# ${path}\n` };
  }
  return seed;
}

// The scan as the native side answers it, over the files the stand-in holds.
function answerScansFromFiles() {
  const files = window.__nativeHandler;
  window.__nativeHandler = (cmd, args) => {
    if (cmd !== 'docgraph_scan') return files(cmd, args);
    const relatives = window.__fakeFs
      .paths()
      .filter((path) => path.startsWith(`${args.root}/`) && path.toLowerCase().endsWith('.md'))
      .map((path) => path.slice(args.root.length + 1))
      .sort();
    const folders = new Set(relatives.flatMap((relative) => relative.split('/').slice(0, -1).map((_, depth, parts) => parts.slice(0, depth + 1).join('/'))));
    return {
      value: {
        root: args.root,
        canonicalRoot: args.root,
        key: args.key,
        token: args.token,
        docs: relatives.map((relative) => ({ relative, size: 10, modifiedMs: 1_700_000_000_000, symlink: false, target: null })),
        dirs: relatives.length ? folders.size + 1 : 0,
        visited: relatives.length,
        elapsedMs: 3,
        partial: false,
        stopped: null,
        issues: [],
        issuesTotal: 0,
        excluded: { symlinkDirs: 0, outsideRoot: 0, brokenLinks: 0, invalidNames: 0, vanished: 0, cacheDirs: 0 },
        fingerprint: relatives.join('|'),
      },
    };
  };
}

async function openNativeGraph(page, env, paths) {
  await installNativeSide(page, env, nativeAnswers);
  await installFakeFiles(page, seedWith(paths));
  await page.addInitScript(answerScansFromFiles);
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate((store) => localStorage.setItem('quenda_terminals', JSON.stringify(store)), storedSessions);
  await page.setViewportSize(VIEWPORT);
  await bootPage(page, `${env.origin}/index.html?onboarding=skip`);
  await page.locator('.terminais-work__docgraph').click();
}

const GROUPED = ['README.md', ...['guia', 'notas', 'planos'].flatMap((folder, at) => Array.from({ length: 6 + 3 * at }, (_, index) => `${folder}/p${index}.md`))];
const legendTones = (page) => page.locator('.terminais-docgraph__group[data-tone]').evaluateAll((rows) => rows.map((row) => `${row.title}=${row.dataset.tone}`));

docgraphTests.push(
  [
    'the_view_and_colours_of_a_project_survive_a_reload',
    async (page, env) => {
      await openNativeGraph(page, env, GROUPED);
      await panel(page).and(page.locator('[data-status="ready"]')).waitFor();
      const zoomIn = page.locator(`.terminais-docgraph__tool[aria-label="${text('terminal.docgraph.zoomIn')}"]`);
      await zoomIn.click();
      await zoomIn.click();
      const zoom = page.locator('.terminais-docgraph__zoom');
      // Stored once the flights have landed: the stored scale is the one the toolbar shows.
      await page.waitForFunction(() => {
        const stored = JSON.parse(localStorage.getItem('quenda_terminals_docgraph') ?? 'null');
        const view = Object.values(stored?.roots ?? {})[0]?.view;
        const session = JSON.parse(localStorage.getItem('quenda_terminals') ?? '{}').sessions?.[0];
        const shown = document.querySelector('.terminais-docgraph__zoom')?.textContent;
        return view && session?.docgraph?.open === true && shown === `${Math.round(view.s * 100)}%` && shown !== '100%';
      });
      const before = { zoom: await zoom.textContent(), tones: await legendTones(page) };
      assert.ok(before.tones.length >= 3, `the folders are coloured: ${before.tones}`);
      await page.reload();
      await page.waitForSelector('.mac-window.is-booted');
      await panel(page).and(page.locator('[data-status="ready"]')).waitFor();
      await page.waitForFunction((shown) => document.querySelector('.terminais-docgraph__zoom')?.textContent === shown, before.zoom).catch(() => {});
      assert.deepEqual({ zoom: await zoom.textContent(), tones: await legendTones(page) }, before, 'the tab reopens on the same view and colours');
    },
  ],
  [
    'an_empty_project_gets_its_readme_from_the_overlay',
    async (page, env) => {
      await openNativeGraph(page, env, []);
      await panel(page).and(page.locator('[data-status="empty"]')).waitFor();
      await page.locator('.terminais-docgraph__overlay button', { hasText: text('terminal.docgraph.emptyAction') }).click();
      await page.locator('.terminais-tab.is-active', { hasText: 'README.md' }).waitFor();
      assert.equal(await page.evaluate((path) => window.__fakeFs.has(path), `${ROOT}/README.md`), true, 'the file is made in the project folder');
      await page.locator('.terminais-tab.is-docgraph').click();
      await panel(page).and(page.locator('[data-status="ready"]')).waitFor();
      assert.ok((await page.locator('.terminais-docgraph__counts').textContent()).startsWith(fill(text('terminal.docgraph.docsOne'), { count: '1' })));
    },
  ],
);
