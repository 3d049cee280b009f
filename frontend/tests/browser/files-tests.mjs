// Files in the Terminals view on the built page, against the stand-in native side with a file
// system of its own: the explorer's tree, watches and file operations, quick open, the editor's
// saves and conflicts, restored tabs, and the previews and their sanitiser.
import assert from 'node:assert/strict';
import JSZip from 'jszip';
import { text } from './catalogue.mjs';
import { installFakeFiles } from './fake-files.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls } from './native-side.mjs';

const BOOT_BOUND_MS = 30_000;
const DROP_CLICK_GUARD_MS = 150;
const ROOT = '/home/tester/proj';
const SESSION = 's_files';
const fill = (template, params = {}) => Object.entries(params).reduce((result, [name, value]) => result.replaceAll(`{${name}}`, value), template);

const SEED = {
  [ROOT]: { kind: 'dir' },
  [`${ROOT}/src`]: { kind: 'dir' },
  [`${ROOT}/src/main.ts`]: { kind: 'file', content: 'export const answer: number = 42;\n' },
  [`${ROOT}/big`]: { kind: 'dir', count: 20_000 },
  [`${ROOT}/docs`]: { kind: 'dir' },
  [`${ROOT}/docs/sub`]: { kind: 'dir' },
  [`${ROOT}/docs/README.md`]: { kind: 'file', content: 'old' },
  [`${ROOT}/README.md`]: {
    kind: 'file',
    content: '# Quenda\n\nTexto com [um link](javascript:alert(1)) e <img src=x onerror="window.__xss=1"> e <script>window.__xss=2</script>.\n\n- item\n',
  },
  [`${ROOT}/report.md`]: { kind: 'file', content: 'relatório' },
  [`${ROOT}/crlf.txt`]: { kind: 'file', content: 'linha um\r\nlinha dois\r\n' },
  [`${ROOT}/notes.txt`]: { kind: 'file', content: 'notas' },
  [`${ROOT}/table.csv`]: { kind: 'file', content: ['nome,valor', ...Array.from({ length: 4999 }, (_, index) => `linha ${index},${index}`)].join('\n') },
  [`${ROOT}/cols.tsv`]: { kind: 'file', content: 'a,b\tc\nd,e\tf\n' },
  [`${ROOT}/long.csv`]: { kind: 'file', content: `curto,${'x'.repeat(45)},${'y'.repeat(21)}\n` },
};

const LIVE = { id: 7, tag: SESSION, pid: 100, cwd: ROOT };
const answers = {
  app_platform: { value: LINUX_PLATFORM },
  pty_list: { value: [LIVE] },
  pty_attach: { value: LIVE },
  pty_view_claim: { value: { id: 7, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 } },
  pty_metrics: { value: [{ id: 7, tag: SESSION, pid: 100, available: true, cpuPercent: 0, memoryBytes: 1 << 20, processes: 1, foreground: null, shellCwd: ROOT }] },
};

const storedSession = (editor = { tabs: [], activeId: null, ratio: null }) => ({
  version: 2,
  selectedId: SESSION,
  recent: [ROOT],
  sessions: [{ id: SESSION, cwd: ROOT, name: 'proj', customName: false, pinned: false, createdAt: 1, editor, explorer: { root: ROOT, expanded: [ROOT], followCwd: false } }],
});

async function openFilesView(page, env, { seed = SEED, editor, theme = 'light' } = {}) {
  await page.emulateMedia({ colorScheme: theme });
  await installNativeSide(page, env, answers);
  await installFakeFiles(page, seed);
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate((store) => localStorage.setItem('quenda_terminals', JSON.stringify(store)), storedSession(editor));
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(`${env.origin}/index.html?onboarding=skip`);
  await page.waitForSelector('.mac-window.is-booted', { timeout: BOOT_BOUND_MS });
  await page.waitForSelector('.mac-splash', { state: 'detached', timeout: BOOT_BOUND_MS });
  await page.waitForSelector('#terminais-explorer .terminais-row[data-path]');
}

const row = (page, path) => page.locator(`#terminais-explorer .terminais-row[data-path="${path}"]`);
const toast = (page) => page.locator('.mac-toast');
const activeTab = (page) => page.locator('.terminais-tab.is-active .terminais-tab__name');
const fakeFile = (page, path) => page.evaluate((path) => window.__fakeFs.read(path), path);

async function expectToast(page, message) {
  await page.locator('.mac-toast', { hasText: message }).first().waitFor();
  await page.evaluate(() => document.querySelectorAll('.mac-toast button').forEach((button) => button.click()));
  await page.locator('.mac-toast', { hasText: message }).waitFor({ state: 'detached' });
}

async function menuAction(page, path, key) {
  await row(page, path).click({ button: 'right' });
  await page.locator('.terminais-menu [role="menuitem"]', { hasText: text(key) }).click();
}

// A path drag from one row onto another, the way a person does it: press, move past the threshold,
// move over the target, let go.
async function dragRow(page, from, to, { alt = false } = {}) {
  const start = await row(page, from).boundingBox();
  const end = await row(page, to).boundingBox();
  await page.mouse.move(start.x + 20, start.y + start.height / 2);
  await page.mouse.down();
  if (alt) await page.keyboard.down('Alt');
  await page.mouse.move(start.x + 30, start.y + start.height / 2 + 8, { steps: 3 });
  await page.mouse.move(end.x + 24, end.y + end.height / 2, { steps: 6 });
  await page.mouse.up();
  if (alt) await page.keyboard.up('Alt');
  // A click within the page's guard after a drop (CLICK_GUARD_MS, 120 ms) is taken for the drop's
  // own and ignored; a person's next click comes later, and so does the next step's.
  await page.waitForTimeout(DROP_CLICK_GUARD_MS);
}

async function holdTime(page) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 100 * (attempt + 1));
      return;
    } catch (error) {
      if (attempt === 9 || !String(error).includes('to the past')) throw error;
    }
  }
}

async function pass(page, ms, step = 50) {
  for (let done = 0; done < ms; done += step) await page.clock.runFor(Math.min(step, ms - done));
}

async function docxWith(bodyXml, relationships = '') {
  const zip = new JSZip();
  zip.file(
    '[Content_Types].xml',
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  zip.file(
    '_rels/.rels',
    '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  zip.file(
    'word/_rels/document.xml.rels',
    `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${relationships}</Relationships>`,
  );
  zip.file(
    'word/document.xml',
    `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>${bodyXml}</w:body></w:document>`,
  );
  return (await zip.generateAsync({ type: 'nodebuffer' })).toString('base64');
}

// The policy's refusals, which a style without the nonce would show up as.
const watchRefusals = (page) =>
  page.addInitScript(() => {
    window.__refused = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__refused.push(`${event.violatedDirective} ${event.blockedURI}`));
  });

export const filesTests = [
  ...['light', 'dark'].map((theme) => [
    `explorer_lists_past_its_cap_or_watches_collapsed_folders_${theme}`,
    async (page, env) => {
      await watchRefusals(page);
      await openFilesView(page, env, { theme });
      await page.evaluate(() => window.__fakeFs.git.changes.set('src/main.ts', 'modified'));
      // The git marks of the mount's status are there; a refresh reads the new change.
      await page.getByRole('button', { name: text('terminal.explorer.refresh') }).click();
      await page.waitForSelector(`#terminais-explorer .terminais-row.is-git-dir[data-path="${ROOT}/src"]`);
      assert.match(await page.locator('.terminais-work__git').textContent(), /main\s*1/);
      assert.equal(await page.locator('.terminais-edge--right').count(), 0);

      await row(page, `${ROOT}/src`).click();
      await row(page, `${ROOT}/src/main.ts`).waitFor();
      assert.equal(await row(page, `${ROOT}/src/main.ts`).locator('.terminais-row__git').textContent(), 'M');
      await row(page, `${ROOT}/big`).click();
      const shown = fill(text('terminal.explorer.showingEntries'), { shown: '2.500', total: '20.000' });
      await page.locator('.terminais-row--more', { hasText: shown }).waitFor();
      assert.equal(await page.locator(`#terminais-explorer .terminais-row[data-path^="${ROOT}/big/"]`).count(), 2500);

      // Watched: exactly the expanded folders, and a collapsed one is given back.
      const watched = async () => (await nativeCalls(page, 'fs_watch')).map((call) => call.args.path);
      assert.deepEqual((await watched()).filter((path) => path.startsWith(ROOT)).sort(), [ROOT, `${ROOT}/big`, `${ROOT}/src`]);
      assert.equal((await watched()).includes(`${ROOT}/docs`), false);
      await row(page, `${ROOT}/big`).click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'fs_unwatch'));

      // The editor under the page's policy, with its language.
      await row(page, `${ROOT}/src/main.ts`).click();
      await page.waitForSelector('.terminais-code .cm-editor .cm-line');
      await page.waitForFunction(() => document.querySelector('.terminais-code .cm-content span[class]') !== null);
      const styled = await page.evaluate(() => getComputedStyle(document.querySelector('.cm-editor')).display === 'flex');
      assert.equal(styled, true, 'the editor has no styles: the policy refused them');
      assert.deepEqual(await page.evaluate(() => window.__refused.filter((refusal) => refusal.startsWith('style'))), []);
      await row(page, `${ROOT}/README.md`).click();
      await page.locator('.terminais-modebar button', { hasText: text('terminal.editor.preview') }).click();
      await page.waitForSelector('.terminais-md h1');
      await page.waitForTimeout(300);
      await env.screenshot(page, `files-${theme}`);
    },
  ]),
  [
    'folder_listed_again_loses_the_order_or_the_state_of_its_rows',
    async (page, env) => {
      const folder = `${ROOT}/many`;
      const name = (index) => `n${String(index).padStart(3, '0')}.txt`;
      const seed = { ...SEED, [folder]: { kind: 'dir' } };
      for (let index = 0; index < 120; index++) seed[`${folder}/${name(index)}`] = { kind: 'file', content: '' };
      await openFilesView(page, env, { seed });
      await row(page, folder).click();
      await row(page, `${folder}/${name(119)}`).waitFor({ state: 'attached' });
      await row(page, `${folder}/${name(60)}`).click();
      const kept = `${folder}/${name(100)}`;
      await page.evaluate((path) => (document.querySelector(`[data-path="${path}"]`).__kept = true), kept);

      // Two entries come first, one goes from the middle: the rows after them move between blocks.
      await page.evaluate((folder) => {
        window.__fakeFs.write(`${folder}/a-first.txt`, '');
        window.__fakeFs.write(`${folder}/a-second.txt`, '');
        window.__fakeFs.remove(`${folder}/n030.txt`);
      }, folder);
      await page.evaluate((folder) => window.__quendaHostReceive([['e', 'fs://change', { id: 1, path: folder, kind: 'changed', dir: true }, 1]]), folder);
      await row(page, `${folder}/a-first.txt`).waitFor({ state: 'attached' });
      const drawn = await page.evaluate(
        ({ folder, kept }) => ({
          names: [...document.querySelectorAll(`#terminais-explorer .terminais-row[data-path^="${folder}/"]`)].map((row) => row.textContent),
          blocks: [...document.querySelectorAll('#terminais-explorer .terminais-tree__rows')].map((block) => block.children.length),
          focused: [...document.querySelectorAll('#terminais-explorer .terminais-row.is-focused')].map((row) => [row.dataset.path, row.getAttribute('aria-selected')]),
          kept: document.querySelector(`[data-path="${kept}"]`).__kept === true,
        }),
        { folder, kept },
      );
      const names = ['a-first.txt', 'a-second.txt', ...Array.from({ length: 120 }, (_, index) => name(index)).filter((entry) => entry !== 'n030.txt')];
      assert.deepEqual(drawn.names, names);
      assert.ok(drawn.blocks.every((count) => count <= 50), `a block holds more than 50 rows: ${drawn.blocks}`);
      assert.deepEqual(drawn.focused, [[`${folder}/${name(60)}`, 'true']]);
      assert.equal(drawn.kept, true, 'a row that did not change was drawn anew');
    },
  ],
  [
    'change_burst_lists_and_asks_git_more_than_once',
    async (page, env) => {
      await page.clock.install();
      await openFilesView(page, env);
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'git_status'));
      await holdTime(page);
      await pass(page, 6000, 200);
      const count = async (cmd) => (await nativeCalls(page, cmd)).length;
      const [lists, statuses] = [await count('fs_list_dir'), await count('git_status')];
      const watch = (await nativeCalls(page, 'fs_watch')).length;
      assert.ok(watch >= 1);
      await page.evaluate((root) => {
        for (let index = 0; index < 1000; index++) window.__quendaHostReceive([['e', 'fs://change', { id: 1, path: root, kind: 'changed', dir: true }, 1]]);
      }, ROOT);
      await pass(page, 8000, 100);
      assert.equal((await count('fs_list_dir')) - lists, 1);
      assert.equal((await count('git_status')) - statuses, 1);
    },
  ],
  [
    'duplicates_clash_and_folders_go_into_themselves',
    async (page, env) => {
      await openFilesView(page, env);
      await menuAction(page, `${ROOT}/report.md`, 'terminal.explorer.duplicate');
      await row(page, `${ROOT}/report copy.md`).waitFor();
      await expectToast(page, fill(text('terminal.explorer.duplicatedAs'), { name: 'report copy.md' }));
      await menuAction(page, `${ROOT}/report.md`, 'terminal.explorer.duplicate');
      await row(page, `${ROOT}/report copy 2.md`).waitFor();
      await expectToast(page, fill(text('terminal.explorer.duplicatedAs'), { name: 'report copy 2.md' }));

      await row(page, `${ROOT}/docs`).click();
      await row(page, `${ROOT}/docs/sub`).waitFor();
      await dragRow(page, `${ROOT}/docs`, `${ROOT}/docs/sub`);
      await expectToast(page, text('terminal.explorer.folderCannotContainItself'));
      assert.equal(await page.evaluate((path) => window.__fakeFs.has(path), `${ROOT}/docs`), true);

      // README.md dropped with Alt on a file of docs/ copies it there, where the name is taken.
      await dragRow(page, `${ROOT}/README.md`, `${ROOT}/docs/README.md`, { alt: true });
      await expectToast(page, fill(text('terminal.explorer.copiedAs'), { name: 'README copy.md' }));
      assert.equal(await fakeFile(page, `${ROOT}/docs/README copy.md`), await fakeFile(page, `${ROOT}/README.md`));

      // An in-place rename takes the open tab with it.
      await row(page, `${ROOT}/notes.txt`).click();
      await page.waitForSelector('.terminais-code .cm-line');
      await menuAction(page, `${ROOT}/notes.txt`, 'terminal.explorer.rename');
      const field = page.locator('.terminais-row__field');
      await field.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-row__field') && document.activeElement.selectionEnd === 5);
      await field.fill('a/b');
      await field.press('Enter');
      await expectToast(page, text('terminal.explorer.invalidName'));
      await menuAction(page, `${ROOT}/notes.txt`, 'terminal.explorer.rename');
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-row__field'));
      await page.locator('.terminais-row__field').fill('ideias.txt');
      await page.locator('.terminais-row__field').press('Enter');
      await row(page, `${ROOT}/ideias.txt`).waitFor();
      assert.equal(await activeTab(page).textContent(), 'ideias.txt');
      assert.equal(await page.locator('.terminais-conflict').count(), 0);

      // Trashing a folder closes the tabs of its files.
      await row(page, `${ROOT}/docs/README.md`).click();
      await page.locator('.terminais-tab', { hasText: 'README.md' }).waitFor();
      await menuAction(page, `${ROOT}/docs`, 'terminal.explorer.moveTrash');
      await page.getByRole('dialog').getByRole('button', { name: text('terminal.dialog.moveTrash') }).click();
      await expectToast(page, fill(text('terminal.session.trashed'), { name: 'docs' }));
      assert.equal(await page.locator('.terminais-tab', { hasText: 'README.md' }).count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__fakeFs.trash), [`${ROOT}/docs`]);
    },
  ],
  [
    'quick_open_shows_an_older_answer',
    async (page, env) => {
      await openFilesView(page, env);
      // The answer for "r" comes long after the one for "re".
      await page.evaluate(() => Object.assign(window.__fakeFs.delays, { r: 1500 }));
      await page.locator('#view-terminais .xterm').click();
      await page.keyboard.press('Control+Shift+P');
      const field = page.locator('.terminais-quick__input');
      await field.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-quick__input'));
      await page.locator('.terminais-quick__item').first().waitFor();
      await field.press('r');
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'fs_find' && call.args.query === 'r'));
      await field.press('e');
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'fs_find' && call.args.query === 're'));
      assert.equal((await nativeCalls(page, 'fs_find')).at(-1).args.limit, 40);
      await page.waitForTimeout(2000);
      const names = await page.locator('.terminais-quick__name').allTextContents();
      assert.ok(names.length > 0 && names.every((name) => name.toLowerCase().includes('re')), `the list holds an older answer: ${names}`);
      await page.keyboard.press('Escape');
      await page.locator('.terminais-quick').waitFor({ state: 'detached' });
      await page.keyboard.press('Control+Shift+P');
      // Enter at once after typing, with the list of the empty query still shown (crlf.txt below
      // a folder in it), opens what the typed query finds.
      await page.locator('.terminais-quick__item', { hasText: 'crlf.txt' }).waitFor();
      await field.fill('crlf');
      await page.keyboard.press('Enter');
      await page.locator('.terminais-tab.is-active', { hasText: 'crlf.txt' }).waitFor();
    },
  ],
  [
    'save_loses_line_ends_or_conflicts_go_unseen',
    async (page, env) => {
      await openFilesView(page, env);
      const path = `${ROOT}/crlf.txt`;
      await row(page, path).click();
      await page.waitForSelector('.terminais-code .cm-line');
      await page.locator('.terminais-code .cm-content').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('três');
      await page.locator('.terminais-tab.is-dirty').waitFor();
      await page.keyboard.press('Control+S');
      await page.locator('.terminais-tab.is-dirty').waitFor({ state: 'detached' });
      assert.equal(await fakeFile(page, path), 'linha um\r\nlinha dois\r\ntrês');

      // Changed outside while clean: the new text shows.
      await page.evaluate((path) => window.__fakeFs.write(path, 'de fora\r\n'), path);
      await emitNativeEvent(page, 'fs://change', { id: 9, path, kind: 'changed', dir: false });
      await page.waitForFunction(() => document.querySelector('.terminais-code .cm-content')?.innerText.startsWith('de fora'));

      // Changed outside while dirty: the banner; keeping mine and saving brings it back.
      await page.locator('.terminais-code .cm-content').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('meu');
      await page.evaluate((path) => window.__fakeFs.write(path, 'de fora de novo\r\n'), path);
      await emitNativeEvent(page, 'fs://change', { id: 9, path, kind: 'changed', dir: false });
      const banner = page.locator('.terminais-conflict--disk-changed');
      await banner.waitFor();
      assert.equal(await banner.locator('.terminais-banner__text').textContent(), text('terminal.editor.changedOnDisk'));
      await banner.getByRole('button', { name: text('terminal.editor.keepMine') }).click();
      await banner.waitFor({ state: 'detached' });
      await page.locator('.terminais-code .cm-content').click();
      await page.keyboard.press('Control+S');
      await banner.waitFor();
      assert.equal(await fakeFile(page, path), 'de fora de novo\r\n');
      await banner.getByRole('button', { name: text('terminal.editor.overwrite') }).click();
      await banner.waitFor({ state: 'detached' });
      assert.equal(await fakeFile(page, path), 'de fora\r\nmeu');
      await env.screenshot(page, 'files-editor-saved');
    },
  ],
  [
    'restored_tabs_come_back_in_another_order',
    async (page, env) => {
      // The stored id belonged to another file on the last load; the stored path says which.
      await openFilesView(page, env, {
        editor: { tabs: [`${ROOT}/notes.txt`, `${ROOT}/gone.txt`, `${ROOT}/report.md`, `${ROOT}/crlf.txt`], activeId: 'tab1', activePath: `${ROOT}/report.md`, ratio: null },
      });
      const names = () => page.locator('.terminais-tab .terminais-tab__name').allTextContents();
      await page.waitForFunction(() => document.querySelectorAll('.terminais-tab').length === 3).catch(async (error) => {
        throw new Error(`${error.message}; the tabs shown: ${JSON.stringify(await names())}`);
      });
      assert.deepEqual(await names(), ['notes.txt', 'report.md', 'crlf.txt']);
      assert.equal(await activeTab(page).textContent(), 'report.md');
    },
  ],
  [
    'previews_run_what_documents_carry',
    async (page, env) => {
      const docx = await docxWith(
        '<w:p><w:r><w:t>Relatório &lt;script&gt;window.__xss=3&lt;/script&gt;</w:t></w:r></w:p>' +
          '<w:p><w:hyperlink r:id="rIdLink"><w:r><w:t>clique</w:t></w:r></w:hyperlink></w:p>' +
          '<w:p><w:hyperlink r:id="rIdWeb"><w:r><w:t>site</w:t></w:r></w:hyperlink></w:p>',
        '<Relationship Id="rIdLink" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="javascript:window.__xss=4" TargetMode="External"/>' +
          '<Relationship Id="rIdWeb" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.com/" TargetMode="External"/>',
      );
      await openFilesView(page, env, { seed: { ...SEED, [`${ROOT}/carta.docx`]: { kind: 'file', base64: docx } } });
      await row(page, `${ROOT}/carta.docx`).click();
      await page.waitForSelector('.terminais-doc p');
      const doc = await page.locator('.terminais-doc').evaluate((element) => ({
        text: element.textContent,
        scripts: element.querySelectorAll('script').length,
        handlers: [...element.querySelectorAll('*')].filter((node) => [...node.attributes].some((attribute) => attribute.name.startsWith('on'))).length,
        hrefs: [...element.querySelectorAll('a')].map((link) => link.getAttribute('href')),
      }));
      assert.match(doc.text, /Relatório <script>/);
      assert.equal(doc.scripts, 0);
      assert.equal(doc.handlers, 0);
      assert.deepEqual(doc.hrefs, [null, 'https://example.com/']);
      assert.ok((await page.locator('.terminais-viewerbar').textContent()).includes(text('terminal.editor.viewPdf')));

      // Markdown: raw HTML is text, a script link no link.
      await row(page, `${ROOT}/README.md`).click();
      await page.locator('.terminais-work__preview').click();
      await page.waitForSelector('.terminais-md h1');
      const md = await page.locator('.terminais-md').evaluate((element) => ({
        raw: [...element.querySelectorAll('.terminais-md__raw')].map((span) => span.textContent),
        imgs: element.querySelectorAll('img').length,
        hrefs: [...element.querySelectorAll('a')].map((link) => link.getAttribute('href')),
      }));
      assert.ok(md.raw.some((raw) => raw.includes('<script>')));
      assert.equal(md.imgs, 0);
      assert.deepEqual(md.hrefs, [null]);

      // A 5,000-line table: 250 rows and the note that the viewer read only 2,000.
      await row(page, `${ROOT}/table.csv`).click();
      await page.locator('.terminais-modebar button', { hasText: text('terminal.editor.table') }).click();
      await page.waitForSelector('.terminais-sheet__table tbody tr');
      assert.equal(await page.locator('.terminais-sheet__table tbody tr').count(), 250);
      const note = await page.locator('.terminais-sheet__note').textContent();
      assert.ok(note.includes(fill(text('terminal.editor.showMoreRows'), { count: '250' })), note);
      assert.ok(note.includes(fill(text('terminal.editor.showingRowsMore'), { shown: '250', total: '2.000' })), note);
      const second = await page.locator('.terminais-sheet__table tbody tr').nth(1).evaluate((line) => [...line.children].map((cell) => [cell.textContent, cell.className]));
      assert.deepEqual(second, [['2', 'terminais-sheet__row'], ['linha 0', ''], ['0', 'is-number']]);
      // The next page follows the first, numbered on from it.
      await page.locator('.terminais-sheet__note button', { hasText: fill(text('terminal.editor.showMoreRows'), { count: '250' }) }).click();
      await page.waitForFunction(() => document.querySelectorAll('.terminais-sheet__table tbody tr').length === 500);
      const numbers = await page.locator('.terminais-sheet__table tbody th').evaluateAll((cells) => cells.map((cell) => cell.textContent));
      assert.deepEqual([numbers[0], numbers[250], numbers[499]], ['1', '251', '500']);
      assert.equal(await page.locator('.terminais-sheet__table tbody tr').nth(250).locator('td').first().textContent(), 'linha 249');
      assert.ok((await page.locator('.terminais-sheet__note').textContent()).includes(fill(text('terminal.editor.showingRowsMore'), { shown: '500', total: '2.000' })));
      // Long cells are cut with their text as a title; a short one is neither.
      await row(page, `${ROOT}/long.csv`).click();
      await page.locator('.terminais-modebar button', { hasText: text('terminal.editor.table') }).click();
      await page.waitForFunction(() => document.querySelectorAll('.terminais-sheet__table tbody tr').length === 1);
      const long = await page.locator('.terminais-sheet__table tbody td').evaluateAll((cells) => cells.map((cell) => [cell.className, cell.getAttribute('title')]));
      assert.deepEqual(long, [['', null], ['is-long', 'x'.repeat(45)], ['is-long', null]]);
      await row(page, `${ROOT}/cols.tsv`).click();
      await page.locator('.terminais-modebar button', { hasText: text('terminal.editor.table') }).click();
      await page.waitForFunction(() => document.querySelectorAll('.terminais-sheet__table tbody tr').length === 2);
      assert.deepEqual(await page.locator('.terminais-sheet__table tbody tr').first().locator('td').allTextContents(), ['a,b', 'c']);
      assert.equal(await page.evaluate(() => window.__xss ?? null), null);
      await env.screenshot(page, 'files-sheet');
    },
  ],
  [
    'sanitiser_lets_through_what_can_load_or_run',
    async (page, env) => {
      await page.goto(env.fixture('files'));
      await page.waitForFunction(() => typeof window.__sanitize === 'function');
      const cases = [
        ['<base href="https://evil.example/"><p>x</p>', 'base'],
        ['<img src="https://a.example/x.png" srcset="https://evil.example/a.png 2x">', '[srcset]'],
        ['<button formaction="https://evil.example/">b</button>', 'button'],
        ['<svg><a xlink:href="javascript:alert(1)">x</a></svg>', 'svg, [xlink\\:href]'],
        ['<p style="background:url(https://evil.example/t.png)">x</p>', '[style]'],
        ['<a href="javascript:alert(1)">x</a>', 'a[href]'],
        ['<a href=" JAVASCRIPT:alert(1)">x</a>', 'a[href]'],
        ['<img src="data:text/html,<script>1</script>">', 'img[src]'],
        ['<form action="https://evil.example/"><input name="q"></form>', 'form, input'],
        ['<iframe src="https://evil.example/"></iframe><object data="x"></object><embed src="x">', 'iframe, object, embed'],
        ['<style>body{display:none}</style><link rel="stylesheet" href="x.css"><meta http-equiv="refresh" content="0">', 'style, link, meta'],
        ['<div onclick="alert(1)" onmouseover="alert(2)">x</div>', '[onclick], [onmouseover]'],
      ];
      const found = await page.evaluate(
        (cases) =>
          cases.map(([html, selector]) => {
            const holder = document.createElement('div');
            holder.innerHTML = window.__sanitize(html);
            return holder.querySelectorAll(selector).length;
          }),
        cases,
      );
      assert.deepEqual(found, cases.map(() => 0));
      const kept = await page.evaluate(() =>
        window.__sanitize('<p><a href="https://ok.example/">a</a><a href="#top">b</a><img src="data:image/png;base64,iVBORw0KGgo=" alt="i"></p>'),
      );
      assert.match(kept, /href="https:\/\/ok.example\/"/);
      assert.match(kept, /href="#top"/);
      assert.match(kept, /src="data:image\/png/);
    },
  ],
];
