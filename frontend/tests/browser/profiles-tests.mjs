// Browser tests of agent profiles and plan widgets: the profile picker and the status-line install
// button on their fixture page, against the stand-in native side.
import assert from 'node:assert/strict';
import { LINUX_PLATFORM, answerFromNowOn, installNativeSide, nativeCalls } from './native-side.mjs';

const HOUR = 3_600_000;

const profile = (fields) => ({ plan: null, isDefault: false, active: false, needsLogin: false, windows: [], ...fields });
const window5h = (usedPercent) => ({ id: 'five_hour', label: 'Sessão', usedPercent, windowMinutes: 300, resetsAtMs: Date.now() + 2 * HOUR });

const CLAUDE_DEFAULT = profile({ id: 'claude', agent: 'claude', label: 'Claude Code', plan: 'Max', isDefault: true, active: true, windows: [window5h(41)] });
const CLAUDE_WORK = profile({ id: 'claude-work', agent: 'claude', label: 'work', plan: 'Pro', windows: [window5h(92)] });
const CLAUDE_NEW = profile({ id: 'claude-lab', agent: 'claude', label: 'lab', needsLogin: true });
const CODEX_DEFAULT = profile({ id: 'codex', agent: 'codex', label: 'Codex', plan: 'Plus', isDefault: true, active: true, windows: [window5h(77)] });
const CODEX_SIDE = profile({ id: 'codex-side', agent: 'codex', label: 'side' });
const ALL_PROFILES = [CODEX_DEFAULT, CLAUDE_DEFAULT, CLAUDE_WORK, CODEX_SIDE, CLAUDE_NEW];

async function openFixture(page, env, answers, { native = true, query = '' } = {}) {
  if (native) await installNativeSide(page, env, { app_platform: { value: LINUX_PLATFORM }, ...answers });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${env.fixture('profiles')}${query}`);
  await page.locator('.agent-profiles').waitFor().catch((error) => {
    throw new Error(`the picker never showed: ${errors.join('; ') || 'no page error'}`, { cause: error });
  });
  return errors;
}

const picker = (page) => page.locator('.agent-profiles');
const settled = (page) => page.waitForFunction(() => !document.querySelector('.agent-profiles')?.textContent?.includes('Lendo as contas'));
const sectionHeads = (page) => page.locator('.agent-profiles__agent').allTextContents();
const row = (page, id) => page.locator(`.agent-profiles__row[data-profile-id="${id}"]`);
const useButton = (page, id) => row(page, id).getByRole('button', { name: 'Usar nas novas sessões' });
const alertText = (page) => picker(page).getByRole('alert').textContent();
const cardPresses = (page) => page.evaluate(() => ({ ...window.__cardPresses }));

export const profilesTests = [
  [
    'picker_shows_agents_without_profiles_or_hides_a_failed_load',
    async (page, env) => {
      const cases = [
        { name: 'only Codex installed', answer: { value: [CODEX_DEFAULT, CODEX_SIDE] }, heads: ['Codex'], none: false, alert: null },
        { name: 'answer in mixed order', answer: { value: ALL_PROFILES }, heads: ['Claude Code', 'Codex'], none: false, alert: null },
        { name: 'no profile at all', answer: { value: [] }, heads: [], none: true, alert: null },
        { name: 'an answer that is no list', answer: { value: { claude: [] } }, heads: [], none: true, alert: null },
        { name: 'the listing fails', answer: { error: 'Pasta pessoal ilegível.' }, heads: [], none: true, alert: 'Pasta pessoal ilegível.' },
      ];
      for (const { name, answer, heads, none, alert } of cases) {
        const tab = await env.context.newPage();
        try {
          await openFixture(tab, env, { agent_profiles: answer });
          await settled(tab);
          assert.deepEqual(await sectionHeads(tab), heads, name);
          const text = await picker(tab).textContent();
          assert.equal(text.includes('Nenhuma conta encontrada neste computador'), none, `${name}: the "none" text`);
          assert.ok(text.includes('A troca vale para sessões novas.'), `${name}: the note is missing`);
          assert.equal(await picker(tab).getByRole('alert').count(), alert === null ? 0 : 1, `${name}: the alert`);
          if (alert !== null) assert.equal(await alertText(tab), alert, name);
        } finally {
          await tab.close();
        }
      }
      // The section keeps the answer's order within an agent.
      await openFixture(page, env, { agent_profiles: { value: ALL_PROFILES } });
      await settled(page);
      const ids = await page.locator('.agent-profiles__section[data-agent="claude"] .agent-profiles__row').evaluateAll((rows) => rows.map((row) => row.dataset.profileId));
      assert.deepEqual(ids, ['claude', 'claude-work', 'claude-lab']);
    },
  ],
  [
    'picker_row_loses_its_tags_plan_usage_or_active_mark',
    async (page, env) => {
      for (const theme of ['light', 'dark']) {
        await openFixture(page, env, { agent_profiles: { value: ALL_PROFILES } }, { query: `?theme=${theme}` });
        await settled(page);
        const active = row(page, 'claude');
        assert.match(await active.getAttribute('class'), /\bis-active\b/);
        assert.equal(await active.locator('.agent-profiles__tag').allTextContents().then((tags) => tags.join('|')), 'padrão');
        assert.equal(await active.locator('.agent-profiles__plan').textContent(), 'Max');
        assert.ok((await active.textContent()).includes('Em uso'));
        assert.equal(await active.getByRole('button').count(), 0, 'the active profile offers itself again');

        const full = row(page, 'claude-work').locator('.agent-profiles__used');
        assert.equal(await full.textContent(), '92%');
        assert.match(await full.getAttribute('class'), /agent-profiles__used--bad/);
        assert.equal(await full.getAttribute('title'), 'Sessão: 92% usado');
        assert.match(await row(page, 'codex').locator('.agent-profiles__used').getAttribute('class'), /agent-profiles__used--warn/);

        const waiting = row(page, 'claude-lab');
        assert.equal(await waiting.locator('.agent-profiles__tag--warn').textContent(), 'aguardando login');
        assert.equal(await waiting.locator('.agent-profiles__used').count(), 0, 'a profile without windows shows a usage figure');
        assert.equal(await waiting.locator('.agent-profiles__plan').count(), 0, 'a profile without a plan shows one');
        await env.screenshot(page, `profiles-picker-${theme}`);
      }
    },
  ],
  [
    'double_press_on_use_for_new_sends_two_selections',
    async (page, env) => {
      const presses = {
        'a double click': (button) => button.dblclick(),
        'two clicks in one task': (button) =>
          button.evaluate((element) => {
            element.click();
            element.click();
          }),
      };
      for (const [name, press] of Object.entries(presses)) {
        const tab = await env.context.newPage();
        try {
          await openFixture(tab, env, { agent_profiles: { value: ALL_PROFILES }, agent_profile_select: { value: null, afterMs: 300 } });
          await settled(tab);
          const button = useButton(tab, 'claude-work');
          await press(button);
          assert.ok(await useButton(tab, 'codex-side').isDisabled(), `${name}: another row stays usable while a selection runs`);
          await tab.waitForFunction(() => window.__selected.length > 0);
          await button.waitFor({ state: 'attached' });
          await tab.waitForFunction(() => [...document.querySelectorAll('.agent-profiles__use')].every((button) => !button.disabled));
          const selects = await nativeCalls(tab, 'agent_profile_select');
          assert.deepEqual(
            selects.map((call) => call.args),
            [{ agent: 'claude', id: 'claude-work' }],
            name,
          );
          assert.deepEqual(await tab.evaluate(() => window.__selected), ['claude-work'], `${name}: onSelected`);
          assert.equal((await nativeCalls(tab, 'agent_profiles')).length, 2, `${name}: the list is not read again after the selection`);
        } finally {
          await tab.close();
        }
      }
    },
  ],
  [
    'refused_selection_hides_the_message_or_drops_the_list',
    async (page, env) => {
      await openFixture(page, env, { agent_profiles: { value: ALL_PROFILES }, agent_profile_select: { error: 'Perfil desconhecido.' } });
      await settled(page);
      const rowsBefore = await page.locator('.agent-profiles__row').count();
      await useButton(page, 'codex-side').click();
      await picker(page).getByRole('alert').waitFor();
      assert.equal(await alertText(page), 'Perfil desconhecido.');
      assert.equal(await page.locator('.agent-profiles__row').count(), rowsBefore);
      assert.ok(await useButton(page, 'codex-side').isEnabled(), 'the row stays disabled after the refusal');
      assert.deepEqual(await page.evaluate(() => window.__selected), []);
      assert.equal((await nativeCalls(page, 'agent_profiles')).length, 1);

      // Reading the list again clears the message.
      await page.getByRole('button', { name: 'Reler as contas' }).click();
      await picker(page).getByRole('alert').waitFor({ state: 'detached' });
      assert.equal((await nativeCalls(page, 'agent_profiles')).length, 2);
    },
  ],
  [
    'late_profile_answer_replaces_a_newer_one',
    async (page, env) => {
      // The mount's reading answers only when the test moves the clock, after the refresh's.
      await openFixture(page, env, { agent_profiles: { value: [CLAUDE_DEFAULT], afterMs: 60_000 } });
      await answerFromNowOn(page, { agent_profiles: { value: [CODEX_DEFAULT] } });
      await page.getByRole('button', { name: 'Reler as contas' }).click();
      await page.locator('.agent-profiles__section[data-agent="codex"]').waitFor();
      await page.clock.runFor(61_000);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      assert.equal((await nativeCalls(page, 'agent_profiles')).length, 2);
      assert.deepEqual(await sectionHeads(page), ['Codex'], 'the older answer replaced the refreshed list');
    },
  ],
  [
    'create_profile_reload_reads_nothing',
    async (page, env) => {
      await openFixture(page, env, { agent_profiles: { value: [CODEX_DEFAULT] } });
      await settled(page);
      await page.locator('.agent-profiles__section[data-agent="codex"]').getByRole('button', { name: 'Criar perfil' }).click();
      assert.deepEqual(await page.evaluate(() => window.__created), ['codex']);
      await page.waitForFunction(() => window.__nativeCalls.filter((call) => call.cmd === 'agent_profiles').length === 2);
    },
  ],
  [
    'install_button_toast_is_wrong_or_the_button_stays_stuck',
    async (page, env) => {
      const cases = [
        {
          name: 'two profiles',
          answer: { value: { installed: 2 }, afterMs: 200 },
          type: 'success',
          text: 'Linha de estado instalada em 2 perfil ou perfis. Reinicie o Claude Code nesta sessão.',
        },
        { name: 'no profile', answer: { value: { installed: 0 } }, type: 'warning', text: 'Nenhum perfil do Claude Code foi encontrado na sua pasta pessoal.' },
        { name: 'a count that is no number', answer: { value: { installed: '3' } }, type: 'warning', text: 'Nenhum perfil do Claude Code foi encontrado na sua pasta pessoal.' },
        { name: 'a failure', answer: { error: 'disco cheio', afterMs: 200 }, type: 'warning', text: 'Não foi possível instalar a linha de estado: disco cheio' },
      ];
      for (const { name, answer, type, text } of cases) {
        const tab = await env.context.newPage();
        try {
          await openFixture(tab, env, { agent_profiles: { value: [] }, ai_install_claude_hook: answer });
          const button = tab.locator('#card-desktop button');
          assert.equal(await button.textContent(), 'Mostrar uso');
          const title = await button.getAttribute('title');
          assert.ok(title.startsWith('Instalar a linha de estado do Quenda nos perfis do Claude Code'), `${name}: title ${title}`);
          assert.ok(title.endsWith('\nO perfil work ainda não informa o uso do plano. Instale a linha de estado do Quenda: scripts/install-claude-statusline.sh'), `${name}: title ${title}`);
          await button.evaluate((element) => {
            element.click();
            element.click();
          });
          if (answer.afterMs) assert.equal(await button.textContent(), 'Instalando…', name);
          const toast = tab.locator('.mac-toast');
          await toast.waitFor();
          assert.match(await toast.getAttribute('class'), new RegExp(`mac-toast--${type}\\b`), name);
          assert.ok((await toast.textContent()).includes(text), `${name}: toast ${await toast.textContent()}`);
          await tab.waitForFunction(() => document.querySelector('#card-desktop button')?.textContent === 'Mostrar uso');
          assert.equal((await nativeCalls(tab, 'ai_install_claude_hook')).length, 1, `${name}: a press while running installed again`);
          assert.deepEqual(await cardPresses(tab), { mousedown: 0, click: 0 }, `${name}: the press reached the card`);
        } finally {
          await tab.close();
        }
      }
      // A real pointer press does not reach the card either, and the button works again.
      await openFixture(page, env, { agent_profiles: { value: [] }, ai_install_claude_hook: { error: 'disco cheio' } });
      const button = page.locator('#card-desktop button');
      await button.click();
      await page.locator('.mac-toast').waitFor();
      await page.waitForFunction(() => document.querySelector('#card-desktop button')?.textContent === 'Mostrar uso');
      await button.click();
      await page.waitForFunction(() => window.__nativeCalls.filter((call) => call.cmd === 'ai_install_claude_hook').length === 2);
      assert.deepEqual(await cardPresses(page), { mousedown: 0, click: 0 }, 'the press reached the card');
    },
  ],
  [
    'install_button_shows_in_touch_form_or_outside_the_desktop_window',
    async (page, env) => {
      await openFixture(page, env, { agent_profiles: { value: [] } });
      assert.equal(await page.locator('#card-desktop button').count(), 1, 'the desktop window lost the button');
      assert.equal(await page.locator('#card-touch button').count(), 0, 'the touch form shows the button');

      const plain = await env.context.newPage();
      try {
        await openFixture(plain, env, {}, { native: false });
        assert.equal(await plain.locator('#card-desktop button, #card-touch button').count(), 0, 'a page outside the desktop window shows the button');
      } finally {
        await plain.close();
      }
    },
  ],
];
