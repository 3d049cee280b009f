// Browser tests of the sessions column and its cards, on its fixture page: in demo mode, and over
// the stand-in native side with sessions saved by an earlier run.
import assert from 'node:assert/strict';
import { LINUX_PLATFORM, installNativeSide } from './native-side.mjs';

async function openColumn(page, env, query = '') {
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${env.fixture('sessions')}${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true' && document.querySelector('.terminais-card')).catch((error) => {
    throw new Error(`the column never showed its cards: ${errors.join('; ') || 'no page error'}`, { cause: error });
  });
  return errors;
}

const shownNames = (page) => page.$$eval('#terminais-sessions .terminais-card .terminais-card__name', (names) => names.map((name) => name.textContent));
// The list redraws after the runtime's change notice, a moment after the key or the drop.
async function waitForNames(page, names, count = names.length) {
  try {
    await page.waitForFunction(
      ([names, count]) => [...document.querySelectorAll('#terminais-sessions .terminais-card__name')].slice(0, count).map((name) => name.textContent).join('\n') === names.join('\n'),
      [names, count],
    );
  } catch (error) {
    throw new Error(`the list shows ${JSON.stringify(await shownNames(page))}, not ${JSON.stringify(names)}`, { cause: error });
  }
}
const card = (page, name) => page.locator('.terminais-card', { has: page.locator('.terminais-card__name', { hasText: name }) });
// The element's box once it stays put for 100 ms: the column's rows enter and settle in a moment,
// longer on a busy machine.
async function settledBox(locator) {
  let last = await locator.boundingBox();
  for (let tries = 0; tries < 50; tries++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const box = await locator.boundingBox();
    if (JSON.stringify(box) === JSON.stringify(last)) return box;
    last = box;
  }
  throw new Error(`the element never stayed put: last at ${JSON.stringify(last)}`);
}

// Sessions an earlier run saved; the native side knows none of them any more, so they come back
// disconnected.
const SAVED = ['alfa', 'beta', 'gama', 'delta'].map((name, index) => ({
  id: `s_${name}`,
  cwd: `/home/tester/Projects/${name}`,
  name,
  customName: false,
  subtitle: '',
  color: null,
  pinned: index === 0,
  createdAt: index + 1,
}));

async function openSaved(page, env) {
  await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, pty_list: { value: [] } });
  await page.addInitScript((store) => {
    if (sessionStorage.getItem('__seeded')) return;
    localStorage.clear();
    localStorage.setItem('quenda_terminals', store);
    sessionStorage.setItem('__seeded', '1');
  }, JSON.stringify({ version: 2, sessions: SAVED, selectedId: 's_beta', recent: [] }));
  return openColumn(page, env);
}

// Presses on one card and lets go over a point of another, moving like a hand would.
async function dragCard(page, from, to, where) {
  const start = await from.boundingBox();
  const end = await to.boundingBox();
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  const y = where === 'upper' ? end.y + 4 : where === 'lower' ? end.y + end.height - 4 : end.y + end.height / 2;
  await page.mouse.move(end.x + end.width / 2, y, { steps: 8 });
  await page.mouse.up();
}

export const sessionsTests = [
  [
    'search_misses_accents_or_the_home_folder',
    async (page, env) => {
      const errors = await openColumn(page, env, '?terminais=demo');
      const search = page.getByRole('textbox', { name: 'Buscar sessões' });
      const cases = [
        ['RELATORIOS ', ['relatórios']],
        ['~/Projects/site', ['site-exemplo']],
        ['servidor', ['site-exemplo']],
        ['', ['site-exemplo', 'quenda-studio', 'relatórios', 'api-exemplo', 'rascunho', 'automações']],
      ];
      for (const [query, names] of cases) {
        await search.fill(query);
        assert.deepEqual(await shownNames(page), names, `the search ${JSON.stringify(query)}`);
      }
      await search.fill('nada-assim');
      await page.getByText('Nenhuma sessão com esse nome').waitFor();
      assert.equal(await page.textContent('.terminais-pane__count'), '6', 'the head counts only the matching sessions');
      await search.press('Escape');
      assert.equal(await search.inputValue(), '');
      assert.equal((await shownNames(page)).length, 6);
      await page.waitForFunction(() => document.getAnimations().every((animation) => animation.playState !== 'running' || animation.effect?.getTiming().iterations === Infinity));
      await env.screenshot(page, 'sessions-demo-light');
      await page.evaluate(() => {
        document.documentElement.dataset.theme = 'dark';
      });
      await env.screenshot(page, 'sessions-demo-dark');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'drag_reorder_is_lost_on_reload',
    async (page, env) => {
      const errors = await openSaved(page, env);
      assert.deepEqual(await shownNames(page), ['alfa', 'beta', 'gama', 'delta']);
      await page.getByRole('button', { name: 'Reabrir 4 desconectadas' }).waitFor();

      // Onto a pinned card nothing moves, and the end marker shows only while the drag runs.
      await dragCard(page, card(page, 'delta'), card(page, 'alfa'), 'lower');
      assert.deepEqual(await shownNames(page), ['alfa', 'beta', 'gama', 'delta']);
      assert.equal(await page.locator('.terminais-sessions__dropend').count(), 0);

      await dragCard(page, card(page, 'delta'), card(page, 'beta'), 'upper');
      await waitForNames(page, ['alfa', 'delta', 'beta', 'gama']);
      assert.equal(await page.locator('.terminais-ghost').count(), 0, 'the drag label stayed on the page');
      await page.waitForFunction(() => JSON.parse(localStorage.getItem('quenda_terminals')).sessions.map((session) => session.name).join() === 'alfa,delta,beta,gama');

      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true' && document.querySelector('#terminais-sessions .terminais-card'));
      assert.deepEqual(await shownNames(page), ['alfa', 'delta', 'beta', 'gama']);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'filtered_list_gets_reordered',
    async (page, env) => {
      await openSaved(page, env);
      await page.getByRole('textbox', { name: 'Buscar sessões' }).fill('a');
      const box = await card(page, 'gama').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2, box.y - 60, { steps: 6 });
      const during = await page.evaluate(() => ({
        ghost: document.querySelectorAll('.terminais-ghost').length,
        marker: document.querySelectorAll('.terminais-sessions__dropend').length,
      }));
      await page.mouse.up();
      assert.deepEqual(during, { ghost: 0, marker: 0 });
      await card(page, 'gama').focus();
      await page.keyboard.press('Alt+ArrowUp');
      assert.deepEqual(await page.evaluate(() => window.__terminals.orderedSessions().map((session) => session.name)), ['alfa', 'beta', 'gama', 'delta']);
    },
  ],
  [
    'arrow_keys_lose_the_card_or_cross_the_pins',
    async (page, env) => {
      await openColumn(page, env, '?terminais=demo');
      const studio = card(page, 'quenda-studio');
      await studio.click();
      await page.keyboard.press('Alt+ArrowDown');
      await waitForNames(page, ['site-exemplo', 'relatórios', 'quenda-studio']);
      await page.waitForFunction(() => document.activeElement?.textContent?.includes('quenda-studio'));
      // The first unpinned card does not climb over the pinned one.
      await page.keyboard.press('Alt+ArrowUp');
      await waitForNames(page, ['site-exemplo', 'quenda-studio', 'relatórios']);
      await page.keyboard.press('Alt+ArrowUp');
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => window.__terminals.getState().selected?.name === 'relatórios');
      assert.deepEqual(await page.evaluate(() => window.__terminals.orderedSessions().slice(0, 3).map((session) => session.name)), ['site-exemplo', 'quenda-studio', 'relatórios']);
      const selected = await page.evaluate(() => ({ name: window.__terminals.getState().selected?.name, focused: document.activeElement?.dataset.sessionId === window.__terminals.selectedId }));
      assert.deepEqual(selected, { name: 'relatórios', focused: true });
      // The card is drawn again a moment after the store's change notice.
      await page
        .waitForFunction(() => document.querySelector(`.terminais-card[data-session-id="${window.__terminals.selectedId}"]`)?.getAttribute('aria-selected') === 'true')
        .catch(() => {});
      assert.equal(await card(page, 'relatórios').getAttribute('aria-selected'), 'true');
    },
  ],
  [
    'rename_keeps_the_old_name_or_loses_the_new_one',
    async (page, env) => {
      await openColumn(page, env, '?terminais=demo');
      const field = page.locator('.terminais-card__rename');
      const session = (name) => page.evaluate((name) => window.__terminals.getState().sessions.find((entry) => entry.name === name) ?? null, name);

      await card(page, 'api-exemplo').locator('.terminais-card__name').dblclick();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-card__rename'));
      // The whole name is selected, so typing replaces it.
      await page.keyboard.type('Testes da API');
      await page.keyboard.press('Enter');
      await card(page, 'Testes da API').waitFor();
      assert.equal((await session('Testes da API')).customName, true);

      await card(page, 'Testes da API').locator('.terminais-card__name').dblclick();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-card__rename'));
      await page.keyboard.type('descartado');
      await page.keyboard.press('Escape');
      await field.waitFor({ state: 'detached' });
      assert.equal(await session('descartado'), null, 'Escape committed the text');
      assert.ok(await session('Testes da API'));

      await card(page, 'rascunho').locator('.terminais-card__name').dblclick();
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-card__rename'));
      await page.getByRole('textbox', { name: 'Buscar sessões' }).click();
      await field.waitFor({ state: 'detached' });
      assert.equal((await session('rascunho')).customName, true, 'leaving the field without edits did not make the name a custom one');
    },
  ],
  [
    'menu_opens_away_from_its_card_or_selects_it',
    async (page, env) => {
      await openColumn(page, env, '?terminais=demo');
      const api = card(page, 'api-exemplo');
      await api.hover();
      const button = api.locator('.terminais-card__menu');
      const box = await settledBox(button);
      await button.click();
      const cardBox = await api.boundingBox();
      const point = { x: Math.round(cardBox.x + 30), y: Math.round(cardBox.y + 12) };
      await page.mouse.click(point.x, point.y, { button: 'right' });
      const anchors = await page.evaluate(() => window.__menus.map((menu) => menu.anchor));
      assert.deepEqual(anchors, [
        { x: box.x + box.width, y: box.y + box.height + 4, align: 'right', flipOffset: box.height + 8 },
        { ...point, align: 'left' },
      ]);
      assert.equal(await page.evaluate(() => window.__terminals.getState().selected?.name), 'quenda-studio', 'the menu button selected its card');
    },
  ],
  [
    'dropped_path_lands_in_a_session_that_is_not_running',
    async (page, env) => {
      const errors = await openColumn(page, env, '?terminais=demo');
      const file = await page.locator('#explorer-file').boundingBox();
      const dragOnto = async (name) => {
        const target = await card(page, name).boundingBox();
        await page.mouse.move(file.x + 10, file.y + 10);
        await page.mouse.down();
        await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 10 });
        const marked = await page.$$eval('.terminais-card.is-drop .terminais-card__name', (names) => names.map((name) => name.textContent));
        await page.mouse.up();
        return marked;
      };
      assert.deepEqual(await dragOnto('rascunho'), [], 'an exited session was offered the drop');
      assert.equal(await page.evaluate(() => window.__terminals.getState().selected?.name), 'quenda-studio');
      assert.deepEqual(await dragOnto('relatórios'), ['relatórios']);
      await page.waitForFunction(() => window.__terminals.getState().selected?.name === 'relatórios');
      assert.equal(await page.locator('.terminais-card.is-drop').count(), 0, 'the drop mark stayed after the drop');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'touch_card_menu_opens_on_a_moved_press',
    async (page, env) => {
      await openColumn(page, env, '?terminais=demo&form=touch');
      const site = card(page, 'site-exemplo');
      assert.equal(await site.getAttribute('role'), 'button');
      const box = await site.boundingBox();
      const press = async (moveBy) => {
        await page.mouse.move(box.x + 60, box.y + 30);
        await page.mouse.down();
        if (moveBy) await page.mouse.move(box.x + 60 + moveBy, box.y + 30);
        // Longer than a long press.
        await page.waitForTimeout(700);
        await page.mouse.up();
      };
      await press(1);
      assert.deepEqual(await page.evaluate(() => window.__menus), [], 'a press that moved opened the menu');
      await press(0);
      await site.locator('.terminais-card__menu').click();
      const menus = await page.evaluate(() => window.__menus);
      assert.deepEqual(menus.map((menu) => menu.anchor), [{ touch: true }, { touch: true }]);
    },
  ],
];
