// The desktop frame on the built page: the command palette, the global shortcuts (also with the
// focus in a terminal of the stand-in native side), the application menu's button and the window
// chrome of each platform.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, answerFromNowOn, installNativeSide, nativeCalls } from './native-side.mjs';
import { bootPage as boot } from './boot.mjs';

function collectErrors(page) {
  const errors = [];
  page.on('console', (message) => message.type() === 'error' && errors.push(`console: ${message.text()}`));
  page.on('pageerror', (error) => errors.push(`page: ${error.message}`));
  return errors;
}

// Every key press as the window's first listener saw it; its default is read once the press is over.
function recordKeys() {
  const presses = [];
  Object.defineProperty(window, '__keyPresses', { value: presses });
  window.addEventListener(
    'keydown',
    (event) => {
      const press = { key: event.key, prevented: false };
      presses.push(press);
      setTimeout(() => (press.prevented = event.defaultPrevented), 0);
    },
    true,
  );
}
const lastPress = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.__keyPresses.at(-1)), 0)));

const palette = (page) => page.getByRole('dialog', { name: text('desktop.palette.title'), exact: true });
const paletteRows = (page) => page.locator('.mac-palette__item .mac-palette__label').allTextContents();
const activeRow = (page) => page.locator('.mac-palette__item.is-active .mac-palette__label').textContent();
const appMenu = (page) => page.getByRole('menu', { name: text('desktop.menu.app'), exact: true });
const menuButton = (page) => page.getByRole('button', { name: text('desktop.menu.app'), exact: true });
const title = (page) => page.locator('#topbarTitle').textContent();

async function openPalette(page) {
  await page.keyboard.press('Control+K');
  await palette(page).waitFor();
  // The field takes the focus a moment after opening, so the opening keys never land in it.
  await page.waitForFunction(() => document.activeElement?.classList.contains('mac-palette__field'));
}

// A terminal the stand-in native side keeps running, selected and drawn.
const LIVE = { id: 7, tag: 's_a', pid: 100, cwd: '/home/tester/alfa' };
const SAVED = { version: 2, selectedId: 's_a', recent: [], sessions: [{ id: 's_a', cwd: LIVE.cwd, name: 'alfa', customName: false, pinned: false, createdAt: 1 }] };

export const frameTests = [
  ...['light', 'dark'].map((theme) => [
    `palette_search_runs_another_entry_${theme}`,
    async (page, env) => {
      const errors = collectErrors(page);
      await page.emulateMedia({ colorScheme: theme });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await openPalette(page);
      const all = await paletteRows(page);
      // The shown Terminals view's entries come first, then one per view, then the shell's own,
      // the reload of the session's browser among them.
      const views = all.indexOf(text('view.terminais.label'));
      assert.deepEqual(all.slice(0, 2), [text('terminal.session.new'), text('terminal.palette.newTemporaryFile')]);
      assert.deepEqual(all.slice(views, views + 4), [text('view.terminais.label'), text('desktop.view.devices.label'), text('desktop.action.reloadBrowser'), text('desktop.action.toggleSidebar')]);
      assert.equal(all.length - views, 12);
      assert.ok(all.includes(text('desktop.preferences.title')), `listed: ${all}`);
      await env.screenshot(page, `palette-${theme}`);

      await page.keyboard.type('lateral');
      assert.equal(await activeRow(page), text('desktop.action.toggleSidebar'));
      await page.keyboard.press('Enter');
      await palette(page).waitFor({ state: 'detached' });
      await page.waitForSelector('.mac-toolbar.is-sidebar-hidden');
      assert.deepEqual(errors, []);
    },
  ]),
  [
    'palette_keys_leave_the_list_or_reach_the_page',
    async (page, env) => {
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await openPalette(page);
      // "acao": every entry of the group "Ação" matches, before the labels that only hold its
      // letters in order (the Terminals view's column toggles).
      await page.keyboard.type('acao');
      assert.deepEqual(await page.locator('.mac-palette__item .mac-palette__kind').allTextContents(), [...Array(5).fill(text('desktop.palette.action')), ...Array(2).fill(text('terminal.palette.studio'))]);
      assert.deepEqual((await paletteRows(page)).slice(5), [text('terminal.palette.showExplorer'), text('terminal.palette.hideSessions')]);
      await page.locator('.mac-palette__field').fill('nvtrm');
      assert.deepEqual(await paletteRows(page), [text('desktop.action.newTerminal')]);
      await page.locator('.mac-palette__field').fill('zzzz');
      assert.equal(await page.locator('.mac-palette__empty').textContent(), text('desktop.palette.empty'));

      // Typing starts at the first entry; the arrows stop at both ends. Labels that start with the
      // query come before the entry whose group matches.
      await page.locator('.mac-palette__field').fill('aparência');
      assert.deepEqual(await paletteRows(page), [text('desktop.appearance.light'), text('desktop.appearance.dark'), text('desktop.appearance.system')]);
      assert.equal(await activeRow(page), text('desktop.appearance.light'));
      await page.keyboard.press('ArrowUp');
      assert.equal(await activeRow(page), text('desktop.appearance.light'));
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
      assert.equal(await activeRow(page), text('desktop.appearance.system'));
      await page.locator('.mac-palette__item', { hasText: text('desktop.appearance.dark') }).hover();
      assert.equal(await activeRow(page), text('desktop.appearance.dark'));

      // A press inside the panel keeps it; one beside it closes it.
      await page.locator('.mac-palette__search').click();
      assert.equal(await palette(page).count(), 1);
      await page.mouse.click(20, 650);
      await palette(page).waitFor({ state: 'detached' });

      await openPalette(page);
      assert.equal(await page.locator('.mac-palette__field').inputValue(), '', 'the palette kept the last query');
      await page.keyboard.type('escura');
      await page.locator('.mac-palette__item.is-active').click();
      await palette(page).waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'view_shortcut_reaches_a_view_that_is_not_there',
    async (page, env) => {
      await page.addInitScript(recordKeys);
      await boot(page, `${env.origin}/index.html?onboarding=skip#terminais`);
      await page.keyboard.press('Control+2');
      await page.waitForFunction((label) => document.getElementById('topbarTitle').textContent === label, text('desktop.view.devices.label'));
      assert.equal((await lastPress(page)).prevented, true);
      await page.keyboard.press('Control+1');
      await page.waitForFunction((label) => document.getElementById('topbarTitle').textContent === label, text('view.terminais.label'));
      // Two views: Ctrl+3 is left to whatever else wants it.
      await page.keyboard.press('Control+3');
      assert.deepEqual(await lastPress(page), { key: '3', prevented: false });
      assert.equal(await title(page), text('view.terminais.label'));
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'notch_toggle_is_swallowed_by_a_terminal',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        pty_list: { value: [LIVE] },
        pty_attach: { value: LIVE },
        pty_view_claim: { value: { id: 7, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 } },
        notch_state: { value: { prefs: { visibility: 'open' }, profiles: [], allProfiles: [] } },
        notch_set_visibility: { value: 'collapsed' },
      });
      await page.goto(`${env.origin}/no-page`);
      await page.evaluate((saved) => localStorage.setItem('quenda_terminals', JSON.stringify(saved)), SAVED);
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForSelector('#view-terminais .xterm');
      await page.click('#view-terminais .xterm');
      await page.waitForFunction(() => document.activeElement?.closest('.xterm') != null);

      await page.keyboard.press('Control+Shift+A');
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'notch_set_visibility'));
      assert.deepEqual(
        (await nativeCalls(page, 'notch_set_visibility')).map((call) => call.args),
        [{ visibility: 'collapsed' }],
      );
      // Plain Ctrl+K stays with the shell; its terminal variant opens the palette.
      await page.keyboard.press('Control+K');
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_write'));
      assert.deepEqual((await nativeCalls(page, 'pty_write')).map((call) => call.args.data), ['\x0b']);
      assert.equal(await palette(page).count(), 0);
      await page.keyboard.press('Control+Shift+K');
      await palette(page).waitFor();
      await page.waitForFunction(() => document.activeElement?.classList.contains('mac-palette__field'));
      await page.keyboard.press('Escape');
      await palette(page).waitFor({ state: 'detached' });
      // The closed palette gives the keyboard back to the terminal; the views by number work there.
      await page.waitForFunction(() => document.activeElement?.closest('.xterm') != null);
      await page.keyboard.press('Control+Shift+2');
      await page.waitForFunction((label) => document.getElementById('topbarTitle').textContent === label, text('desktop.view.devices.label'));
      assert.equal((await nativeCalls(page, 'pty_write')).length, 1, 'the terminal got a shell shortcut');
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'windows_chrome_misses_a_button_or_the_restored_state',
    async (page, env) => {
      await boot(page, `${env.origin}/index.html?platform=windows&onboarding=skip`);
      const group = page.getByRole('group', { name: text('desktop.window.controls'), exact: true });
      assert.deepEqual(await group.getByRole('button').evaluateAll((buttons) => buttons.map((button) => button.getAttribute('aria-label'))), [
        text('desktop.window.minimize'),
        text('desktop.window.maximize'),
        text('desktop.window.close'),
      ]);
      assert.equal(await menuButton(page).count(), 1);

      // In the desktop window the middle button follows the window's maximised state.
      const windows = await env.context.newPage();
      await installNativeSide(windows, env, {
        app_platform: { value: { ...LINUX_PLATFORM, os: 'windows', home: 'C:/Users/tester' } },
        'plugin:window|is_maximized': { value: false },
      });
      await boot(windows, `${env.origin}/index.html?onboarding=skip`);
      const buttons = windows.getByRole('group', { name: text('desktop.window.controls'), exact: true }).getByRole('button');
      await buttons.nth(1).waitFor();
      assert.equal(await buttons.nth(1).getAttribute('aria-label'), text('desktop.window.maximize'));
      // The trailing controls end with the menu button, and the window buttons come after them.
      assert.equal(await windows.evaluate(() => document.querySelector('.mac-toolbar__trailing').lastElementChild.classList.contains('mac-tool--menu')), true);
      assert.equal(await windows.evaluate(() => document.querySelector('.mac-toolbar').lastElementChild.classList.contains('mac-window-buttons')), true);

      await answerFromNowOn(windows, { 'plugin:window|is_maximized': { value: true } });
      await windows.setViewportSize({ width: 1100, height: 720 });
      await windows.getByRole('button', { name: text('desktop.window.restore'), exact: true }).waitFor();
      await env.screenshot(windows, 'chrome-windows');
      for (const name of ['desktop.window.minimize', 'desktop.window.restore', 'desktop.window.close']) {
        await windows.getByRole('button', { name: text(name), exact: true }).click();
      }
      const sent = (await nativeCalls(windows)).map((call) => call.cmd).filter((cmd) => /minimize|toggle_maximize|\|close/.test(cmd));
      assert.deepEqual(sent, ['plugin:window|minimize', 'plugin:window|internal_toggle_maximize', 'plugin:window|close']);
    },
  ],
  ...['light', 'dark'].map((theme) => [
    `menu_button_reopens_on_its_closing_press_${theme}`,
    async (page, env) => {
      await page.emulateMedia({ colorScheme: theme });
      await page.clock.install();
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.clock.pauseAt(Date.now() + 1000);
      // Linux: the menu button, and no window buttons.
      assert.equal(await page.locator('.mac-window-buttons').count(), 0);
      const button = menuButton(page);
      assert.equal(await button.getAttribute('aria-expanded'), 'false');

      await button.click();
      await appMenu(page).waitFor();
      assert.equal(await button.getAttribute('aria-expanded'), 'true');
      const [anchor, menu] = await Promise.all([button.boundingBox(), appMenu(page).boundingBox()]);
      assert.ok(Math.abs(menu.x + menu.width - (anchor.x + anchor.width)) <= 1, 'the menu is not aligned with the button');
      assert.ok(Math.abs(menu.y - (anchor.y + anchor.height + 6)) <= 1, 'the menu is not 6 px under the button');
      const hints = await appMenu(page).locator('[role=menuitem]').evaluateAll((items) =>
        items.map((item) => `${item.querySelector('.terminais-menu__label').textContent}|${item.querySelector('.terminais-menu__hint')?.textContent ?? ''}`),
      );
      assert.deepEqual(hints.slice(0, 6), [
        `${text('desktop.action.newTerminal')}|Ctrl Shift T`,
        `${text('desktop.action.newFile')}|Ctrl Shift N`,
        `${text('desktop.action.close')}|Ctrl Shift W`,
        `${text('desktop.action.reloadBrowserShort')}|Ctrl Shift R`,
        `${text('desktop.palette.title')}|Ctrl Shift K`,
        `${text('desktop.action.toggleSidebar')}|`,
      ]);
      assert.ok(hints.includes(`${text('desktop.notch.action.toggle')}|Ctrl Shift A`));
      await env.screenshot(page, `menu-${theme}`);

      // A press beside the menu closes it; the button right after does not open it again.
      await page.mouse.click(120, 500);
      await appMenu(page).waitFor({ state: 'detached' });
      await button.click();
      assert.equal(await appMenu(page).count(), 0, 'the menu opened again within 250 ms of closing');
      await page.clock.runFor(300);
      await button.click();
      await appMenu(page).waitFor();
      // Pressing the button of an open menu closes it, and only closes it.
      await button.click();
      await appMenu(page).waitFor({ state: 'detached' });
      await page.clock.runFor(300);
      await button.click();
      await appMenu(page).getByRole('menuitem', { name: text('desktop.palette.title') }).click();
      await palette(page).waitFor();
    },
  ]),
  [
    'mac_escape_keeps_its_default_or_stops_reaching_the_menu',
    async (page, env) => {
      // One saved session the stand-in knows nothing about: a card with its menu, and no live
      // terminal to draw.
      await installNativeSide(page, env, { app_platform: { value: { ...LINUX_PLATFORM, os: 'macos', isMac: true, home: '/Users/tester' } }, pty_list: { value: [] } });
      await page.addInitScript(recordKeys);
      await page.goto(`${env.origin}/no-page`);
      await page.evaluate((saved) => localStorage.setItem('quenda_terminals', JSON.stringify(saved)), SAVED);
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), 'macos');
      assert.equal(await menuButton(page).count(), 0);
      assert.equal(await page.locator('.mac-window-buttons').count(), 0);
      // The window's own buttons sit over the sidebar's top strip.
      assert.equal((await page.locator('.mac-sidebar__drag').boundingBox()).height, 52);

      await page.keyboard.press('Escape');
      assert.deepEqual(await lastPress(page), { key: 'Escape', prevented: true });
      await page.locator('#view-terminais .terminais-card').first().click();
      await page.locator('#view-terminais .terminais-card').first().locator('.terminais-card__menu').click();
      const menu = page.locator('.terminais-menu[role="menu"]');
      await menu.waitFor();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      assert.deepEqual(await lastPress(page), { key: 'Escape', prevented: true });
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'linux_escape_loses_its_default',
    async (page, env) => {
      await page.addInitScript(recordKeys);
      await boot(page, `${env.origin}/index.html?platform=linux`);
      await page.keyboard.press('Escape');
      assert.deepEqual(await lastPress(page), { key: 'Escape', prevented: false });
      // No window buttons over the sidebar: its top strip has no height.
      assert.equal((await page.locator('.mac-sidebar__drag').boundingBox()).height, 0);
    },
  ],
];
