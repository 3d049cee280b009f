// What the built desktop page shows of the work this build does not carry: no button, view,
// shortcut label or overlay that leads to "not available", and none of the native side's own
// words when a command answers that it is not built.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, answerLaterLoads, installNativeSide } from './native-side.mjs';

const BOOT_BOUND_MS = 30_000;

async function boot(page, url) {
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(url);
  await page.waitForSelector('.mac-window.is-booted', { timeout: BOOT_BOUND_MS });
  await page.waitForSelector('.mac-splash', { state: 'detached', timeout: BOOT_BOUND_MS });
}

async function seedStorage(page, env, key, value) {
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate(([key, value]) => localStorage.setItem(key, JSON.stringify(value)), [key, value]);
}

const notAvailable = (command) => `command \`${command}\` is not available in this build`;

// The native side's words that must never reach the page, whatever it shows.
async function pageSaysNothingInternal(page) {
  const shown = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(shown, /not available|command `/);
  assert.ok(!shown.includes(text('desktop.common.unavailable')), shown);
}

// One saved session the stand-in native side knows nothing about: it comes back disconnected.
const ONE_SESSION = {
  version: 2,
  selectedId: 's_a',
  recent: [],
  sessions: [{ id: 's_a', cwd: '/home/tester/alfa', name: 'alfa', customName: false, pinned: false, createdAt: 1 }],
};

const card = (page) => page.locator('#view-terminais .terminais-card').first();
const revealEntry = (page) => page.locator('.terminais-menu [role="menuitem"]', { hasText: text('terminal.menu.openFolder') });

async function openSessionMenu(page) {
  await card(page).click();
  await card(page).locator('.terminais-card__menu').click();
  await page.waitForSelector('.terminais-menu[role="menu"]');
}

async function closeMenu(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.terminais-menu', { state: 'detached' });
}

export const unbuiltTests = [
  [
    'frame_leads_to_overlays_and_views_this_build_lacks',
    async (page, env) => {
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        app_commands: { value: { missing: ['tunnel_call', 'notch_state', 'notch_set_visibility', 'browser_start', 'fs_reveal'] } },
        notch_state: { value: { prefs: { visibility: 'hidden' }, profiles: [], allProfiles: [] } },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForSelector('#view-terminais');
      assert.equal(await page.locator('[role="dialog"]').count(), 0);
      const frame = await page.evaluate(() => ({
        pair: document.querySelectorAll('.mac-sidebar__pair, .mac-tunnel-status').length,
        preferences: document.querySelectorAll('.mac-sidebar__settings, .mac-toolbar__preferences').length,
        // The palette is built: its button and the key that opens it are there.
        search: document.querySelectorAll('.mac-toolbar__search, .mac-toolbar__search-key').length,
        reload: document.querySelectorAll('.mac-toolbar__reload').length,
        notch: document.querySelectorAll('.mac-toolbar__notch, aside.notch').length,
        views: [...document.querySelectorAll('.mac-nav-item')].map((item) => item.textContent),
        appearance: document.querySelectorAll('.mac-tool--appearance').length,
      }));
      assert.deepEqual(frame, { pair: 0, preferences: 2, search: 2, reload: 0, notch: 0, views: [text('view.terminais.label')], appearance: 1 });

      // Other modules' requests for what is not built change nothing, and a stored or typed
      // address of the missing view opens the Terminals view.
      await page.evaluate(() => {
        window.dispatchEvent(new CustomEvent('quenda:pair-device'));
        window.dispatchEvent(new CustomEvent('quenda:network-diagnostics'));
      });
      await page.evaluate(() => (location.hash = '#dispositivos'));
      await page.waitForFunction(() => location.hash === '#dispositivos');
      assert.equal(await page.locator('#topbarTitle').textContent(), text('view.terminais.label'));
      assert.equal(await page.locator('[role="dialog"]').count(), 0);
      await pageSaysNothingInternal(page);
      await env.screenshot(page, 'desktop-frame-unbuilt');
      assert.deepEqual(errors, []);
    },
  ],
  // Whatever form the native side answers "not available" in, the user reads the catalogue's words
  // at most once, and the entry point is gone afterwards.
  ...[
    ['text', notAvailable('fs_reveal')],
    ['command_error', { code: 'unsupported', message: notAvailable('fs_reveal') }],
    ['rpc_problem', { code: 'unsupported', message: notAvailable('fs_reveal'), retryable: false }],
  ].map(([form, error]) => [
    `not_available_answer_as_${form}_reaches_the_page_in_the_native_words`,
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        // The list of missing commands could not be had: only the answer itself tells.
        app_commands: { error: 'unreadable' },
        pty_list: { value: [] },
        fs_reveal: { error },
      });
      await seedStorage(page, env, 'quenda_terminals', ONE_SESSION);
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await openSessionMenu(page);
      await revealEntry(page).click();
      const toast = page.locator('.mac-toast');
      await toast.waitFor();
      assert.equal(await toast.textContent(), text('shared.command.notCarried'));
      await pageSaysNothingInternal(page);

      await openSessionMenu(page);
      assert.equal(await revealEntry(page).count(), 0);
      // The separators around the entry that went are not left doubled.
      const kinds = await page.evaluate(() => [...document.querySelectorAll('.terminais-menu > *')].map((item) => item.getAttribute('role')));
      assert.ok(!kinds.join(' ').includes('separator separator'), kinds.join(' '));
      await closeMenu(page);
    },
  ]),
  [
    'missing_command_named_at_start_still_offers_its_entry',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        app_commands: { value: { missing: ['fs_reveal'] } },
        pty_list: { value: [] },
      });
      await seedStorage(page, env, 'quenda_terminals', ONE_SESSION);
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await openSessionMenu(page);
      assert.equal(await revealEntry(page).count(), 0);
      assert.equal(await page.locator('.terminais-menu [role="menuitem"]', { hasText: text('terminal.explorer.copyPath') }).count(), 1);
      await closeMenu(page);
      const calls = await page.evaluate(() => window.__nativeCalls.map((call) => call.cmd));
      assert.ok(!calls.includes('fs_reveal'), calls.join(' '));
    },
  ],
  [
    'unwritable_data_folder_is_not_said',
    async (page, env) => {
      const reason = 'sem permissão de gravação';
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        app_data_folder: { value: { path: '/home/tester/.local/share/quenda', writable: false, reason } },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      const banner = page.getByRole('alert').filter({ hasText: '/home/tester/.local/share/quenda' });
      await banner.waitFor();
      assert.equal(
        await banner.locator('.mac-data-banner__text').textContent(),
        text('desktop.dataFolder.unwritable').replace('{folder}', '/home/tester/.local/share/quenda').replace('{reason}', reason),
      );
      // The view below starts where the banner ends.
      const [bannerBox, viewBox] = await Promise.all([banner.boundingBox(), page.locator('#view-terminais').boundingBox()]);
      assert.ok(viewBox.y >= bannerBox.y + bannerBox.height - 1, `${JSON.stringify(bannerBox)} ${JSON.stringify(viewBox)}`);
      await banner.getByRole('button', { name: text('shared.action.close') }).click();
      await banner.waitFor({ state: 'detached' });

      // A writable folder says nothing.
      await answerLaterLoads(page, { app_data_folder: { value: { path: '/home/tester/.local/share/quenda', writable: true, reason: null } } });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForSelector('#view-terminais');
      assert.equal(await page.locator('.mac-data-banner').count(), 0);
    },
  ],
];
