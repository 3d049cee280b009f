// The usage bar on the built page: its demo readings, and against the stand-in native side, which
// plays the usage overlay service with its state, its commands and its events; and the bar's
// settings block on its fixture page.
import assert from 'node:assert/strict';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls, releaseHeld } from './native-side.mjs';
import { bootPage as boot } from './boot.mjs';

const fill = (template, params = {}) => Object.entries(params).reduce((result, [name, value]) => result.replaceAll(`{${name}}`, value), template);
const cell = (page, label) => page.locator('.notch-cell', { has: page.locator('.notch-cell__label', { hasText: new RegExp(`^${label}$`) }) });
const card = (page) => page.locator('.notch-card');
const cardTitle = (page) => card(page).locator('.notch-card__title').textContent();

const NOW = Date.now();
const windowOf = (id, usedFraction, fields = {}) => ({ id, label: 'session', usedFraction, resetsAtMs: NOW + 3_600_000, durationMs: 18_000_000, ...fields });
const snapshotOf = (id, usedFraction, fields = {}) => ({
  id,
  provider: 'claude',
  label: id,
  account: `${id}@exemplo.com`,
  plan: 'Max',
  fidelity: 'official',
  status: { kind: 'ok' },
  windows: [windowOf('session', usedFraction)],
  headlineId: 'session',
  fetchedAtMs: NOW,
  ...fields,
});
const sessionOf = (index, fields = {}) => ({
  id: `claude.${index}`,
  profileId: 'trabalho',
  name: `projeto-${index}`,
  detail: 'terminal',
  state: 'busy',
  waitingFor: '',
  sinceMs: NOW,
  pid: 1000 + index,
  cwd: `/home/tester/projeto-${index}`,
  ptyTag: `s_${index}`,
  ...fields,
});
const stateOf = (fields = {}) => ({ prefs: { visibility: 'open' }, profiles: [snapshotOf('trabalho', 0.3)], sessions: {}, activity: {}, allProfiles: [], ...fields });

const nativeWindow = (page, env, answers) => installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, pty_list: { value: [] }, ...answers });

// Counts, for every commit React makes, the components that rendered in it, by where their first
// element sits: inside the usage bar, the toolbar or the content. A component rendered when its
// props or its hooks are objects React made anew in that commit.
function countRenders() {
  const counts = { bar: 0, toolbar: 0, content: 0, other: 0 };
  Object.defineProperty(window, '__renders', { value: counts });
  const seen = new WeakSet();
  const COMPONENTS = new Set([0, 1, 11, 14, 15]);
  const HOST = 5;
  const firstElement = (fiber) => {
    for (let node = fiber.child; node; node = node.child) if (node.tag === HOST) return node.stateNode;
    return null;
  };
  const area = (element) => {
    if (!element?.closest) return 'other';
    if (element.closest('.notch')) return 'bar';
    if (element.closest('.mac-toolbar')) return 'toolbar';
    if (element.closest('#content')) return 'content';
    return 'other';
  };
  const fresh = (value) => value !== null && typeof value === 'object' && !seen.has(value);
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      const stack = [root.current];
      while (stack.length > 0) {
        const fiber = stack.pop();
        if (COMPONENTS.has(fiber.tag)) {
          if (fresh(fiber.memoizedProps) || fresh(fiber.memoizedState)) counts[area(firstElement(fiber))]++;
          for (const value of [fiber.memoizedProps, fiber.memoizedState]) if (value !== null && typeof value === 'object') seen.add(value);
        }
        if (fiber.sibling) stack.push(fiber.sibling);
        if (fiber.child) stack.push(fiber.child);
      }
    },
  };
}

export const notchTests = [
  ...['light', 'dark'].map((theme) => [
    `demo_readings_get_the_wrong_band_${theme}`,
    async (page, env) => {
      await page.emulateMedia({ colorScheme: theme });
      await page.setViewportSize({ width: 1040, height: 680 });
      await boot(page, `${env.origin}/index.html?notch=demo:states&onboarding=skip`);
      await page.waitForSelector('.notch .notch-cell');
      const cells = await page.locator('.notch-cell').evaluateAll((cells) =>
        cells.map((cell) => ({
          label: cell.querySelector('.notch-cell__label').textContent,
          percent: cell.querySelector('.notch-cell__percent').textContent,
          band: [...cell.querySelector('.notch-cell__percent').classList].find((name) => name.startsWith('is-')),
          arc: cell.querySelector('.notch-ring__arc')?.getAttribute('class') ?? null,
          stale: cell.querySelector('.notch-ring').classList.contains('is-stale'),
          spent: cell.querySelector('.notch-ring__glyph').classList.contains('is-spent'),
          live: cell.querySelector('.notch-live')?.getAttribute('class') ?? null,
        })),
      );
      assert.deepEqual(cells, [
        { label: 'pessoal', percent: '31%', band: 'is-ample', arc: 'notch-ring__arc is-ample', stale: false, spent: false, live: 'notch-live is-waiting' },
        { label: 'trabalho', percent: '100%', band: 'is-exhausted', arc: 'notch-ring__arc is-exhausted', stale: false, spent: true, live: null },
        { label: 'antigo', percent: '52%', band: 'is-watch', arc: 'notch-ring__arc is-watch', stale: true, spent: false, live: null },
        { label: 'principal', percent: '74%', band: 'is-critical', arc: 'notch-ring__arc is-critical', stale: false, spent: false, live: 'notch-live is-busy' },
        { label: 'reserva', percent: '—', band: 'is-none', arc: null, stale: true, spent: false, live: null },
        { label: 'time', percent: '—', band: 'is-none', arc: null, stale: true, spent: false, live: null },
      ]);
      // The bar stands at the right of the content, under the toolbar.
      const [content, bar] = await Promise.all([page.locator('#content').boundingBox(), page.locator('.notch').boundingBox()]);
      assert.equal(Math.round(content.x + content.width), Math.round(bar.x));
      assert.equal(Math.round(bar.x + bar.width), 1040);

      // The demo opens its first account's card.
      await card(page).waitFor();
      assert.equal(await cardTitle(page), fill(text('desktop.notch.card.title'), { provider: 'Claude', profile: 'pessoal' }));
      const sessions = card(page).locator('.notch-session');
      assert.equal(await sessions.count(), 3);
      assert.deepEqual(await sessions.evaluateAll((rows) => rows.map((row) => row.tagName)), ['BUTTON', 'DIV', 'BUTTON']);
      assert.equal(await sessions.nth(1).locator('.notch-session__detail').textContent(), text('desktop.notch.demo.permission'));
      await env.screenshot(page, `notch-states-${theme}`);

      await cell(page, 'principal').hover();
      await page.waitForFunction(() => document.querySelector('.notch-card__title')?.textContent.includes('principal'));
      assert.equal(await card(page).locator('.notch-window.is-headline .notch-window__used').textContent(), '~74% usado · 26% livre');
      await cell(page, 'time').hover();
      await page.waitForFunction(() => document.querySelector('.notch-card__title')?.textContent.includes('time'));
      assert.equal(await card(page).locator('.notch-card__status').textContent(), fill(text('desktop.notch.error.httpStatus'), { detail: '503' }));
      const box = await card(page).boundingBox();
      assert.ok(box.x >= 0 && box.y >= 62 && box.x + box.width <= 1040 && box.y + box.height <= 680, `the card leaves the window: ${JSON.stringify(box)}`);
      await env.screenshot(page, `notch-card-${theme}`);
    },
  ]),
  [
    'card_closes_early_or_stays_after_the_pointer_left',
    async (page, env) => {
      await page.setViewportSize({ width: 1040, height: 680 });
      await page.clock.install();
      await boot(page, `${env.origin}/index.html?notch=demo:basic&onboarding=skip`);
      await page.waitForSelector('.notch .notch-cell');
      await page.clock.pauseAt(Date.now() + 1000);
      await cell(page, 'estudos').hover();
      await page.waitForFunction(() => document.querySelector('.notch-card__title')?.textContent.includes('estudos'));
      // From the ring onto its card: the card stays.
      const box = await card(page).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 12, { steps: 4 });
      await page.clock.runFor(400);
      assert.equal(await card(page).count(), 1, 'the card closed under the pointer');
      // Off the card: it closes 180 ms later.
      await page.mouse.move(300, 400);
      await page.clock.runFor(170);
      assert.equal(await card(page).count(), 1, 'the card closed sooner than 180 ms after the pointer left');
      await page.clock.runFor(20);
      await card(page).waitFor({ state: 'detached' });
    },
  ],
  [
    'demo_bar_sends_commands_to_the_native_side',
    async (page, env) => {
      await nativeWindow(page, env, {});
      await page.clock.install();
      await boot(page, `${env.origin}/index.html?notch=demo:basic&onboarding=skip`);
      await page.waitForSelector('.notch .notch-cell');
      await page.clock.pauseAt(Date.now() + 1000);
      await cell(page, 'pessoal').click();
      await page.waitForSelector('.notch-cell.is-refreshing');
      await page.clock.runFor(400);
      await page.waitForSelector('.notch-cell.is-refreshing', { state: 'detached' });
      await page.getByRole('button', { name: text('desktop.notch.action.collapse'), exact: true }).click();
      await page.waitForSelector('.notch.is-collapsed');
      assert.equal(await page.locator('.notch-dot').count(), 8);
      assert.equal(await page.locator('.notch-dot.is-live').count(), 2);
      await env.screenshot(page, 'notch-collapsed');
      const notch = (await nativeCalls(page)).map((call) => call.cmd).filter((cmd) => cmd.startsWith('notch_'));
      // Only the shell's preferences store asks; the demo bar never does.
      assert.deepEqual(notch, ['notch_state']);
    },
  ],
  [
    'sessions_past_five_are_lost_or_cannot_be_reached',
    async (page, env) => {
      const sessions = Array.from({ length: 6 }, (_, index) => sessionOf(index + 1, index === 5 ? { pid: null, ptyTag: null } : {}));
      await nativeWindow(page, env, {
        notch_state: {
          value: stateOf({
            profiles: [snapshotOf('trabalho', 0.3)],
            sessions: { trabalho: sessions },
            activity: { trabalho: { state: 'busy', count: 6, waiting: 0, busy: 6 } },
          }),
        },
        notch_focus_session: { value: true },
        notch_refresh: { value: null },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await cell(page, 'trabalho').hover();
      await card(page).waitFor();
      assert.equal(await card(page).locator('.notch-session').count(), 5);
      assert.equal(await card(page).locator('.notch-card__more').textContent(), text('desktop.notch.card.moreSession'));
      const rows = card(page).locator('.notch-session');
      assert.deepEqual(await rows.evaluateAll((rows) => rows.map((row) => row.getAttribute('title'))), [1, 2, 3, 4, 5].map((index) => fill(text('desktop.notch.card.focusSession'), { name: `projeto-${index}` })));
      await rows.nth(1).click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'notch_focus_session'));
      assert.deepEqual((await nativeCalls(page, 'notch_focus_session')).map((call) => call.args), [{ sessionId: 'claude.2' }]);

      // Seven sessions: two more than the card shows.
      await emitNativeEvent(page, 'notch://sessions', { byProfile: { trabalho: [...sessions, sessionOf(7)] } });
      await page.waitForFunction(() => document.querySelector('.notch-card__more')?.textContent !== 'e mais uma sessão');
      assert.equal(await card(page).locator('.notch-card__more').textContent(), fill(text('desktop.notch.card.moreSessions'), { count: '2' }));

      await cell(page, 'trabalho').click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'notch_refresh'));
      assert.deepEqual((await nativeCalls(page, 'notch_refresh')).map((call) => call.args), [{ profileId: 'trabalho' }]);
    },
  ],
  [
    'failed_state_draws_the_bar_before_it_has_preferences',
    async (page, env) => {
      // A failed read, not a missing command: a native side without the command offers no bar at all.
      await nativeWindow(page, env, { notch_state: { error: 'o serviço de uso não respondeu' } });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForFunction(() => window.__nativeCalls.filter((call) => call.cmd === 'notch_state').length === 2);
      await emitNativeEvent(page, 'notch://usage', [snapshotOf('trabalho', 0.42)]);
      await emitNativeEvent(page, 'notch://sessions', { byProfile: {}, activity: {} });
      assert.equal(await page.locator('.notch').count(), 0, 'the bar was drawn without preferences');
      await emitNativeEvent(page, 'notch://prefs', { visibility: 'open' });
      await page.waitForSelector('.notch .notch-cell');
      assert.equal(await cell(page, 'trabalho').locator('.notch-cell__percent').textContent(), '42%');
      // Hidden: nothing drawn, and the toolbar offers to show the bar again.
      await emitNativeEvent(page, 'notch://prefs', { visibility: 'hidden' });
      await page.waitForSelector('.notch', { state: 'detached' });
      await page.getByRole('button', { name: text('desktop.notch.action.show'), exact: true }).waitFor();
    },
  ],
  [
    'late_state_answer_undoes_newer_events',
    async (page, env) => {
      await nativeWindow(page, env, {
        notch_state: { held: true, value: stateOf({ prefs: { visibility: 'open' }, profiles: [snapshotOf('trabalho', 0.1)] }) },
        notch_set_visibility: { value: 'open' },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForFunction(() => window.__nativeCalls.filter((call) => call.cmd === 'notch_state').length === 2);
      // While the answer is held back, the service reads the account again.
      await emitNativeEvent(page, 'notch://usage', [snapshotOf('trabalho', 0.6)]);
      await releaseHeld(page, 'notch_state');
      await page.waitForSelector('.notch .notch-cell');
      assert.equal(await cell(page, 'trabalho').locator('.notch-cell__percent').textContent(), '60%');
      // The toggle asks the service; the bar follows what the service then tells.
      await page.getByRole('button', { name: text('desktop.notch.action.collapse'), exact: true }).click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'notch_set_visibility'));
      assert.deepEqual((await nativeCalls(page, 'notch_set_visibility')).map((call) => call.args), [{ visibility: 'collapsed' }]);
      assert.equal(await page.locator('.notch.is-collapsed').count(), 0);
      await emitNativeEvent(page, 'notch://prefs', { visibility: 'collapsed' });
      await page.waitForSelector('.notch.is-collapsed');
    },
  ],
  [
    'sessions_feed_draws_the_whole_window_again',
    async (page, env) => {
      await page.addInitScript(countRenders);
      await nativeWindow(page, env, { notch_state: { value: stateOf() } });
      await boot(page, `${env.origin}/index.html?onboarding=skip`);
      await page.waitForSelector('.notch .notch-cell');
      await page.waitForSelector('#view-terminais.terminais-page--empty');
      const before = await page.evaluate(() => ({ ...window.__renders }));
      assert.ok(before.toolbar > 0 && before.content > 0, `the counter saw nothing render: ${JSON.stringify(before)}`);
      for (let count = 1; count <= 10; count++) {
        await emitNativeEvent(page, 'notch://sessions', {
          byProfile: { trabalho: Array.from({ length: count }, (_, index) => sessionOf(index + 1)) },
          activity: { trabalho: { state: count % 2 === 0 ? 'busy' : 'waiting', count, waiting: count % 2, busy: 1 - (count % 2) } },
        });
      }
      await page.waitForSelector('.notch-cell .notch-live.is-busy');
      const after = await page.evaluate(() => ({ ...window.__renders }));
      assert.ok(after.bar > before.bar, 'the bar did not draw the feed');
      assert.deepEqual([after.toolbar - before.toolbar, after.content - before.content], [0, 0], `renders outside the bar: ${JSON.stringify({ before, after })}`);
    },
  ],
  ...['light', 'dark'].map((theme) => [
    `settings_draft_loses_a_change_or_shows_a_hidden_duplicate_${theme}`,
    async (page, env) => {
      await page.goto(`${env.fixture('notch-settings')}?theme=${theme}`);
      const rows = page.locator('.notch-prefs__profile');
      await rows.first().waitFor();
      const names = () => rows.locator('.notch-prefs__name').allTextContents();
      assert.deepEqual(await names(), ['codex', 'claude', 'work']);
      const duplicate = rows.nth(1);
      assert.match(await duplicate.getAttribute('class'), /is-hidden/);
      assert.equal(await duplicate.locator('.notch-prefs__note').textContent(), text('desktop.notch.prefs.duplicateNote'));
      const ring = duplicate.getByRole('checkbox', { name: fill(text('desktop.notch.prefs.showRing'), { profile: 'claude' }) });
      assert.equal(await ring.isChecked(), false);
      assert.equal(await rows.nth(2).locator('.notch-prefs__mute').textContent(), text('desktop.notch.prefs.muted'));
      assert.equal(await rows.nth(0).locator('.notch-prefs__where').textContent(), `${text('desktop.notch.prefs.noAccount')}.codex`);
      await env.screenshot(page, `notch-settings-${theme}`);

      // A nickname brings the duplicate back; removing it hides the folder again.
      const alias = duplicate.getByRole('textbox', { name: text('desktop.notch.prefs.aliasOf') });
      await alias.fill('  Casa  ');
      await alias.blur();
      await page.waitForFunction(() => !document.querySelectorAll('.notch-prefs__profile')[1].classList.contains('is-hidden'));
      assert.deepEqual(await names(), ['codex', 'Casa', 'work']);
      assert.equal(await rows.nth(1).getByRole('checkbox').isChecked(), true);
      await rows.nth(1).getByRole('textbox').fill(' ');
      await rows.nth(1).getByRole('textbox').blur();
      await page.waitForFunction(() => document.querySelectorAll('.notch-prefs__profile')[1].classList.contains('is-hidden'));

      // The first row cannot move up; the last moves up one place.
      assert.equal(await rows.nth(0).getByRole('button', { name: text('desktop.notch.prefs.moveUp') }).isDisabled(), true);
      await rows.nth(2).getByRole('button', { name: text('desktop.notch.prefs.moveUp') }).click();
      await page.waitForFunction(() => document.querySelectorAll('.notch-prefs__name')[1].textContent === 'work');
      await page.getByRole('radio', { name: text('desktop.notch.prefs.visibility.collapsed') }).click();
      await page.getByRole('combobox', { name: text('desktop.notch.prefs.watch') }).selectOption('0.6');
      await page.getByRole('checkbox', { name: text('desktop.notch.prefs.alertResetLabel') }).check();

      const changes = await page.evaluate(() => window.__changes);
      assert.deepEqual(
        changes.map((change) => Object.keys(change).length === 1 ? change : { order: change.order, claude: change.profiles.claude ?? null, watch: change.watchLimit, reset: change.alerts.reset }),
        [
          { order: ['codex'], claude: { enabled: true, alias: 'Casa', muted: false }, watch: 0.5, reset: false },
          { order: ['codex'], claude: { enabled: true, alias: null, muted: false }, watch: 0.5, reset: false },
          { order: ['codex', 'claude-work', 'claude'], claude: { enabled: true, alias: null, muted: false }, watch: 0.5, reset: false },
          { visibility: 'collapsed' },
          { order: ['codex', 'claude-work', 'claude'], claude: { enabled: true, alias: null, muted: false }, watch: 0.6, reset: false },
          { order: ['codex', 'claude-work', 'claude'], claude: { enabled: true, alias: null, muted: false }, watch: 0.6, reset: true },
        ],
      );
    },
  ]),
];
