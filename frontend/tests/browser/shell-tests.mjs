// The built desktop page booting in Chromium: in a plain browser, and against the stand-in native
// side of the desktop window.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, installNativeSide, nativeCalls } from './native-side.mjs';
import { bootPage } from './boot.mjs';

const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';

// The network client starts beside the boot, in its own time; its calls are checked with the
// network.
const NETWORK_COMMANDS = ['get_preferences', 'tunnel_call'];

function collectErrors(page) {
  const errors = [];
  page.on('console', (message) => message.type() === 'error' && errors.push(`console: ${message.text()}`));
  page.on('pageerror', (error) => errors.push(`page: ${error.message}`));
  return errors;
}

// Writes down, as it happens, when #root is first filled and what the animated splash does.
function recordBoot() {
  const timeline = [];
  Object.defineProperty(window, '__bootTimeline', { value: timeline });
  const cover = (element) => {
    const rect = element.getBoundingClientRect();
    return rect.left <= 0 && rect.top <= 0 && rect.right >= innerWidth && rect.bottom >= innerHeight;
  };
  new MutationObserver(() => {
    const root = document.getElementById('root');
    const splash = document.querySelector('.mac-splash');
    const seen = (what) => timeline.some((entry) => entry.what === what);
    if (root?.childElementCount && !seen('root')) {
      timeline.push({ what: 'root', bootHidden: getComputedStyle(document.getElementById('boot')).display === 'none' });
    }
    if (splash && !seen('splash')) timeline.push({ what: 'splash', covers: cover(splash), background: getComputedStyle(splash).backgroundColor });
    if (splash?.classList.contains('is-leaving') && !seen('leaving')) timeline.push({ what: 'leaving' });
    if (!splash && seen('splash') && !seen('gone')) timeline.push({ what: 'gone' });
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
}

async function bootToReady(page, url) {
  await page.addInitScript(recordBoot);
  await bootPage(page, url);
  return page.evaluate(() => window.__bootTimeline);
}

// The commands the boot sent, read once the runtime's start-up has ended (its prune comes last;
// what follows it is the runtime's periodic list sync). The boot waits at most 1.5 s for the
// runtime, so on a busy machine the window may be grown before the runtime asks for its list: the
// growth is given apart, with whether it waited for splash_ready as it must.
async function bootCommands(page) {
  await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_prune'));
  const commands = (await nativeCalls(page)).map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:') && !NETWORK_COMMANDS.includes(cmd));
  const grows = commands.filter((cmd) => cmd === 'window_grow').length;
  const boot = commands.slice(0, commands.indexOf('pty_prune') + 1);
  return {
    others: boot.filter((cmd) => cmd !== 'window_grow' && !SIDE_QUESTIONS.includes(cmd)),
    // Each asked once, whenever the parts that ask them mount.
    sideQuestions: SIDE_QUESTIONS.map((name) => commands.filter((cmd) => cmd === name).length),
    grows,
    grewAfterSplashReady: grows === 0 || commands.indexOf('window_grow') > commands.indexOf('splash_ready'),
  };
}
// The usage bar and the shell's notch preferences each read the usage state once.
const BOOT_COMMANDS = ['app_platform', 'notch_state', 'app_set_locale', 'notch_state', 'splash_ready', 'pty_list', 'pty_prune'];
// Questions the boot's order does not decide: the commands the native side lacks, and the data
// folder's state for its banner.
const SIDE_QUESTIONS = ['app_commands', 'app_data_folder'];

const frameState = (page) =>
  page.evaluate(() => ({
    platform: document.documentElement.dataset.platform,
    shell: document.documentElement.dataset.shell,
    theme: document.documentElement.dataset.theme,
    lang: [document.documentElement.lang, document.documentElement.dataset.locale],
    title: document.getElementById('topbarTitle')?.textContent,
    sub: document.getElementById('topbarSub')?.textContent,
    active: [...document.querySelectorAll('.mac-nav-item.is-active')].map((item) => item.textContent),
    stateViews: document.querySelectorAll('#content .mac-state').length,
  }));

export const shellTests = [
  [
    'plain_browser_boot_leaves_the_splash_up',
    async (page, env) => {
      const errors = collectErrors(page);
      const timeline = await bootToReady(page, `${env.origin}/index.html`);
      assert.deepEqual(
        timeline.map((entry) => entry.what),
        ['root', 'splash', 'leaving', 'gone'],
      );
      assert.equal(timeline[0].bootHidden, true, 'the static splash stayed up over the mounted page');
      assert.equal(timeline[1].covers, true, 'the animated splash does not cover the window');
      assert.equal(timeline[1].background, 'rgb(55, 17, 47)');
      assert.deepEqual(await frameState(page), {
        platform: 'linux',
        shell: 'desktop',
        theme: 'light',
        lang: ['pt-BR', 'pt-BR'],
        title: 'Terminais',
        sub: 'Sessões, arquivos e navegador',
        active: ['Terminais'],
        stateViews: 0,
      });
      assert.equal(await page.evaluate(() => '__QUENDA_HOST__' in window), false);
      await env.screenshot(page, 'desktop-plain-browser');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'kit_styles_are_refused_by_the_page_policy',
    async (page, env) => {
      const errors = collectErrors(page);
      await bootToReady(page, `${env.origin}/index.html`);
      const styles = await page.evaluate(() => {
        const nonce = document.querySelector('style[nonce]').nonce;
        const kit = [...document.querySelectorAll('style[data-emotion]')];
        const icon = document.querySelector('.MuiSvgIcon-root');
        return {
          kitStyles: kit.length,
          withoutNonce: kit.filter((style) => style.nonce !== nonce).length,
          iconStyled: icon ? getComputedStyle(icon).userSelect : null,
        };
      });
      assert.ok(styles.kitStyles > 0, 'the kit wrote no style elements');
      assert.equal(styles.withoutNonce, 0, 'kit style elements lack the page nonce');
      assert.equal(styles.iconStyled, 'none', 'the kit styles did not apply');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'desktop_window_boot_asks_twice_or_misses_the_platform',
    async (page, env) => {
      const errors = collectErrors(page);
      // A macOS guess, so only the native answer can make the page Linux.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Emulation.setUserAgentOverride', { userAgent: MAC_AGENT });
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM, afterMs: 100 } });
      await bootToReady(page, `${env.origin}/index.html`);
      assert.deepEqual(await bootCommands(page), { others: BOOT_COMMANDS, sideQuestions: [1, 1], grows: 1, grewAfterSplashReady: true });
      const calls = await nativeCalls(page);
      assert.deepEqual(calls.find((call) => call.cmd === 'app_set_locale').args, { locale: 'pt-BR' });
      assert.equal((await frameState(page)).platform, 'linux');
      // The window follows the appearance; "system" asks for no theme of its own.
      assert.deepEqual(
        calls.filter((call) => call.cmd === 'plugin:window|set_theme').map((call) => call.args),
        [{ theme: null }],
      );
      await env.screenshot(page, 'desktop-window');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'stored_language_is_ignored_or_kept_from_the_native_side',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM } });
      await page.goto(`${env.origin}/index.html`);
      await page.evaluate(() => localStorage.setItem('quenda_language', 'es'));
      await bootToReady(page, `${env.origin}/index.html`);
      const state = await frameState(page);
      assert.deepEqual(state.lang, ['es', 'es']);
      assert.equal(state.title, 'Terminales');
      const told = (await nativeCalls(page, 'app_set_locale')).map((call) => call.args);
      assert.deepEqual(told, [{ locale: 'es' }]);
      await page.evaluate(() => localStorage.clear());
    },
  ],
  [
    'silent_native_side_keeps_the_page_on_its_splash',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { never: true }, window_grow: { never: true } });
      const timeline = await bootToReady(page, `${env.origin}/index.html`);
      assert.deepEqual(
        timeline.map((entry) => entry.what),
        ['root', 'splash', 'leaving', 'gone'],
      );
      assert.deepEqual(await bootCommands(page), { others: BOOT_COMMANDS, sideQuestions: [1, 1], grows: 1, grewAfterSplashReady: true });
    },
  ],
  [
    'splash_switch_boot_grows_the_window',
    async (page, env) => {
      await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM } });
      await page.goto(`${env.origin}/index.html?boot=splash`);
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'splash_ready'));
      // Well past the point where a normal boot has grown the window.
      await page.waitForTimeout(2000);
      assert.deepEqual(await bootCommands(page), { others: BOOT_COMMANDS, sideQuestions: [1, 1], grows: 0, grewAfterSplashReady: true });
      assert.equal(await page.locator('.mac-splash:not(.is-leaving)').count(), 1);
      assert.equal(await page.locator('.mac-window.is-booting').count(), 1);
    },
  ],
  [
    'theme_ignores_a_system_colour_scheme_change',
    async (page, env) => {
      await page.emulateMedia({ colorScheme: 'light' });
      await bootToReady(page, `${env.origin}/index.html`);
      const look = () =>
        page.evaluate(() => ({
          theme: document.documentElement.dataset.theme,
          scheme: document.documentElement.style.colorScheme,
          background: getComputedStyle(document.querySelector('.mac-window')).backgroundColor,
          loadedOnce: window.__sameDocument === true,
        }));
      await page.evaluate(() => {
        window.__sameDocument = true;
      });
      assert.deepEqual(await look(), { theme: 'light', scheme: 'light', background: 'rgb(255, 255, 255)', loadedOnce: true });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      assert.deepEqual(await look(), { theme: 'dark', scheme: 'dark', background: 'rgb(28, 28, 30)', loadedOnce: true });
      await env.screenshot(page, 'desktop-dark');

      // An explicit choice no longer follows the system, and is stored.
      await page.click('.mac-tool--appearance');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.emulateMedia({ colorScheme: 'dark' });
      assert.equal((await look()).theme, 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('quenda_theme')), 'light');
      await page.evaluate(() => localStorage.removeItem('quenda_theme'));
    },
  ],
  [
    'views_are_routed_or_stored_wrong',
    async (page, env) => {
      await page.goto(`${env.origin}/index.html`);
      await page.evaluate(() => localStorage.setItem('quenda_view', 'terminais'));
      await bootToReady(page, `${env.origin}/index.html#dispositivos`);
      const route = () =>
        page.evaluate(() => ({
          title: document.getElementById('topbarTitle').textContent,
          stored: localStorage.getItem('quenda_view'),
          hash: location.hash,
          history: history.length,
        }));
      const start = await route();
      assert.deepEqual({ ...start, history: undefined }, { title: 'Dispositivos', stored: 'terminais', hash: '#dispositivos', history: undefined });

      await page.evaluate(() => {
        location.hash = '#terminais';
      });
      await page.waitForFunction(() => document.getElementById('topbarTitle').textContent === 'Terminais');
      assert.equal((await route()).stored, 'terminais', 'a hash change was stored');
      const beforeNavigate = (await route()).history;

      await page.click('.mac-nav-item:has-text("Dispositivos")');
      await page.waitForFunction(() => document.getElementById('topbarTitle').textContent === 'Dispositivos');
      assert.deepEqual(await route(), { title: 'Dispositivos', stored: 'dispositivos', hash: '#dispositivos', history: beforeNavigate });

      await page.getByRole('button', { name: text('desktop.action.toggleSidebar'), exact: true }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('quenda_sidebar')), 'true');
      assert.equal(await page.locator('.mac-sidebar.is-hidden').count(), 1);
      await page.evaluate(() => localStorage.clear());
    },
  ],
];
