// Preferences and the first-run assistant in the built desktop page.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls } from './native-side.mjs';

const BOOT_BOUND_MS = 30_000;

async function boot(page, url) {
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(url);
  await page.waitForSelector('.mac-window.is-booted', { timeout: BOOT_BOUND_MS });
  await page.waitForSelector('.mac-splash', { state: 'detached', timeout: BOOT_BOUND_MS });
}

const STORED = {
  appearance: 'system',
  terminal: { shell: null, args: [], lang: null, pathPrefix: [] },
  projectRoots: ['/home/tester/alfa', '/home/tester/beta'],
  devBrowser: { chromiumPath: null },
  window: { backdrop: 'auto' },
  network: { desktopName: 'Estação', requireApproval: false, keepAwakeWhilePaired: false },
  notch: { visibility: 'open' },
};

export const preferencesTests = [
  [
    'preferences_open_away_from_the_notch_or_let_the_last_folder_go',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        get_preferences: { value: STORED },
        app_shell: { value: { path: '/bin/bash', args: ['-l'], flavor: 'posix' } },
        app_paths: { value: { preferences: '/home/tester/.config/br.com.halvert.quenda/preferences.json', data: '/home/tester/.local/share/br.com.halvert.quenda', logs: '/home/tester/.local/share/br.com.halvert.quenda/logs' } },
        notch_state: { value: { prefs: { visibility: 'open' }, profiles: [], allProfiles: [] } },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await emitNativeEvent(page, 'notch://open-settings', null);
      const dialog = page.getByRole('dialog', { name: text('desktop.preferences.title') });
      await dialog.waitFor();
      await page.waitForSelector('#prefs-notch');
      // The notch section's top meets the top of the scrolled content.
      await page.waitForFunction(() => {
        const section = document.getElementById('prefs-notch');
        const content = section?.closest('.MuiDialogContent-root');
        return section && content && content.scrollTop > 0 && Math.abs(section.getBoundingClientRect().top - content.getBoundingClientRect().top) < 40;
      });
      const headings = await page.locator('.mac-prefs__heading').allTextContents();
      assert.ok(!headings.includes(text('desktop.preferences.window')), headings.join(', '));
      assert.ok(headings.includes(text('desktop.preferences.updates')));

      const removes = page.locator('.mac-prefs__folder button');
      assert.equal(await removes.count(), 2);
      assert.equal(await removes.first().isDisabled(), false);
      await removes.first().click();
      await page.waitForFunction(() => document.querySelectorAll('.mac-prefs__folder').length === 1);
      assert.equal(await removes.first().isDisabled(), true);

      // The computer name keeps a typed tab; what is saved has a blank instead.
      await dialog.getByRole('textbox', { name: text('desktop.preferences.computerName') }).fill('Meu\tnotebook');
      await dialog.getByRole('button', { name: text('desktop.preferences.saveChanges') }).click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'set_preferences'));
      const [saved] = await nativeCalls(page, 'set_preferences');
      assert.deepEqual(saved.args.next.projectRoots, ['/home/tester/beta']);
      assert.equal(saved.args.next.network.desktopName, 'Meu notebook');
    },
  ],
  [
    'onboarding_steps_skip_the_probe_or_lose_the_pairing',
    async (page, env) => {
      await boot(page, `${env.origin}/index.html?onboarding=1`);
      const assistant = page.locator('.mac-onboarding');
      await assistant.getByRole('button', { name: text('desktop.onboarding.configureStudio') }).click();
      const next = assistant.getByRole('button', { name: text('desktop.action.continue') });
      // The standard "Projects" folder of the plain browser's stand-in is preselected.
      await assistant.getByText(text('desktop.onboarding.included')).waitFor();
      await next.click();
      assert.equal(await next.isDisabled(), true);
      await assistant.getByRole('button', { name: text('desktop.onboarding.testShell') }).click();
      await assistant.getByText(text('desktop.onboarding.approved'), { exact: true }).waitFor();
      await next.click();
      await assistant.getByText(text('desktop.onboarding.factPairing'), { exact: true }).waitFor();
      await next.click();
      await assistant.getByRole('button', { name: text('desktop.onboarding.openFirstSession') }).waitFor();
      await assistant.getByRole('button', { name: text('desktop.action.pairPhone') }).click();
      await page.waitForSelector('[data-overlay="pair"]');
      await assistant.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('quenda_onboarding_complete')), '1');
      await page.evaluate(() => localStorage.clear());
    },
  ],
];
