// Browser tests of the terminal work pane on its fixture page, with real xterm surfaces: in demo
// mode, and against the stand-in native side with its output channels and window events.
import assert from 'node:assert/strict';
import { LINUX_PLATFORM, answerFromNowOn, emitNativeEvent, installNativeSide, nativeCalls } from './native-side.mjs';

const FOLDER = '/home/tester/proj';
const terminalInfo = (fields = {}) => ({ id: 7, tag: null, cwd: FOLDER, shell: '/bin/bash', shellFlavor: 'posix', pid: 70, alive: true, cols: 80, rows: 24, ...fields });

async function openFixture(page, env, query = '', stored = null) {
  await page.addInitScript((stored) => {
    if (sessionStorage.getItem('__storageCleared')) return;
    localStorage.clear();
    if (stored) localStorage.setItem('quenda_terminals', JSON.stringify(stored));
    sessionStorage.setItem('__storageCleared', '1');
  }, stored);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${env.fixture('work')}${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true').catch((error) => {
    throw new Error(`the fixture never got ready: ${errors.join('; ') || 'no page error'}`, { cause: error });
  });
  return errors;
}

// The demo's selected session with 200 lines written to it, shown to the last: its id.
async function openWithLongOutput(page, env) {
  await openFixture(page, env, '?terminais=demo');
  const id = await page.evaluate(() => window.__terminals.selectedId);
  await page.evaluate((id) => {
    const lines = Array.from({ length: 200 }, (_, index) => `linha ${index}`).join('\r\n');
    window.__terminals.getSession(id).surface.write(`${lines}\r\n`);
  }, id);
  await page.waitForFunction((id) => window.__screenText(id).includes('linha 199'), id);
  return id;
}

// The native side's live list is asked again every few seconds; left unanswered after the start,
// it cannot bring an ended shell back or end a reopened one in the middle of a test.
const freezeLiveList = (page) => answerFromNowOn(page, { pty_list: { never: true } });

const deliver = (page, channel, messages) =>
  page.evaluate(
    ([channel, messages]) => {
      const base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
      window.__quendaHostReceive(messages.map((message) => (typeof message === 'string' ? ['b', channel, base64(message), 1] : ['j', channel, message])));
    },
    [channel, messages],
  );

const spawnCount = async (page) => (await nativeCalls(page, 'pty_spawn')).length;

// Opens a session against the stand-in and waits for its shell's first prompt.
async function runningSession(page) {
  const id = await page.evaluate((folder) => window.__terminals.openSession(folder), FOLDER);
  await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_spawn'));
  const [call] = (await nativeCalls(page, 'pty_spawn')).slice(-1);
  await deliver(page, call.args.onOutput.__hostChannel__, [{ type: 'replay', offset: 0, length: 0 }, '$ ']);
  await page.waitForFunction((id) => window.__terminals.getSession(id)?.status === 'running', id);
  return id;
}

const nativeAnswers = {
  app_platform: { value: LINUX_PLATFORM },
  pty_list: { value: [] },
  pty_spawn: { value: terminalInfo() },
  pty_view_claim: { value: { id: 7, cols: 80, rows: 24, owner: 'local', leaseId: 3, revision: 1 } },
};

const box = (page, selector) => page.locator(selector).boundingBox();
const centre = ({ x, y, width, height }) => ({ x: x + width / 2, y: y + height / 2 });
const written = async (page) => (await nativeCalls(page, 'pty_write')).map((call) => call.args.data).join('');

// Drags a path from the header (where the explorer would be) and lets it go over `target`.
async function dragPath(page, path, target) {
  const from = centre(await box(page, '.terminais-work__header'));
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.evaluate(([x, y, path]) => window.__startPathDrag(x, y, path), [from.x, from.y, path]);
  await page.mouse.move(target.x, target.y, { steps: 6 });
  const highlighted = await page.evaluate(() => ({
    dropping: document.querySelector('.terminais-terminal')?.classList.contains('is-dropping') ?? false,
    overlay: document.querySelector('.terminais-terminal__drop')?.textContent ?? null,
  }));
  await page.mouse.up();
  return highlighted;
}

// Where a cell of the shown terminal is on the page, counted from 0, aimed at `at` of its width.
async function cellSpot(page, id, row, col, at = 0.5) {
  const spot = await page.evaluate(([id, row, col, at]) => {
    const surface = window.__terminals.getSession(id).surface;
    const screen = document.querySelector('.terminais-terminal .xterm-screen').getBoundingClientRect();
    const width = screen.width / surface.cols;
    const height = screen.height / surface.rows;
    return { x: screen.left + (col + at) * width, y: screen.top + (row + 0.5) * height };
  }, [id, row, col, at]);
  return spot;
}

async function dragCells(page, from, to, held = []) {
  for (const key of held) await page.keyboard.down(key);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
  for (const key of held) await page.keyboard.up(key);
}

async function scrollUntilDetached(page) {
  const area = centre(await box(page, '.terminais-terminal__host'));
  await page.mouse.move(area.x, area.y);
  await page.mouse.wheel(0, -600);
  await page.waitForSelector('.terminais-terminal__end');
}

export const workTests = [
  [
    'restored_history_taller_than_the_view_or_the_reopened_shell_is_out_of_sight',
    async (_page, env) => {
      const id = 's_restored2';
      const history = [...new TextEncoder().encode(`${Array.from({ length: 400 }, (_, index) => `linha ${index}`).join('\r\n')}\r\n$ `)];
      // Saved taller and shorter than the view: the history is drawn at that size first.
      for (const [cols, rows] of [[80, 60], [200, 100], [40, 10], [80, 24]]) {
        const name = `saved at ${cols}x${rows}`;
        // A page of its own per case: each is a start of the program.
        const page = await env.context.newPage();
        page.setDefaultTimeout(30_000);
        await installNativeSide(page, env, {
          ...nativeAnswers,
          pty_saved: { value: { tag: id, cwd: FOLDER, cols, rows, updatedAtMs: 1, historyBytes: history.length, resume: null } },
          pty_saved_history: { value: history },
        });
        const errors = await openFixture(page, env, '', { version: 2, sessions: [{ id, cwd: FOLDER }], selectedId: id, recent: [] });
        await freezeLiveList(page);
        const banner = page.locator('.terminais-banner--disconnected');
        await banner.waitFor();
        // What the view shows: the rows from its top, and whether it is at the end.
        const shown = () =>
          page.evaluate((id) => {
            const { term } = window.__terminals.getSession(id).surface;
            const buffer = term.buffer.active;
            const rows = Array.from({ length: term.rows }, (_, row) => buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? '');
            return { atEnd: buffer.viewportY === buffer.baseY, rows: rows.join('\n') };
          }, id);
        try {
          await page.waitForFunction((id) => window.__screenText(id).includes('Histórico restaurado.'), id);
          // The view settles once the history drawn at its saved size is fitted to the window.
          await page.waitForFunction(async (id) => {
            const { term } = window.__terminals.getSession(id).surface;
            const buffer = term.buffer.active;
            // Two frames: the emulator settles its view when it draws.
            await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
            const rows = Array.from({ length: term.rows }, (_, row) => buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? '');
            return buffer.viewportY === buffer.baseY && /linha 399\n\$ .*Histórico restaurado\./.test(rows.join('\n'));
          }, id);
        } catch (error) {
          throw new Error(`${name}: the restored history is not shown at its end:\n${(await shown()).rows}`, { cause: error });
        }
        assert.equal(await page.locator('.terminais-terminal__end').count(), 0, `${name}: "Ir para o fim" shows at the end`);

        await banner.getByRole('button').first().click();
        await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_spawn'));
        const [call] = (await nativeCalls(page, 'pty_spawn')).slice(-1);
        await deliver(page, call.args.onOutput.__hostChannel__, [{ type: 'replay', offset: 0, length: 0 }, 'novo-prompt $ ']);
        try {
          await page.waitForFunction(async (id) => {
            const { term } = window.__terminals.getSession(id).surface;
            await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
            const buffer = term.buffer.active;
            const rows = Array.from({ length: term.rows }, (_, row) => buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? '');
            return rows.some((row) => row.includes('novo-prompt $'));
          }, id);
        } catch (error) {
          throw new Error(`${name}: the reopened shell is out of sight:\n${(await shown()).rows}`, { cause: error });
        }
        assert.deepEqual(errors, [], name);
        await page.close();
      }
    },
  ],
  [
    'ended_shell_shows_no_exit_text_or_cannot_be_reopened',
    async (page, env) => {
      await installNativeSide(page, env, nativeAnswers);
      const errors = await openFixture(page, env);
      await freezeLiveList(page);
      const id = await runningSession(page);
      const cases = [
        [{ code: 2 }, 'Processo finalizado, código 2'],
        [{ signal: 'SIGKILL' }, 'Sessão encerrada por SIGKILL'],
        [{ code: 1, early: true }, 'Processo finalizado, código 1. O shell saiu logo após abrir. Confira o .zshrc'],
      ];
      for (const [exit, text] of cases) {
        await emitNativeEvent(page, 'pty://exit', { id: 7, code: null, signal: null, early: false, ...exit });
        const banner = page.locator('.terminais-banner--exited');
        await banner.waitFor();
        assert.equal(await banner.locator('.terminais-banner__text').textContent(), text);
        const spawned = await spawnCount(page);
        await banner.getByRole('button', { name: 'Reabrir' }).click();
        await page.waitForFunction((count) => window.__nativeCalls.filter((call) => call.cmd === 'pty_spawn').length === count + 1, spawned);
        await page.waitForFunction((id) => window.__terminals.getSession(id).status === 'running', id);
        await page.locator('.terminais-banner').waitFor({ state: 'detached' });
      }
      await emitNativeEvent(page, 'pty://exit', { id: 7, code: 0 });
      await page.locator('.terminais-banner--exited').getByRole('button', { name: 'Encerrar sessão' }).click();
      assert.deepEqual(await page.evaluate(() => window.__requests), [`close:${id}`]);
      await env.screenshot(page, 'work-exited-banner');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'restored_session_forgets_the_agent_to_resume',
    async (page, env) => {
      const id = 's_restored1';
      const history = [...new TextEncoder().encode('$ claude\r\nresposta anterior\r\n')];
      await installNativeSide(page, env, {
        ...nativeAnswers,
        pty_saved: { value: { tag: id, cwd: FOLDER, cols: 80, rows: 24, updatedAtMs: 1, historyBytes: history.length, resume: { agent: 'Claude Code', sessionId: 'c1', command: 'claude --resume c1' } } },
        pty_saved_history: { value: history },
      });
      const errors = await openFixture(page, env, '', { version: 2, sessions: [{ id, cwd: FOLDER }], selectedId: id, recent: [] });
      await freezeLiveList(page);
      const banner = page.locator('.terminais-banner--disconnected');
      await banner.waitFor();
      await page.waitForFunction((id) => window.__screenText(id).includes('resposta anterior'), id);
      assert.equal(await banner.locator('.terminais-banner__text').textContent(), 'Histórico restaurado. Claude Code volta à mesma conversa.');
      await env.screenshot(page, 'work-restored-banner');
      await banner.getByRole('button', { name: 'Reabrir e retomar Claude Code' }).click();
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_spawn'));
      assert.deepEqual((await nativeCalls(page, 'pty_spawn')).map((call) => [call.args.tag, call.args.cwd]), [[id, FOLDER]]);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'find_in_output_loses_its_place_or_keeps_the_focus',
    async (page, env) => {
      const errors = await openFixture(page, env, '?terminais=demo');
      const id = await page.evaluate(() => window.__terminals.selectedId);
      await page.evaluate((id) => {
        const surface = window.__terminals.getSession(id).surface;
        surface.write('\r\nagulha um\r\npalha\r\nagulha dois\r\npalha\r\nagulha três\r\n');
      }, id);
      await page.waitForFunction((id) => window.__screenText(id).includes('agulha três'), id);
      await page.evaluate(() => window.__openFind());
      await page.waitForFunction(() => document.activeElement?.classList.contains('terminais-find__field'));
      const selectedRow = () =>
        page.evaluate((id) => {
          const term = window.__terminals.getSession(id).surface.term;
          return { text: term.getSelection(), row: term.getSelectionPosition()?.start.y ?? null };
        }, id);
      await page.keyboard.type('agulha');
      const first = await selectedRow();
      assert.equal(first.text, 'agulha');
      await page.keyboard.press('Enter');
      const second = await selectedRow();
      assert.equal(second.text, 'agulha');
      assert.notEqual(second.row, first.row, 'Enter did not move to the next match');
      await page.keyboard.press('Shift+Enter');
      assert.equal((await selectedRow()).row, first.row, 'Shift+Enter did not go back to the previous match');
      assert.ok((await page.locator('.terminais-terminal .xterm-decoration-container > *').count()) > 0, 'the matches are not marked');
      await env.screenshot(page, 'work-find-bar');
      await page.keyboard.press('Escape');
      await page.locator('.terminais-find').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate((id) => window.__terminals.terminalHasFocus(id), id), true, 'closing the find bar left the focus elsewhere');
      assert.equal(await page.locator('.terminais-terminal .xterm-find-result-decoration').count(), 0, 'the match marks stayed after closing');
      assert.deepEqual(errors, []);
    },
  ],
  [
    // The emulator's scroll area keeps its old height through a size change made while the
    // terminal is out of sight, and its end then stopped lines short of the output's.
    'terminal_resized_out_of_sight_stops_short_of_the_end',
    async (page, env) => {
      const id = await openWithLongOutput(page, env);
      const frames = (count) =>
        page.evaluate((count) => new Promise((done) => {
          const next = (left) => (left === 0 ? done() : requestAnimationFrame(() => next(left - 1)));
          next(count);
        }), count);
      const host = page.locator('.terminais-terminal .xterm');
      for (let round = 0; round < 3; round++) {
        await host.evaluate((element) => (element.style.display = 'none'));
        await frames(2);
        await page.evaluate((id) => {
          const surface = window.__terminals.getSession(id).surface;
          surface.resize(surface.cols, surface.rows - 1);
        }, id);
        await frames(2);
        await host.evaluate((element) => (element.style.display = ''));
        await frames(3);
        const view = await page.evaluate((id) => {
          const buffer = window.__terminals.getSession(id).surface.term.buffer.active;
          return { viewportY: buffer.viewportY, baseY: buffer.baseY };
        }, id);
        assert.equal(view.viewportY, view.baseY, `round ${round}: the view stopped short of the end`);
      }
      assert.equal(await page.locator('.terminais-terminal__end').count(), 0, '"Ir para o fim" shows at the end of the output');
    },
  ],
  [
    'scrolled_up_terminal_offers_no_way_back_to_the_end',
    async (page, env) => {
      const id = await openWithLongOutput(page, env);
      assert.equal(await page.locator('.terminais-terminal__end').count(), 0, '"Ir para o fim" shows at the end of the output');
      await scrollUntilDetached(page);
      await page.getByRole('button', { name: 'Ir para o fim' }).click();
      await page.locator('.terminais-terminal__end').waitFor({ state: 'detached' });
      const state = await page.evaluate((id) => {
        const buffer = window.__terminals.getSession(id).surface.term.buffer.active;
        return { atEnd: buffer.viewportY >= buffer.baseY, focused: window.__terminals.terminalHasFocus(id) };
      }, id);
      assert.deepEqual(state, { atEnd: true, focused: true });
    },
  ],
  [
    'editor_splitter_saves_on_every_move_or_leaves_its_bounds',
    async (page, env) => {
      const errors = await openFixture(page, env, '?terminais=demo');
      const id = await page.evaluate(() => window.__terminals.selectedId);
      await page.evaluate((id) => {
        const runtime = window.__terminals;
        runtime.addTab(id, { id: 't1', kind: 'code', path: '/home/tester/a.ts', name: 'a.ts' });
        const store = runtime.setEditorRatio.bind(runtime);
        window.__ratioCalls = [];
        runtime.setEditorRatio = (session, ratio) => {
          window.__ratioCalls.push(ratio);
          store(session, ratio);
        };
      }, id);
      await page.locator('.terminais-work__body.is-split > .terminais-editor').waitFor();
      const body = await box(page, '.terminais-work__body');
      const splitter = page.getByRole('separator', { name: 'Altura do editor' });
      const drag = async (toY) => {
        const from = centre(await splitter.boundingBox());
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(from.x, toY, { steps: 5 });
        const during = await page.evaluate(() => ({
          calls: window.__ratioCalls.length,
          resizing: document.body.classList.contains('is-row-resizing'),
          ratio: document.querySelector('.terminais-work__body').style.getPropertyValue('--terminais-ratio'),
          editor: document.querySelector('.terminais-editor').getBoundingClientRect().height,
        }));
        await page.mouse.up();
        return during;
      };
      const ratios = () => page.evaluate((id) => [window.__ratioCalls.slice(), window.__terminals.getLayout().editorRatio, window.__terminals.getSession(id).editor.ratio], id);

      const below = await drag(body.y + body.height + 80);
      assert.deepEqual([below.calls, below.resizing, below.ratio], [0, true, '0.85'], 'the drag stored its ratio before the end or went past 85 %');
      assert.ok(Math.abs(below.editor - body.height * 0.85) < 2, `the editor is ${below.editor} px of ${body.height}`);
      assert.deepEqual(await ratios(), [[0.85], 0.85, 0.85]);
      assert.equal(await page.evaluate(() => document.body.className.includes('resizing')), false);

      await page.evaluate(() => window.__ratioCalls.splice(0));
      const above = await drag(body.y - 80);
      assert.equal(above.ratio, '0.2', 'the drag went past 20 %');
      assert.deepEqual(await ratios(), [[0.2], 0.2, 0.2]);

      await page.evaluate(() => window.__ratioCalls.splice(0));
      await splitter.dblclick();
      await splitter.press('ArrowDown');
      const [calls, layoutRatio, sessionRatio] = await ratios();
      assert.equal(calls[0], 0.55, 'a double-click did not reset the ratio');
      assert.ok(Math.abs(calls[1] - (0.55 + 16 / 600)) < 1e-9, `ArrowDown stored ${calls[1]}`);
      assert.equal(layoutRatio, 0.2, 'a reset changed the default for other sessions');
      assert.equal(sessionRatio, calls[1]);

      await page.getByRole('button', { name: 'Maximizar o terminal' }).click();
      await page.locator('.terminais-editor').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.terminais-work__body > .terminais-terminal').count(), 1);
      await page.getByRole('button', { name: 'Maximizar o editor' }).click();
      await page.locator('.terminais-work__body.is-editor-only').waitFor();
      assert.equal(await page.locator('.terminais-terminal').count(), 0, 'the terminal stayed beside the maximized editor');
      await page.evaluate((id) => window.__terminals.removeTab(id, 't1'), id);
      await page.locator('.terminais-work__body > .terminais-terminal').waitFor();
      assert.deepEqual(
        await page.evaluate(() => [document.querySelector('.terminais-work__body').className, document.querySelectorAll('.terminais-editor, .terminais-splitter').length]),
        ['terminais-work__body', 0],
      );
      await page.waitForFunction((id) => window.__screenText(id).includes('Lendo packages/ui'), id);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'dropped_path_is_lost_or_typed_into_an_ended_shell',
    async (page, env) => {
      await installNativeSide(page, env, nativeAnswers);
      const errors = await openFixture(page, env);
      await freezeLiveList(page);
      const id = await runningSession(page);
      const target = centre(await box(page, '.terminais-terminal__host'));

      const during = await dragPath(page, `${FOLDER}/Meu Arquivo.txt`, target);
      assert.deepEqual(during, { dropping: true, overlay: 'Soltar para inserir o caminho' });
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_write'));
      await page.waitForFunction((text) => window.__nativeCalls.filter((call) => call.cmd === 'pty_write').map((call) => call.args.data).join('') === text, `'${FOLDER}/Meu Arquivo.txt' `);
      assert.equal(await page.locator('.terminais-terminal.is-dropping').count(), 0, 'the highlight stayed after the drop');

      const before = await written(page);
      await emitNativeEvent(page, 'host://drag-drop', { type: 'drop', paths: ['/tmp/a b.png', '/tmp/c.txt'], position: target });
      await page.waitForFunction((text) => window.__nativeCalls.filter((call) => call.cmd === 'pty_write').map((call) => call.args.data).join('') === text, `${before}'/tmp/a b.png' /tmp/c.txt `);

      await emitNativeEvent(page, 'pty://exit', { id: 7, code: 0 });
      await page.locator('.terminais-banner--exited').waitFor();
      const ended = await written(page);
      const late = await dragPath(page, `${FOLDER}/outro.txt`, target);
      assert.deepEqual(late, { dropping: false, overlay: null }, 'an ended shell is offered as a drop target');
      await emitNativeEvent(page, 'host://drag-drop', { type: 'drop', paths: ['/tmp/d.txt'], position: target });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(await written(page), ended, 'a path went into an ended shell');
      assert.equal(await page.evaluate((id) => window.__terminals.getSession(id).status, id), 'exited');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'drag_with_shift_selects_nothing_or_mouse_reports_take_it',
    async (page, env) => {
      await installNativeSide(page, env, nativeAnswers);
      const errors = await openFixture(page, env);
      await freezeLiveList(page);
      const id = await runningSession(page);
      const [spawn] = (await nativeCalls(page, 'pty_spawn')).slice(-1);
      const channel = spawn.args.onOutput.__hostChannel__;
      const reports = async () => (await written(page)).split('\x1b[<').length - 1;
      // The first press takes the view's lease, whose size the terminal then takes (which drops a
      // selection); the drags come after it.
      await page.click('.terminais-terminal .xterm-screen');
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_view_claim'));
      await page.waitForFunction((id) => window.__terminals.getSession(id).surface.cols === 80, id);
      // A program that takes the mouse gets a plain drag; Shift selects anyway, as in xterm.
      const cases = [
        { tracking: false, held: [], selects: true },
        { tracking: false, held: ['Shift'], selects: true },
        { tracking: true, held: [], selects: false },
        { tracking: true, held: ['Shift'], selects: true },
      ];
      for (const { tracking, held, selects } of cases) {
        const name = `${held.join('+') || 'plain'} drag${tracking ? ' under mouse reports' : ''}`;
        await page.evaluate((id) => window.__terminals.getSession(id).surface.term.clearSelection(), id);
        const mode = tracking ? '\x1b[?1000h\x1b[?1006h' : '\x1b[?1000l\x1b[?1006l';
        await deliver(page, channel, [`${mode}\x1b[2J\x1b[Hprimeira linha\r\nsegunda\r\nterceira\r\n$ `]);
        await page.waitForFunction(([id, tracking]) => {
          const surface = window.__terminals.getSession(id).surface;
          return surface.mouseTracking() === tracking && window.__screenText(id).includes('terceira');
        }, [id, tracking]);
        const before = await reports();
        await dragCells(page, await cellSpot(page, id, 0, 0, 0.2), await cellSpot(page, id, 1, 'segunda'.length - 1, 0.8), held);
        const selection = await page.evaluate((id) => window.__terminals.getSession(id).surface.selection(), id);
        assert.equal(selection, selects ? 'primeira linha\nsegunda' : '', name);
        if (tracking && !selects) await page.waitForFunction((count) => window.__nativeCalls.filter((call) => call.cmd === 'pty_write').map((call) => call.args.data).join('').split('\x1b[<').length - 1 > count, before);
        else assert.equal(await reports(), before, `${name} reached the program as mouse reports`);
      }

      // A selection there is grows to a Shift+click.
      await deliver(page, channel, ['\x1b[?1000l\x1b[?1006l']);
      await page.waitForFunction((id) => !window.__terminals.getSession(id).surface.mouseTracking(), id);
      await dragCells(page, await cellSpot(page, id, 0, 0, 0.2), await cellSpot(page, id, 0, 'primeira'.length - 1, 0.8));
      assert.equal(await page.evaluate((id) => window.__terminals.getSession(id).surface.selection(), id), 'primeira');
      await page.keyboard.down('Shift');
      const end = await cellSpot(page, id, 2, 'terceira'.length - 1, 0.8);
      await page.mouse.click(end.x, end.y);
      await page.keyboard.up('Shift');
      assert.equal(await page.evaluate((id) => window.__terminals.getSession(id).surface.selection(), id), 'primeira linha\nsegunda\nterceira');
      assert.deepEqual(errors, []);
    },
  ],
];
