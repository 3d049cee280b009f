// What a person meets on the built desktop page around the views: the sidebar's and the toolbar's
// buttons, the overlays they open (and none that is not built), the window events of other page modules, the usage bar's
// notices, and the address switches that hand the page to a driver.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls } from './native-side.mjs';
import { bootPage as boot } from './boot.mjs';

function collectErrors(page) {
  const errors = [];
  page.on('console', (message) => message.type() === 'error' && errors.push(`console: ${message.text()}`));
  page.on('pageerror', (error) => errors.push(`page: ${error.message}`));
  return errors;
}

// The overlay places that are open, each with the title of its dialog.
const openOverlays = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-overlay]')].map((slot) => ({
      overlay: slot.dataset.overlay,
      section: slot.dataset.section ?? null,
      title: slot.closest('[role=dialog]')?.querySelector('.mac-dialog__title')?.textContent ?? null,
      text: slot.textContent,
    })),
  );

async function closeOverlay(page) {
  await page.getByRole('dialog').getByRole('button', { name: text('shared.action.close'), exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-overlay]').length === 0);
}

// Console lines reach this side a little after the page wrote them.
async function until(condition) {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 20));
}

const commandsSent = async (page) => (await nativeCalls(page)).map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:'));

export const actionTests = [
  [
    'frame_buttons_are_unnamed_or_open_the_wrong_overlay',
    async (page, env) => {
      const errors = collectErrors(page);
      await boot(page, `${env.origin}/index.html`);
      // Found by role and name, the way assistive technology finds them. A plain browser has no
      // network, so the pairing dialog waits for one; Preferences are a preview there.
      const pairing = { overlay: 'pair', title: text('desktop.action.pairPhone'), shows: text('desktop.pair.waitingNetwork') };
      const preferences = { overlay: 'preferences', title: text('desktop.preferences.title'), shows: text('desktop.preferences.previewNote') };
      const buttons = [
        { name: text('desktop.preferences.title'), ...preferences, within: 'complementary' },
        { name: text('desktop.preferences.title'), ...preferences, within: 'banner' },
        { name: `${text('desktop.action.pairPhone')} ${text('desktop.tunnel.off')}`, ...pairing, within: 'complementary' },
        { name: text('desktop.tunnel.off'), ...pairing, within: 'banner' },
      ];
      for (const button of buttons) {
        await page.getByRole(button.within).getByRole('button', { name: button.name, exact: true }).click();
        await page.waitForSelector('[data-overlay]');
        const [shown, ...others] = await openOverlays(page);
        assert.deepEqual(others, [], `${button.within} button ${button.name}`);
        assert.deepEqual(
          { ...shown, text: undefined },
          { overlay: button.overlay, section: null, title: button.title, text: undefined },
          `${button.within} button ${button.name}`,
        );
        assert.ok(shown.text.includes(button.shows), `${button.name}: ${shown.text}`);
        await closeOverlay(page);
      }
      assert.equal(await page.getByRole('banner').getByRole('button', { name: text('desktop.action.reloadBrowser'), exact: true }).count(), 1);
      await page.getByRole('banner').getByRole('button', { name: text('desktop.action.search'), exact: true }).click();
      const palette = page.getByRole('dialog', { name: text('desktop.palette.title'), exact: true });
      await palette.waitFor();
      await page.keyboard.press('Escape');
      await palette.waitFor({ state: 'detached' });

      const toolbar = await page.evaluate(() => {
        const status = document.querySelector('.mac-tunnel-status');
        const search = document.querySelector('.mac-toolbar__search');
        return {
          status: [status.className, status.title, status.textContent],
          search: [search.title, search.textContent],
          slot: document.getElementById('mac-toolbar-slot')?.className,
          notchButton: document.querySelector('.mac-toolbar__notch') !== null,
        };
      });
      assert.deepEqual(toolbar, {
        status: ['mac-tunnel-status is-idle', text('desktop.action.pairPhone'), text('desktop.tunnel.off')],
        search: [text('desktop.palette.title'), `${text('desktop.action.search')}Ctrl Shift K`],
        slot: 'mac-toolbar-slot',
        notchButton: false,
      });
      assert.deepEqual(await openOverlays(page), []);
      await env.screenshot(page, 'desktop-frame-buttons');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'narrow_window_drops_the_network_button_name',
    async (page, env) => {
      await page.setViewportSize({ width: 800, height: 600 });
      await boot(page, `${env.origin}/index.html`);
      const status = page.getByRole('banner').getByRole('button', { name: text('desktop.tunnel.off'), exact: true });
      await status.waitFor();
      const label = await page.locator('.mac-tunnel-status__label').boundingBox();
      assert.ok(label.width <= 1 && label.height <= 1, `the label still takes ${label.width} x ${label.height}`);
    },
  ],
  [
    'window_events_of_other_modules_are_not_heard',
    async (page, env) => {
      await boot(page, `${env.origin}/index.html#terminais`);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:pair-device')));
      await page.waitForSelector('[data-overlay=pair]');
      await closeOverlay(page);

      await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:network-diagnostics')));
      await page.waitForFunction((title) => document.getElementById('topbarTitle').textContent === title, text('desktop.view.devices.label'));
      assert.deepEqual(await page.evaluate(() => [location.hash, localStorage.getItem('quenda_view')]), ['#dispositivos', 'dispositivos']);
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'search_shortcut_is_labelled_for_another_platform',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: { ...LINUX_PLATFORM, os: 'macos', isMac: true } } });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      assert.equal(await page.locator('.mac-toolbar__search-key').textContent(), '⌘K');
    },
  ],
  [
    'usage_bar_notices_are_lost_or_its_show_button_stays',
    async (page, env) => {
      const errors = collectErrors(page);
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        notch_state: { value: { prefs: { visibility: 'hidden' }, profiles: [], allProfiles: [] } },
        notch_set_visibility: { value: 'open' },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      const show = page.getByRole('button', { name: text('desktop.notch.action.show'), exact: true });
      await show.waitFor();
      await show.click();
      await show.waitFor({ state: 'detached' });
      assert.deepEqual(
        (await nativeCalls(page, 'notch_set_visibility')).map((call) => call.args),
        [{ visibility: 'open' }],
      );

      await emitNativeEvent(page, 'notch://prefs', { visibility: 'hidden' });
      await show.waitFor();

      // The notice opens Preferences at the usage bar's settings.
      await emitNativeEvent(page, 'notch://open-settings', null);
      await page.waitForSelector('[data-overlay="preferences"]');
      assert.deepEqual((await openOverlays(page)).map(({ overlay, section }) => ({ overlay, section })), [{ overlay: 'preferences', section: 'notch' }]);
      await closeOverlay(page);

      // A session the page does not know: the view still changes, and nothing fails.
      await page.getByRole('button', { name: text('desktop.view.devices.label'), exact: true }).click();
      await emitNativeEvent(page, 'notch://focus-session', { ptyTag: 's1' });
      await page.waitForFunction((title) => document.getElementById('topbarTitle').textContent === title, text('view.terminais.label'));
      await page.waitForFunction(() => location.hash === '#terminais');
      assert.deepEqual(errors, []);
      // Once by the bar, once by the shell's preferences store, once by the opened Preferences.
      assert.equal((await commandsSent(page)).filter((cmd) => cmd === 'notch_state').length, 3);
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'first_start_hides_the_assistant_or_marks_it_done_unfinished',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM } });
      await boot(page, `${env.origin}/index.html`);
      await page.getByRole('dialog', { name: text('desktop.onboarding.welcome'), exact: true }).waitFor();
      assert.equal(await page.getByRole('button', { name: text('shared.action.close'), exact: true }).count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('quenda_onboarding_complete')), null);
    },
  ],
  [
    'page_switches_with_other_values_load_nothing_and_the_page_boots_quietly',
    async (page, env) => {
      const errors = collectErrors(page);
      await boot(page, `${env.origin}/index.html?network-check=yes&quenda_selftest=`);
      assert.equal(await page.title(), 'Quenda');
      assert.deepEqual(errors, []);
      page.removeAllListeners('console');
      page.removeAllListeners('pageerror');
    },
  ],
  [
    'selftest_with_an_incomplete_run_folder_answer_fails_its_script_and_quits_once_however_often_it_loads',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, app_selftest_paths: { value: { root: '/tmp/quenda-selftest-run' } } });
      await boot(page, `${env.origin}/index.html?quenda_selftest=1`);
      await page.waitForFunction(() => document.title === 'SELFTEST FAIL');
      const result = await page.evaluate(() => window.__QUENDA_SELFTEST_RESULT__);
      assert.equal(result.ok, false);
      assert.deepEqual(result.results, [{ name: 'roteiro', ok: false, detail: 'app_selftest_paths devolveu um contrato incompleto' }]);
      assert.equal(result.platform, 'linux');
      assert.equal(result.shellFlavor, null);
      assert.equal(await page.evaluate(() => window.__QUENDA_SELFTEST_RUNNING__), true);
      assert.equal(await page.evaluate(() => window.__QUENDA_SELFTEST_PROGRESS__.results.length), 1);
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'app_request_quit'));
      // The runner's module run a second time in the same window finds the run done.
      await page.evaluate(async () => {
        const chunk = performance.getEntriesByType('resource').find((entry) => /\/assets\/selftest-[^/]*\.js$/.test(entry.name));
        await import(`${chunk.name}?again`);
      });
      // Nothing more is written or asked once the program was told to quit.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.equal((await nativeCalls(page, 'app_request_quit')).length, 1);
      assert.equal((await nativeCalls(page, 'app_selftest_paths')).length, 1);
      assert.deepEqual(await nativeCalls(page, 'fs_write_text'), []);
      assert.deepEqual(await nativeCalls(page, 'pty_spawn'), []);
    },
  ],
];
