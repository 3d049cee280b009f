// The Terminals view as a person meets it: the real built page, in demo mode and against the
// stand-in native side of the desktop window.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, answerFromNowOn, installNativeSide } from './native-side.mjs';
import { bootPage } from './boot.mjs';

const LAYOUT_KEY = 'quenda_terminals_layout';
// Long enough for the store's 120 ms save delay.
const SAVED_MS = 400;
const DEMO_ORDER = ['site-exemplo', 'quenda-studio', 'relatórios', 'api-exemplo', 'rascunho', 'automações'];

const demoUrl = (env) => `${env.origin}/index.html?terminais=demo`;
// The desktop window without its first-run assistant over the view.
const windowUrl = (env) => `${env.origin}/index.html?onboarding=skip`;

// Puts a value in the page origin's storage before the page first loads.
async function seedStorage(page, env, key, value) {
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate(([key, value]) => localStorage.setItem(key, JSON.stringify(value)), [key, value]);
}

async function openView(page, url, viewport = { width: 1380, height: 880 }) {
  await page.setViewportSize(viewport);
  await bootPage(page, url);
  await page.waitForSelector('#view-terminais');
}

const cardNames = (page) => page.locator('#view-terminais .terminais-card .terminais-card__name').allTextContents();
const storedLayout = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? '{}'), LAYOUT_KEY);
const card = (page, name) => page.locator('#view-terminais .terminais-card', { has: page.locator('.terminais-card__name', { hasText: name }) });
const menuItem = (page, key, params) => page.locator('.terminais-menu [role="menuitem"]', { hasText: fill(text(key), params) });
const toast = (page) => page.locator('.mac-toast');

function fill(template, params = {}) {
  return Object.entries(params).reduce((result, [name, value]) => result.replaceAll(`{${name}}`, value), template);
}

async function openSessionMenu(page, name) {
  await card(page, name).click();
  await card(page, name).locator('.terminais-card__menu').click();
  await page.waitForSelector('.terminais-menu[role="menu"]');
}

async function dismissToast(page) {
  if ((await toast(page).count()) === 0) return;
  // The toast slides in; its close button is pressed without waiting for it to settle.
  await toast(page).getByRole('button').evaluate((button) => button.click());
  await toast(page).waitFor({ state: 'detached' });
}

// Three saved sessions the stand-in native side knows nothing about: they come back disconnected.
const SAVED_STORE = {
  version: 2,
  selectedId: 's_a',
  recent: [],
  sessions: ['alfa', 'beta', 'gama'].map((name) => ({ id: `s_${name[0]}`, cwd: `/home/tester/${name}`, name, customName: false, pinned: false, createdAt: 1 })),
};

export const viewTests = [
  ...['light', 'dark'].map((theme) => [
    `demo_sessions_come_in_another_order_${theme}`,
    async (page, env) => {
      await page.emulateMedia({ colorScheme: theme });
      for (const viewport of [
        { width: 1380, height: 880 },
        { width: 1040, height: 680 },
      ]) {
        await openView(page, demoUrl(env), viewport);
        await page.waitForSelector('#view-terminais .terminais-card');
        assert.deepEqual(await cardNames(page), DEMO_ORDER);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        // The cards enter one after another; the picture is taken once they have.
        await page.waitForTimeout(600);
        await env.screenshot(page, `terminais-${theme}-${viewport.width}x${viewport.height}`);
      }
      const toolbar = page.locator('#mac-toolbar-slot button.mac-tool');
      assert.equal(await toolbar.getAttribute('aria-label'), text('terminal.session.new'));
      assert.equal(await toolbar.getAttribute('title'), fill(text('terminal.session.openFolderShortcut'), { shortcut: 'Ctrl Shift T' }));
      assert.equal(await toolbar.isEnabled(), true);
    },
  ]),
  [
    'sessions_column_notice_repeats_or_never_shows',
    async (page, env) => {
      const notice = fill(text('terminal.work.sessionsHidden'), { shortcut: 'Ctrl Shift J' });
      await openView(page, demoUrl(env));
      await page.waitForSelector('#terminais-sessions');
      await page.keyboard.press('Control+Shift+J');
      await page.waitForSelector('#view-terminais.is-sessions-collapsed');
      assert.equal(await page.locator('#terminais-sessions').count(), 0);
      assert.equal(await toast(page).textContent(), notice);
      assert.equal(await page.locator('.terminais-edge--left .terminais-edge__count').textContent(), '6');
      await dismissToast(page);

      // Shown from the rail, hidden again: no second notice, also after a reload.
      await page.click('.terminais-edge--left');
      await page.waitForSelector('#terminais-sessions');
      await page.keyboard.press('Control+Shift+J');
      await page.waitForSelector('#view-terminais.is-sessions-collapsed');
      await page.waitForTimeout(SAVED_MS);
      assert.equal(await toast(page).count(), 0);
      const stored = await storedLayout(page);
      assert.deepEqual([stored.sessionsCollapsed, stored.noticedSessions], [true, true]);

      await openView(page, demoUrl(env));
      await page.waitForSelector('#view-terminais.is-sessions-collapsed');
      await page.keyboard.press('Control+Shift+J');
      await page.waitForSelector('#terminais-sessions');
      await page.keyboard.press('Control+Shift+J');
      await page.waitForSelector('#view-terminais.is-sessions-collapsed');
      await page.waitForTimeout(SAVED_MS);
      assert.equal(await toast(page).count(), 0);
    },
  ],
  [
    'narrow_window_writes_the_stored_explorer_flag',
    async (page, env) => {
      await openView(page, demoUrl(env), { width: 1040, height: 680 });
      await page.waitForSelector('#view-terminais.is-explorer-collapsed');
      assert.equal(await page.locator('#terminais-explorer').count(), 0);
      assert.equal(await page.locator('.terminais-edge--right').count(), 1);
      assert.notEqual((await storedLayout(page)).explorerCollapsed, true);

      // The terminal has the keyboard; the shortcut still reaches the view.
      await page.waitForFunction(() => document.activeElement?.closest('.xterm') != null);
      await page.keyboard.press('Control+Shift+E');
      await page.waitForSelector('#terminais-explorer');
      assert.notEqual((await storedLayout(page)).explorerCollapsed, true);

      // The explorer shows at both widths now; two frames let the view see the wide one.
      await page.setViewportSize({ width: 1380, height: 880 });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await page.locator('#terminais-explorer').count(), 1);
      await page.setViewportSize({ width: 1040, height: 680 });
      await page.waitForSelector('#view-terminais.is-explorer-collapsed');
      assert.equal(await page.locator('#terminais-explorer').count(), 0);
      assert.notEqual((await storedLayout(page)).explorerCollapsed, true);
    },
  ],
  [
    'focus_mode_loses_the_sidebar_state',
    async (page, env) => {
      await openView(page, demoUrl(env));
      const sidebarHidden = () => page.evaluate(() => document.querySelector('.mac-window').classList.contains('mac-window--sidebar-hidden'));
      assert.equal(await sidebarHidden(), false);
      await page.click('.terminais-work__focus');
      await page.waitForSelector('#view-terminais.is-focus.is-sessions-collapsed.is-explorer-collapsed');
      assert.equal(await sidebarHidden(), true);

      // In focus mode the toggles change only what shows afterwards.
      await page.keyboard.press('Control+Shift+E');
      await page.waitForTimeout(SAVED_MS);
      assert.equal(await page.locator('#terminais-explorer').count(), 0);
      assert.equal((await storedLayout(page)).explorerCollapsed, true);
      assert.equal('focus' in (await storedLayout(page)), false);

      await page.click('.terminais-edge--left');
      await page.waitForSelector('#terminais-sessions');
      assert.equal(await page.locator('#view-terminais.is-focus').count(), 0);
      assert.equal(await page.locator('#terminais-explorer').count(), 0);
      assert.equal(await sidebarHidden(), false);
    },
  ],
  [
    'session_menu_rename_is_lost',
    async (page, env) => {
      await openView(page, demoUrl(env));
      await openSessionMenu(page, 'api-exemplo');
      assert.equal(await menuItem(page, 'terminal.menu.moveUp').isDisabled(), false);
      await menuItem(page, 'terminal.menu.renameSession').click();
      const field = page.locator('.terminais-card__rename');
      await field.waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-card__rename'));
      await field.fill('api nova');
      await field.press('Enter');
      await page.waitForSelector('.terminais-card__name:text-is("api nova")');

      await openSessionMenu(page, 'api nova');
      await menuItem(page, 'terminal.explorer.copyPath').click();
      await toast(page).waitFor();
      assert.equal(await toast(page).textContent(), text('terminal.common.pathCopied'));
      await dismissToast(page);
      assert.deepEqual(await cardNames(page), DEMO_ORDER.map((name) => (name === 'api-exemplo' ? 'api nova' : name)));
      assert.equal(await page.locator('.terminais-work__name').textContent(), 'api nova');

      // The subtitle through its prompt, the colour through the menu the session menu opens.
      await openSessionMenu(page, 'api nova');
      await menuItem(page, 'terminal.menu.editSubtitle').click();
      const prompt = page.getByRole('dialog', { name: text('terminal.menu.subtitleTitle') });
      await prompt.getByRole('textbox').fill('  testes de carga ');
      await prompt.getByRole('button', { name: text('terminal.common.save') }).click();
      await card(page, 'api nova').locator('.terminais-card__subtitle:text-is("testes de carga")').waitFor();

      await openSessionMenu(page, 'api nova');
      await menuItem(page, 'terminal.menu.sessionColor').click();
      const swatches = page.locator('.terminais-menu .terminais-menu__swatchbtn');
      await swatches.first().waitFor();
      assert.equal(await swatches.count(), 18);
      await swatches.nth(2).click();
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.terminais-card.is-selected')).getPropertyValue('--terminais-accent-light') !== '');
    },
  ],
  [
    'column_width_escapes_its_bounds_or_is_forgotten',
    async (page, env) => {
      await openView(page, demoUrl(env));
      const splitter = page.getByRole('separator', { name: text('terminal.work.sessionsWidth') });
      const width = () => page.locator('#terminais-sessions').evaluate((element) => element.getBoundingClientRect().width);
      assert.equal(await width(), 240);
      const box = await splitter.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 60, box.y + 200);
      assert.equal(await width(), 300);
      await page.mouse.move(box.x + box.width / 2 + 400, box.y + 200);
      await page.mouse.up();
      assert.equal(await width(), 360);
      await page.waitForTimeout(SAVED_MS);
      assert.equal((await storedLayout(page)).sessionsWidth, 360);

      await openView(page, demoUrl(env));
      await page.waitForSelector('#terminais-sessions');
      assert.equal(await width(), 360);
      await splitter.focus();
      await page.keyboard.press('ArrowLeft');
      await page.waitForFunction(() => document.getElementById('terminais-sessions').getBoundingClientRect().width === 344);
      await splitter.dblclick();
      await page.waitForFunction(() => document.getElementById('terminais-sessions').getBoundingClientRect().width === 240);

      // The explorer grows when its splitter is dragged left.
      const explorer = page.getByRole('separator', { name: text('terminal.work.explorerWidth') });
      const explorerBox = await explorer.boundingBox();
      await page.mouse.move(explorerBox.x + 3, explorerBox.y + 200);
      await page.mouse.down();
      await page.mouse.move(explorerBox.x + 3 - 500, explorerBox.y + 200);
      await page.mouse.up();
      assert.equal(await page.locator('#terminais-explorer').evaluate((element) => element.getBoundingClientRect().width), 440);
    },
  ],
  [
    'close_dialog_omits_the_running_program',
    async (page, env) => {
      await openView(page, demoUrl(env));
      await openSessionMenu(page, 'quenda-studio');
      await menuItem(page, 'terminal.menu.closeSession').click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      assert.match(await dialog.textContent(), new RegExp(fill(text('terminal.dialog.closeRunning'), { running: 'Claude Code' }).replace(/[.*+?()[\]\\]/g, '\\$&')));
      await dialog.getByRole('button', { name: text('terminal.common.cancel') }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await cardNames(page), DEMO_ORDER);

      // An exited session has nothing left to interrupt: it closes at once.
      await openSessionMenu(page, 'rascunho');
      await menuItem(page, 'terminal.menu.closeSession').click();
      await page.waitForFunction(() => document.querySelectorAll('#view-terminais .terminais-card').length === 5);
      assert.equal(await page.getByRole('dialog').count(), 0);
    },
  ],
  [
    'reorder_is_lost_on_reload',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, pty_list: { value: [] } });
      await seedStorage(page, env, 'quenda_terminals', SAVED_STORE);
      await openView(page, windowUrl(env));
      await page.waitForSelector('#view-terminais .terminais-card');
      assert.deepEqual(await cardNames(page), ['alfa', 'beta', 'gama']);

      await openSessionMenu(page, 'alfa');
      assert.equal(await menuItem(page, 'terminal.menu.moveUp').isDisabled(), true);
      await menuItem(page, 'terminal.menu.moveDown').click();
      await page.waitForFunction(() => document.querySelector('#view-terminais .terminais-card .terminais-card__name')?.textContent === 'beta');
      await page.waitForTimeout(SAVED_MS);

      await openView(page, windowUrl(env));
      await page.waitForSelector('#view-terminais .terminais-card');
      assert.deepEqual(await cardNames(page), ['beta', 'alfa', 'gama']);
    },
  ],
  [
    'terminal_keys_reach_the_wrong_side',
    async (page, env) => {
      const live = { id: 7, tag: 's_a', pid: 100, cwd: '/home/tester/alfa' };
      const editor = { pid: 200, name: 'vim', command: 'vim', agent: null, stopped: false, cwd: live.cwd };
      const metrics = { id: 7, tag: 's_a', pid: 100, available: true, cpuPercent: 1, memoryBytes: 1 << 20, processes: 2, foreground: editor, shellCwd: live.cwd };
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        pty_list: { value: [live] },
        pty_attach: { value: live },
        pty_view_claim: { value: { id: 7, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 } },
        pty_metrics: { value: [metrics] },
      });
      await seedStorage(page, env, 'quenda_terminals', { ...SAVED_STORE, sessions: SAVED_STORE.sessions.slice(0, 1) });
      await openView(page, windowUrl(env));
      // Running, with the editor in the foreground.
      await page.waitForSelector('.terminais-card .terminais-card__running:text-is("vim")');
      await page.click('#view-terminais .xterm');
      const written = async (count) => {
        await page.waitForFunction((count) => window.__nativeCalls.filter((call) => call.cmd === 'pty_write').length >= count, count);
        return (await page.evaluate(() => window.__nativeCalls.filter((call) => call.cmd === 'pty_write'))).map((call) => call.args.data);
      };

      await page.keyboard.press('Shift+Enter');
      await page.keyboard.press('Control+P');
      await page.keyboard.press('Control+Shift+Backspace');
      await page.keyboard.press('Enter');
      assert.deepEqual(await written(4), ['\n', '\x10', '\x15', '\r']);

      await page.keyboard.press('Control+Shift+C');
      await toast(page).waitFor();
      assert.equal(await toast(page).textContent(), text('terminal.common.nothingSelected'));
      assert.equal((await written(4)).length, 4);

      // The desktop window's host reads the system clipboard; Shift+Insert pastes as well.
      await answerFromNowOn(page, { 'plugin:clipboard|read_text': { value: 'ls -la' } });
      await page.keyboard.press('Control+Shift+V');
      assert.deepEqual((await written(5)).slice(4), ['ls -la']);
      await answerFromNowOn(page, { 'plugin:clipboard|read_text': { value: 'pwd' } });
      await page.keyboard.press('Shift+Insert');
      assert.deepEqual((await written(6)).slice(5), ['pwd']);

      // A clipboard that holds no text is said; one that holds nothing new pastes nothing.
      await answerFromNowOn(page, { 'plugin:clipboard|read_text': { value: null } });
      await page.keyboard.press('Control+Shift+V');
      await page.locator('.mac-toast', { hasText: text('terminal.common.pasteFailed') }).waitFor();
      assert.equal((await written(6)).length, 6);
    },
  ],
  [
    'empty_page_new_session_goes_nowhere',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, pty_list: { value: [] } });
      await openView(page, windowUrl(env));
      await page.waitForSelector('#view-terminais.terminais-page--empty');
      assert.equal(await page.locator('.terminais-empty__title').textContent(), text('terminal.session.noneOpen'));
      assert.equal(await page.locator('.terminais-empty__text').textContent(), text('terminal.session.emptyDescription'));

      // The picker opens under the toolbar's button, its right edge on the button's.
      await page.click('#mac-toolbar-slot button.mac-tool');
      const picker = page.getByRole('dialog', { name: text('terminal.session.new') });
      await picker.waitFor();
      const [button, panel] = await Promise.all([page.locator('#mac-toolbar-slot button.mac-tool').boundingBox(), picker.boundingBox()]);
      assert.ok(Math.abs(panel.x + panel.width - (button.x + button.width)) <= 1, 'the picker is not aligned with the button');
      assert.ok(panel.y >= button.y + button.height, 'the picker covers the button');
    },
  ],
];
