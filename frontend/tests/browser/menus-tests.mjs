// Browser tests of the folder picker, menus and dialogs, each on the fixture page that shows them
// alone; the picker talks to the stand-in native side of the desktop window.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, answerFromNowOn, installNativeSide, nativeCalls } from './native-side.mjs';

async function openFixture(page, env, query = '') {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${env.fixture('menus')}${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true').catch((error) => {
    throw new Error(`the fixture never got ready: ${errors.join('; ') || 'no page error'}`, { cause: error });
  });
  return errors;
}

const events = (page) => page.evaluate(() => window.__events.map((event) => event.join(' ')));
const openMenu = (page, anchor) => page.evaluate((anchor) => window.__openMenu(anchor), anchor);
const activeIds = (page) => page.$$eval('.terminais-menu .is-active', (items) => items.map((item) => item.getAttribute('aria-label') ?? item.textContent));

async function visibleMenu(page) {
  const menu = page.getByRole('menu');
  await page.waitForFunction(() => {
    const menu = document.querySelector('.terminais-menu');
    return menu && getComputedStyle(menu).visibility === 'visible';
  });
  return menu;
}

const ROOT = '/home/tester/Projects';
const REPOS = {
  roots: [
    { label: 'Projects', path: ROOT, exists: true },
    { label: 'Sumiu', path: '/home/tester/Sumiu', exists: false },
  ],
  repos: [
    { name: 'relatórios', path: `${ROOT}/relatórios`, root: 'Projects' },
    { name: 'api', path: `${ROOT}/backend/api`, root: 'Projects' },
  ],
};
const folders = (under, count) => Array.from({ length: count }, (_, index) => ({ name: `pasta-${String(index).padStart(3, '0')}`, path: `${under}/pasta-${String(index).padStart(3, '0')}` }));

export const menusTests = [
  [
    'menu_at_the_bottom_right_leaves_the_window',
    async (page, env) => {
      await openFixture(page, env);
      const { width, height } = page.viewportSize();
      await openMenu(page, { x: width - 4, y: height - 4, align: 'left', flipOffset: 10 });
      const box = await (await visibleMenu(page)).boundingBox();
      assert.equal(Math.round(box.x + box.width), width - 8, 'the menu is not 8 px inside the right edge');
      assert.ok(box.y + box.height <= height - 4 - 10 + 0.5, 'the menu did not flip above its anchor');
      assert.ok(box.y >= 8);
      await env.screenshot(page, 'menu-flipped');
      // Moved while open, also to the place it already had, it keeps its full width.
      for (const y of [20, 20]) {
        await openMenu(page, { x: width - 4, y, align: 'left' });
        await page.waitForFunction((y) => document.querySelector('.terminais-menu').getBoundingClientRect().top === y, y);
        const moved = await page.getByRole('menu').boundingBox();
        assert.deepEqual([Math.round(moved.x + moved.width), moved.width], [width - 8, box.width]);
      }
    },
  ],
  [
    'arrow_keys_lose_the_swatch_grid',
    async (page, env) => {
      await openFixture(page, env);
      await openMenu(page, { x: 40, y: 60, align: 'left' });
      await visibleMenu(page);
      // Entries first, then the 18 swatches: three presses reach the first swatch.
      for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowRight', 'ArrowRight']) await page.keyboard.press(key);
      assert.deepEqual(await activeIds(page), ['Cor 2']);
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await activeIds(page), ['Cor 8'], 'ArrowDown did not reach the same column of the next row');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await activeIds(page), ['Encerrar'], 'ArrowDown from the last row did not leave the grid');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await activeIds(page), ['Cor 17'], 'ArrowRight left the last swatch for an entry');
      const current = page.getByRole('menuitemradio', { name: 'Cor 4' });
      assert.equal(await current.getAttribute('aria-checked'), 'true');
      assert.equal(await current.getAttribute('title'), `Cor 4, ${text('terminal.common.current')}`);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await page.getByRole('menu').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['menu-closed', 'swatch c11'], 'the swatch ran before the menu closed');
    },
  ],
  [
    'disabled_entry_runs_or_keys_reach_the_page_under_the_menu',
    async (page, env) => {
      await openFixture(page, env);
      await openMenu(page, { x: 40, y: 60, align: 'left' });
      await visibleMenu(page);
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-menu'));
      // Whatever had the focus before must not see the keys the menu answers.
      await page.focus('#keys');
      await page.getByRole('menuitem', { name: 'Bloqueada' }).hover();
      assert.deepEqual(await activeIds(page), ['Bloqueada']);
      await page.keyboard.press('Enter');
      await page.getByRole('menuitem', { name: 'Bloqueada' }).click({ force: true });
      assert.equal(await page.getByRole('menu').count(), 1, 'a disabled entry closed the menu');
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['menu-closed'], 'the disabled entry ran or Escape went on to the page');

      await openMenu(page, { x: 40, y: 60, align: 'left' });
      await visibleMenu(page);
      await page.mouse.move(600, 600);
      await page.mouse.wheel(0, 100);
      await page.getByRole('menu').waitFor({ state: 'detached' });
      await openMenu(page, { x: 40, y: 60, align: 'left' });
      await visibleMenu(page);
      await page.mouse.click(600, 600);
      await page.getByRole('menu').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['menu-closed', 'menu-closed', 'menu-closed']);
    },
  ],
  [
    'close_dialog_hides_the_running_program_or_the_unsaved_files',
    async (page, env) => {
      await openFixture(page, env);
      await page.evaluate(() => window.__closeSession({ id: 's1', name: 'api', running: 'npm run dev', dirtyTabs: 2 }));
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      const expected = `${text('terminal.dialog.closeRunning').replace('{running}', 'npm run dev')} ${text('terminal.dialog.manyDirty').replace('{count}', '2')}`;
      assert.equal(await dialog.locator('.terminais-dialog__text').textContent(), expected);
      assert.equal(await dialog.locator('.terminais-dialog__title').textContent(), text('terminal.dialog.closeNamed').replace('{name}', 'api'));
      await env.screenshot(page, 'close-session-dialog');
      await dialog.getByRole('button', { name: text('terminal.dialog.closeSession') }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['close s1']);
    },
  ],
  [
    'blank_required_prompt_is_confirmed',
    async (page, env) => {
      await openFixture(page, env);
      await page.evaluate(() => window.__prompt({ title: 'Renomear sessão', initial: 'antiga', required: true }));
      const field = page.getByRole('textbox', { name: 'Renomear sessão' });
      await page.waitForFunction(() => {
        const input = document.querySelector('.terminais-dialog__field');
        return document.activeElement === input && input.selectionStart === 0 && input.selectionEnd === input.value.length;
      });
      await page.keyboard.type('   ');
      const confirm = page.getByRole('button', { name: text('terminal.common.save') });
      assert.equal(await confirm.isDisabled(), true, 'a blank required text can be confirmed');
      await page.keyboard.press('Enter');
      assert.deepEqual(await events(page), []);
      await field.fill('  nova  ');
      assert.equal(await confirm.isDisabled(), false);
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['prompt nova']);
    },
  ],
  [
    'picker_misses_folders_or_lets_a_stale_listing_win',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        list_repo_dirs: { value: REPOS },
        list_dirs: { value: { path: '', parent: null, entries: [{ name: 'tester', path: '/home/tester' }], truncated: false } },
      });
      await page.clock.install();
      await openFixture(page, env);
      await page.evaluate(() => window.__openPicker({ anchor: { top: 40, right: 980 }, recent: ['/home/tester/velho/site'] }));
      const picker = page.getByRole('dialog', { name: text('terminal.session.new') });
      await picker.getByRole('option', { name: 'relatórios' }).waitFor();
      assert.deepEqual(await picker.locator('.terminais-pop__grouplabel').allTextContents(), [text('terminal.session.recent'), 'Projects']);
      assert.deepEqual(await picker.getByRole('option').allTextContents(), ['sitevelho', 'Projects', 'relatórios', 'api']);
      assert.equal(await picker.getByRole('option', { name: 'relatórios' }).getAttribute('title'), '~/Projects/relatórios');
      await env.screenshot(page, 'folder-picker');

      const search = picker.getByRole('textbox', { name: text('terminal.session.searchFolder') });
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-pop__field'));
      await search.fill('backend');
      assert.deepEqual(await picker.getByRole('option').allTextContents(), ['api'], 'a folder matching only by its path is missing');
      await search.fill('RELATORIOS');
      await page.keyboard.press('ArrowDown');
      await picker.getByRole('textbox', { name: text('terminal.session.name') }).fill(' relatos ');
      await page.keyboard.press('Enter');
      await picker.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), [`pick ${ROOT}/relatórios relatos`]);

      // The search above scanned the starting points; from here on every listing is the browse mode's.
      const scanned = (await nativeCalls(page, 'list_dirs')).length;
      await page.evaluate(() => window.__openPicker({}));
      await page.getByRole('button', { name: text('terminal.session.browseFolders') }).click();
      const browse = page.getByRole('dialog', { name: text('terminal.session.browseFolders') });
      await browse.getByRole('option', { name: 'tester' }).waitFor();
      assert.equal(await browse.locator('.terminais-pop__crumb').textContent(), text('terminal.session.startingPoints'));
      assert.equal(await browse.getByRole('button', { name: text('terminal.session.folderUp') }).isDisabled(), true);
      const useFolder = browse.getByRole('button', { name: text('terminal.session.useThisFolder') });
      assert.equal(await useFolder.isDisabled(), true);

      // The first listing answers only when the test moves the clock; the second one at once.
      await answerFromNowOn(page, { list_dirs: { value: { path: '/home/tester/lento', parent: '/home/tester', entries: [], truncated: false }, afterMs: 60_000 } });
      await browse.getByRole('option', { name: 'tester' }).click();
      await browse.getByText(text('terminal.session.loadingFolders')).waitFor();
      await answerFromNowOn(page, { list_dirs: { value: { path: '/home/tester', parent: null, entries: folders('/home/tester', 200), truncated: true } } });
      await browse.getByRole('option', { name: 'tester' }).click();
      await browse.getByText(text('terminal.session.tooManyFolders')).waitFor();
      await page.clock.fastForward(60_000);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await browse.locator('.terminais-pop__crumb').textContent(), '~', 'the older listing replaced the newer one');
      assert.equal(await browse.getByRole('option').count(), 200);
      assert.equal(await browse.getByRole('button', { name: text('terminal.session.folderUp') }).isDisabled(), false);
      await useFolder.click();
      assert.deepEqual((await nativeCalls(page, 'list_dirs')).slice(scanned).map((call) => call.args.path), [null, '/home/tester', '/home/tester']);
      assert.deepEqual((await events(page)).slice(1), ['pick /home/tester ']);
    },
  ],
  [
    'picker_without_folders_hides_the_system_dialog_or_stays_open',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, list_repo_dirs: { error: 'indisponível' } });
      await openFixture(page, env);
      await page.evaluate(() => window.__openPicker({ browse: true }));
      const picker = page.getByRole('dialog', { name: text('terminal.session.new') });
      await picker.getByText(text('terminal.session.noFolder')).waitFor();
      await picker.getByRole('textbox', { name: text('terminal.session.name') }).fill(' minha ');
      await page.keyboard.press('Enter');
      assert.deepEqual(await events(page), ['browse minha']);
      await page.keyboard.press('Escape');
      await picker.waitFor({ state: 'detached' });
      await page.evaluate(() => window.__openPicker({}));
      await picker.getByText(text('terminal.session.noFolder')).waitFor();
      assert.equal(await picker.getByRole('button', { name: text('terminal.session.chooseFolder') }).count(), 0);
      await page.mouse.click(20, 650);
      await picker.waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['browse minha', 'picker-closed', 'picker-closed']);
    },
  ],
  [
    'phone_colour_list_sticks_or_no_colour_is_lost',
    async (page, env) => {
      await openFixture(page, env);
      const session = { id: 's1', name: 'api', subtitle: '', pinned: true, status: 'exited', activity: null, color: 'azul' };
      await page.evaluate((session) => window.__phoneMenu(session), session);
      const entries = page.getByRole('menu', { name: text('terminal.session.actionsFor').replace('{name}', 'api') });
      await entries.waitFor();
      const disabled = await entries.locator('button:disabled').allTextContents();
      assert.deepEqual(disabled, [text('terminal.menu.moveUp'), text('terminal.profiles.launchHere'), text('terminal.menu.changeFolder')]);
      await entries.getByRole('menuitem', { name: text('terminal.menu.sessionColor') }).click();
      const colours = page.getByRole('menu', { name: text('terminal.menu.sessionColor') });
      assert.equal(await colours.getByRole('menuitem').count(), 19);
      await env.screenshot(page, 'phone-colour-list');
      await colours.getByRole('menuitem', { name: text('terminal.menu.noColor') }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['phone color s1 null']);

      // Left through the cancel button while the colours show, it opens at the entries again.
      await page.evaluate((session) => window.__phoneMenu(session), session);
      await entries.getByRole('menuitem', { name: text('terminal.menu.sessionColor') }).click();
      await colours.waitFor();
      await page.getByRole('button', { name: text('terminal.common.cancel') }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await page.evaluate((session) => window.__phoneMenu(session), session);
      await entries.waitFor();
      await entries.getByRole('menuitem', { name: text('terminal.menu.closeSession') }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      assert.deepEqual(await events(page), ['phone color s1 null', 'phone close s1 undefined']);
    },
  ],
  [
    'profile_launch_is_lost_or_its_refusal_is_silent',
    async (page, env) => {
      const busy = 'O terminal está ocupado. Espere o processo terminar e tente de novo.';
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        agent_profiles: { value: [{ id: 'claude-main', agent: 'claude', label: 'Principal', active: false }, { id: 'codex', agent: 'codex', label: 'Codex', active: true }] },
        agent_profile_select: { value: null },
        pty_launch_agent: { error: busy },
      });
      await openFixture(page, env);
      await page.evaluate(() => window.__launchIn({ ptyId: 7 }));
      const dialog = page.getByRole('dialog', { name: text('terminal.profiles.launchHere') });
      await dialog.locator('[data-profile-id=claude-main] button').click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('.mac-toast', { hasText: busy }).waitFor();
      assert.deepEqual((await nativeCalls(page, 'pty_launch_agent')).map((call) => call.args), [{ id: 7, agent: 'claude', profile: 'claude-main' }]);

      // A terminal that ended meanwhile gets no launch.
      await page.evaluate(() => window.__launchIn({ ptyId: null }));
      await dialog.locator('[data-profile-id=claude-main] button').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await nativeCalls(page, 'pty_launch_agent')).length, 1);
    },
  ],
  [
    'phone_picker_pops_the_keyboard_or_leaves_the_screen',
    async (page, env) => {
      await page.clock.install();
      await openFixture(page, env);
      await page.clock.pauseAt(Date.now() + 1000);
      await page.evaluate(() => {
        document.documentElement.dataset.formFactor = 'phone';
        window.__openPicker({ recent: ['/home/tester/app'] });
      });
      const picker = page.getByRole('dialog', { name: text('terminal.session.new') });
      await picker.getByRole('option', { name: 'app' }).waitFor();
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true, 'a field took the focus on the phone');
      // Measured once the picker's entrance has settled.
      await picker.evaluate((element) => Promise.all(element.getAnimations({ subtree: true }).map((animation) => animation.finished)));
      const box = await picker.boundingBox();
      assert.deepEqual([box.x, box.width, box.y], [12, page.viewportSize().width - 24, 16]);
    },
  ],
  [
    'demo_picker_lists_nothing_without_a_native_side',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      await page.evaluate(() => window.__openPicker({}));
      const picker = page.getByRole('dialog', { name: text('terminal.session.new') });
      await picker.getByRole('option', { name: 'quenda-studio' }).waitFor();
      await picker.getByRole('button', { name: text('terminal.session.browseFolders') }).click();
      const browse = page.getByRole('dialog', { name: text('terminal.session.browseFolders') });
      for (const folder of ['Projects', 'quenda-studio', 'packages']) {
        await browse.getByRole('option', { name: folder, exact: true }).click();
        await page.waitForFunction((folder) => document.querySelector('.terminais-pop__crumb')?.textContent.endsWith(`/${folder}`), folder);
      }
      assert.deepEqual(await browse.getByRole('option').allTextContents(), ['protocol', 'ui']);
      await browse.getByRole('button', { name: text('terminal.session.useThisFolder') }).click();
      const [pick] = await events(page);
      assert.match(pick, /^pick \S*\/Projects\/quenda-studio\/packages $/);
    },
  ],
];
