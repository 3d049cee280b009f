// The development browser panel of the built page, its native side a stand-in whose
// `browser_start` answers the endpoint of a real headless shell open to the test page's origin:
// the page drawn on the canvas, typing into a field of it, and the end of Chromium as the native
// side reports it. One headless shell serves the whole group.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { startHeadlessShell } from './headless-shell.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls, releaseHeld } from './native-side.mjs';

const SESSION = 's_web';
const FOLDER = '/home/tester/web';
const BOOT_BOUND_MS = 30_000;
// A page with a field in its top left corner, reached by typing its address.
const FIELD_PAGE = `data:text/html,${encodeURIComponent('<title>Campo</title><body style="margin:0;background:#2a7"><input id="f" style="width:320px;height:48px;font-size:24px">')}`;

let shell = null;
async function headlessShell(origin) {
  shell ??= await startHeadlessShell({ allowOrigin: origin });
  return shell;
}

export async function stopDevBrowserShell() {
  await shell?.close();
  shell = null;
}

async function openView(page, env) {
  const browser = await headlessShell(env.origin);
  await installNativeSide(page, env, {
    app_platform: { value: LINUX_PLATFORM },
    pty_list: { value: [] },
    browser_list: { value: [] },
    browser_start: {
      held: true,
      value: { sessionId: SESSION, wsUrl: browser.wsUrl, port: browser.port, pid: browser.pid, portOwner: 'self', portOwnerSession: null, binary: '/usr/lib/chromium/chromium-headless-shell' },
    },
  });
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate(
    ([id, cwd]) =>
      localStorage.setItem('quenda_terminals', JSON.stringify({ version: 2, selectedId: id, recent: [], sessions: [{ id, cwd, name: 'web', customName: false, pinned: false, createdAt: 1 }] })),
    [SESSION, FOLDER],
  );
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(`${env.origin}/index.html?onboarding=skip`);
  await page.waitForSelector('.mac-window.is-booted', { timeout: BOOT_BOUND_MS });
  await page.waitForSelector('#view-terminais .terminais-work__browser');
  return browser;
}

// Whether the canvas holds a drawn picture: its middle pixel is opaque.
const pictureDrawn = () => {
  const canvas = document.querySelector('.terminais-browser__canvas');
  if (!canvas || canvas.width === 0) return false;
  const pixel = canvas.getContext('2d').getImageData(Math.floor(canvas.width / 2), Math.floor(canvas.height / 2), 1, 1).data;
  return pixel[3] === 255;
};

export const devBrowserTests = [
  [
    'the_session_browser_draws_its_page_takes_typing_and_says_when_chromium_ends',
    async (page, env) => {
      const browser = await openView(page, env);
      await page.locator('.terminais-work__browser').click();
      const overlay = page.locator('.terminais-browser__overlay');
      await overlay.filter({ hasText: text('terminal.browser.openingChromium') }).waitFor();
      const [start] = await nativeCalls(page, 'browser_start');
      assert.deepEqual({ ...start.args, width: undefined, height: undefined }, { sessionId: SESSION, cwd: FOLDER, origin: env.origin, startUrl: '', width: undefined, height: undefined });
      await releaseHeld(page, 'browser_start');
      await overlay.waitFor({ state: 'detached' });
      // A blank page asks for an address; the one typed there loads and is drawn.
      const address = page.locator('.terminais-browser__url input');
      await page.waitForFunction(() => document.activeElement === document.querySelector('.terminais-browser__url input'));
      assert.equal(await page.locator('.terminais-browser__port-number').textContent(), String(browser.port));
      await address.fill(FIELD_PAGE);
      await address.press('Enter');
      await page.waitForFunction(pictureDrawn);
      await page.waitForFunction(() => document.querySelector('.terminais-browser__canvas')?.getAttribute('aria-label')?.includes('Campo'));

      // A click on the field in the picture and keys typed on the canvas reach the page.
      const canvas = await page.locator('.terminais-browser__canvas').boundingBox();
      await page.mouse.click(canvas.x + 40, canvas.y + 20);
      await page.keyboard.type('quenda 42');
      const typed = async () => browser.evaluate(`document.getElementById('f')?.value ?? ''`, (url) => url.startsWith('data:'));
      for (let tries = 0; (await typed()) !== 'quenda 42'; tries++) {
        assert.ok(tries < 300, `the field holds ${JSON.stringify(await typed())}`);
        await page.waitForTimeout(50);
      }
      await env.screenshot(page, 'dev-browser-page');

      // Chromium ended by a signal: its text, and the way to open it again.
      await emitNativeEvent(page, 'browser://exit', { sessionId: SESSION, pid: browser.pid, code: null, signal: 9, stderrTail: '' });
      await overlay.filter({ hasText: text('terminal.browser.exitedSignal').replace('{signal}', '9') }).waitFor();
      await overlay.getByRole('button', { name: text('terminal.browser.reopen') }).waitFor();
      await env.screenshot(page, 'dev-browser-exited');
    },
  ],
];
