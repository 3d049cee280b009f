// A phone for tests of the real desktop: Chromium in a phone-sized touch context on the phone page
// of a `mobile` folder, which this program serves on loopback, driven one step at a time.
//
//   node tests/browser/phone-driver.mjs <mobile folder> <screenshot folder>
//
// Each line on standard input is a step {step, ...arguments}; each answer is one line on standard
// output, {ok: true, value} or {ok: false, error} with what the page reported as going wrong. The
// program ends, its browser closed, when its input ends.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchChromium } from './chromium.mjs';
import { PHONE_CONTEXT, phoneApp } from './phone-app.mjs';
import { startStaticServer } from './static-server.mjs';

const [folder, screenshots] = process.argv.slice(2);
if (!folder || !screenshots) {
  console.error('usage: phone-driver.mjs <mobile folder> <screenshot folder>');
  process.exit(2);
}
// Within the desktop test's own patience: a step that hangs fails here first, with the page's words.
const STEP_TIMEOUT_MS = 60_000;

await mkdir(screenshots, { recursive: true });
const server = await startStaticServer(folder);
const browser = await launchChromium();
const context = await browser.newContext(PHONE_CONTEXT);
await context.addInitScript(phoneApp, {});
const page = await context.newPage();
page.setDefaultTimeout(STEP_TIMEOUT_MS);
const complaints = [];
page.on('console', (message) => message.type() === 'error' && complaints.push(`console: ${message.text()}`));
page.on('pageerror', (error) => complaints.push(`uncaught: ${error.message}`));

const card = (name) => page.locator('.phone-terminal__cards').getByRole('button', { name: new RegExp(`^${name}\\b`) }).first();
const cardNames = () => page.locator('.phone-terminal__cards .terminais-card__name').allTextContents();
const screen = () =>
  page.evaluate(() =>
    [...(document.querySelector('.phone-terminal__host .xterm-rows')?.children ?? [])].map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()),
  );

const steps = {
  // Opens the page on `bridge` and waits for the welcome and for each of `sessions` in the list;
  // answers the names listed.
  async open({ bridge, sessions = [] }) {
    await page.goto(`${server.origin}/mobile.html?bridge=${encodeURIComponent(bridge)}`);
    await page.locator('.ios-header').waitFor({ state: 'detached' });
    for (const name of sessions) await card(name).waitFor();
    return cardNames();
  },
  // Shows the terminal of session `name` and waits until the phone holds it.
  async enter({ name }) {
    await card(name).tap();
    await page.locator('.phone-terminal--terminal').waitFor();
    await page.locator('.phone-terminal__area:not(.is-elsewhere)').waitFor();
    return null;
  },
  // Types `text` on the shown terminal with the keyboard, then Enter.
  async type({ text }) {
    await page.locator('.phone-terminal__host .xterm').tap();
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
    return null;
  },
  // Waits until the shown terminal's screen has the line `line`; answers the screen.
  async line({ line }) {
    await page.waitForFunction(
      (wanted) =>
        [...(document.querySelector('.phone-terminal__host .xterm-rows')?.children ?? [])].some(
          (row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd() === wanted,
        ),
      line,
    );
    return screen();
  },
  // One pane back: preview → files → terminal → list.
  async back() {
    await page.locator('.phone-terminal__back').tap();
    return null;
  },
  async list() {
    await page.locator('.phone-terminal--list').waitFor();
    return cardNames();
  },
  // Opens the shown terminal's files pane; answers the names of its first level.
  async files() {
    await page.getByRole('button', { name: 'Arquivos da sessão' }).tap();
    const entries = page.getByRole('treeitem');
    await entries.first().waitFor();
    return entries.evaluateAll((items) => items.map((item) => item.getAttribute('aria-label') ?? item.textContent.trim()));
  },
  // Ends session `name` from the list through its menu and the confirmation; waits until its card
  // is gone from a settled list.
  async close({ name }) {
    await page.locator('.phone-terminal--list').waitFor();
    await page.getByRole('button', { name: `Ações de ${name}`, exact: true }).tap();
    await page.getByRole('menuitem', { name: 'Encerrar sessão' }).tap();
    await page.getByRole('dialog', { name: `Encerrar ${name}?` }).getByRole('button', { name: 'Encerrar sessão' }).tap();
    // The list is drawn again after the close: it has settled once it shows the other sessions
    // without this one, or its empty state.
    await page.waitForFunction((gone) => {
      const names = [...document.querySelectorAll('.phone-terminal__cards .terminais-card__name')].map((item) => item.textContent);
      return names.length > 0 ? !names.includes(gone) : document.querySelector('.phone-terminal__empty') !== null;
    }, name);
    return cardNames();
  },
  async screenshot({ name }) {
    await page.screenshot({ path: join(screenshots, `${name}.png`) });
    return null;
  },
};

const answer = (reply) => process.stdout.write(`${JSON.stringify(reply)}\n`);
for await (const text of createInterface({ input: process.stdin })) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    answer({ ok: false, error: `not a step: ${text}` });
    continue;
  }
  const run = steps[request.step];
  if (!run) {
    answer({ ok: false, error: `no step "${request.step}"; the steps are ${Object.keys(steps).join(', ')}` });
    continue;
  }
  complaints.length = 0;
  try {
    answer({ ok: true, value: (await run(request)) ?? null });
  } catch (error) {
    // What the phone showed then, for whoever looks into the failure.
    await page.screenshot({ path: join(screenshots, `phone-real-failed-${request.step}.png`) }).catch(() => {});
    answer({ ok: false, error: [String(error?.message ?? error), ...complaints.slice(-10)].join('\n') });
  }
}
await context.close().catch(() => {});
await browser.close();
await server.close();
