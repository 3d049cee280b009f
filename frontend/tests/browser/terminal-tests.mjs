// The terminal runtime with real xterm surfaces on its fixture page, under the production policy:
// in demo mode, and against the stand-in native side with its output channels.
import assert from 'node:assert/strict';
import { LINUX_PLATFORM, answerFromNowOn, answerLaterLoads, installNativeSide, nativeCalls } from './native-side.mjs';

const FOLDER = '/home/tester/proj';

async function openFixture(page, env, query = '') {
  // Each test starts without saved sessions; a reload within the test keeps them.
  await page.addInitScript(() => {
    if (sessionStorage.getItem('__storageCleared')) return;
    localStorage.clear();
    sessionStorage.setItem('__storageCleared', '1');
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${env.fixture('terminals')}${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true').catch((error) => {
    throw new Error(`the fixture never got ready: ${errors.join('; ') || 'no page error'}`, { cause: error });
  });
  return errors;
}

const sessionField = (page, id, field) => page.evaluate(([id, field]) => window.__terminals.getSession(id)?.[field], [id, field]);
const screenText = (page, id) => page.evaluate((id) => window.__screenText(id), id);
async function waitForScreen(page, id, text) {
  try {
    await page.waitForFunction(([id, text]) => window.__screenText(id).includes(text), [id, text]);
  } catch (error) {
    throw new Error(`the terminal never showed ${JSON.stringify(text)}; it shows:\n${await screenText(page, id)}`, { cause: error });
  }
}
const gpuFlags = (page) => page.evaluate(() => window.__terminals.getState().sessions.map((session) => session.surface.gpu));

// Sends channel messages the way the native side does: records as JSON, strings as output bytes.
const deliver = (page, channel, messages) =>
  page.evaluate(
    ([channel, messages]) => {
      const base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
      window.__quendaHostReceive(messages.map((message) => (typeof message === 'string' ? ['b', channel, base64(message), 1] : ['j', channel, message])));
    },
    [channel, messages],
  );

async function channelOf(page, command) {
  await page.waitForFunction((command) => window.__nativeCalls.some((call) => call.cmd === command), command);
  const [call] = (await nativeCalls(page, command)).slice(-1);
  return call.args.onOutput.__hostChannel__;
}

const terminalInfo = (fields = {}) => ({ id: 7, tag: null, cwd: FOLDER, shell: '/bin/bash', shellFlavor: 'posix', pid: 70, alive: true, cols: 80, rows: 24, ...fields });
const occurrences = (text, part) => text.split(part).length - 1;

export const terminalTests = [
  [
    'demo_sessions_come_out_of_order_or_break_the_policy',
    async (page, env) => {
      const errors = await openFixture(page, env, '?terminais=demo');
      const state = await page.evaluate(() => ({
        names: window.__terminals.getState().sessions.map((session) => session.name),
        statuses: window.__terminals.getState().sessions.map((session) => session.status),
        selected: window.__terminals.getState().selected?.name,
        styles: [...document.querySelectorAll('style')].filter((style) => style.nonce === '').map((style) => style.outerHTML.slice(0, 200)),
        violations: window.__violations,
        rows: document.querySelector('#host .xterm-screen') !== null,
      }));
      assert.deepEqual(state.names, ['quenda-studio', 'site-exemplo', 'relatórios', 'api-exemplo', 'rascunho', 'automações']);
      assert.deepEqual(state.statuses, ['running', 'running', 'running', 'running', 'exited', 'disconnected']);
      assert.equal(state.selected, 'quenda-studio');
      assert.ok(state.rows, 'the selected terminal is not in the host');
      assert.deepEqual(state.styles, [], 'a style element went without the nonce');
      assert.deepEqual(state.violations, []);
      const ids = await page.evaluate(() => window.__terminals.order);
      await waitForScreen(page, ids[0], 'Lendo packages/ui/src/terminals/runtime.js');
      await env.screenshot(page, 'terminals-demo');
      assert.deepEqual(errors, []);
    },
  ],
  [
    'osc_notification_is_lost_in_an_unselected_session',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      const ids = await page.evaluate(() => window.__terminals.order);
      const cases = [
        [ids[2], '\x1b]9;build;pronto\x07', 'pronto'],
        [ids[1], '\x1b]9;\x07', 'Notificação do terminal'],
        [ids[3], '\x1b]777;notify;Build;terminou\x07', 'terminou'],
      ];
      for (const [id, sequence, message] of cases) {
        await page.evaluate(([id, sequence]) => window.__terminals.getSession(id).surface.write(sequence), [id, sequence]);
        await page.waitForFunction((id) => document.querySelector(`li[data-id="${id}"]`)?.classList.contains('is-attention'), id);
        assert.deepEqual(await sessionField(page, id, 'attention').then((a) => [a.kind, a.message]), ['notify', message]);
        assert.ok(!(await screenText(page, id)).includes('pronto'), 'the notification text was drawn');
      }
    },
  ],
  [
    'hidden_terminals_keep_a_webgl_context',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      const ids = await page.evaluate(() => window.__terminals.order);
      assert.deepEqual(await gpuFlags(page), [true, false, false, false, false, false]);
      const renderer = await page.evaluate(() => window.__terminals.terminalRenderer());
      assert.deepEqual([renderer.webgl, renderer.software], [true, true], `renderer ${renderer.gpu} not seen as the software one it is`);
      await page.click(`li[data-id="${ids[1]}"]`);
      assert.deepEqual(await gpuFlags(page), [false, true, false, false, false, false]);
      const canvases = await page.evaluate(() => ({
        parked: document.querySelectorAll('.terminais-parking .xterm-screen canvas').length,
        shown: document.querySelectorAll('#host .xterm-screen canvas').length,
      }));
      assert.equal(canvases.parked, 0, 'a parked terminal kept its renderer canvases');
      assert.ok(canvases.shown > 0, 'the shown terminal draws without the GPU renderer');
      await page.click(`li[data-id="${ids[0]}"]`);
      await waitForScreen(page, ids[0], 'Lendo packages/ui/src/terminals/runtime.js');
      assert.deepEqual(await gpuFlags(page), [true, false, false, false, false, false]);
    },
  ],
  [
    'parked_terminal_keeps_asking_for_frames_to_blink',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      const [id] = await page.evaluate(() => window.__terminals.order);
      // Parked while its cursor blinks and it has the keyboard, then told to stop blinking: nothing
      // of it may go on asking for frames.
      await page.evaluate((id) => {
        const { surface } = window.__terminals.getSession(id);
        surface.focus();
        surface.term.options.cursorBlink = true;
      }, id);
      await page.waitForTimeout(700);
      const frames = await page.evaluate(async (id) => {
        window.__terminals.releaseTerminal(id);
        window.__terminals.getSession(id).surface.term.options.cursorBlink = false;
        let asked = 0;
        const ask = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => (asked++, ask.call(window, callback));
        await new Promise((resolve) => setTimeout(resolve, 1500));
        window.requestAnimationFrame = ask;
        return asked;
      }, id);
      assert.equal(frames, 0, 'the parked terminal asked for frames after its blink stopped');
    },
  ],
  [
    'parked_terminal_blink_coming_to_rest_restyles_nothing',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      const ids = await page.evaluate(() => window.__terminals.order);
      // Parked while its cursor blinks, the terminal's blink then comes to rest in the background:
      // telling the emulator would have its renderer write its style sheets again, restyling the
      // whole page. Shown again, it takes the blink it should have.
      await page.click(`li[data-id="${ids[1]}"]`);
      const parked = await page.evaluate(async (id) => {
        const { surface } = window.__terminals.getSession(id);
        const before = surface.term.options.cursorBlink;
        let restyled = 0;
        const observer = new MutationObserver((records) => {
          restyled += records.filter((record) => (record.target.nodeName === 'STYLE' ? record.target : record.target.parentNode)?.nodeName === 'STYLE').length;
        });
        observer.observe(surface.term.element, { subtree: true, childList: true, characterData: true });
        surface.blink.setAttended(false);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        observer.disconnect();
        return { restyled, kept: surface.term.options.cursorBlink === before };
      }, ids[0]);
      assert.deepEqual(parked, { restyled: 0, kept: true });
      await page.click(`li[data-id="${ids[0]}"]`);
      await page.waitForFunction((id) => document.querySelector('#host .xterm') === window.__terminals.getSession(id).surface.term.element, ids[0]);
      const shown = await page.evaluate((id) => {
        const { surface } = window.__terminals.getSession(id);
        const resting = surface.term.options.cursorBlink;
        surface.blink.setAttended(true);
        return { resting, attended: surface.term.options.cursorBlink };
      }, ids[0]);
      assert.deepEqual(shown, { resting: false, attended: true });
    },
  ],
  [
    'lost_webgl_context_leaves_a_blank_terminal',
    async (page, env) => {
      await openFixture(page, env, '?terminais=demo');
      const [id] = await page.evaluate(() => window.__terminals.order);
      await page.evaluate(() => {
        const canvas = [...document.querySelectorAll('#host .xterm-screen canvas')].find((element) => element.getContext('webgl2'));
        canvas.getContext('webgl2').getExtension('WEBGL_lose_context').loseContext();
      });
      // The renderer waits for the context to come back before it gives up on it.
      await page.waitForFunction(() => window.__terminals.getState().sessions[0].surface.gpu === false);
      // A colour outside the palette is drawn by the default renderer with an inline colour.
      await page.evaluate((id) => window.__terminals.getSession(id).surface.write('depois da perda \x1b[38;2;200;10;20mvermelho\x1b[0m\r\n'), id);
      await page.waitForFunction(() => document.querySelector('#host .xterm-rows')?.textContent.includes('depois da perda'));
      const drawn = await page.evaluate(() => ({
        text: document.querySelector('#host .xterm-rows').textContent,
        colour: [...document.querySelectorAll('#host .xterm-rows span')].find((span) => span.textContent === 'vermelho')?.style.color,
      }));
      assert.ok(drawn.text.includes('Lendo packages/ui'), 'the screen before the loss was not drawn again');
      assert.equal(drawn.colour, 'rgb(200, 10, 20)', 'the default renderer lost a colour to the page policy');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      await env.screenshot(page, 'terminals-after-webgl-loss');
    },
  ],
  [
    'typing_skips_the_lease_or_never_reaches_pty_write',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        pty_list: { value: [] },
        pty_spawn: { value: terminalInfo() },
        pty_view_claim: { value: { id: 7, cols: 80, rows: 24, owner: 'local', leaseId: 3, revision: 1 } },
      });
      const errors = await openFixture(page, env);
      const id = await page.evaluate((folder) => window.__terminals.openSession(folder), FOLDER);
      await answerFromNowOn(page, { pty_list: { value: [terminalInfo({ tag: id })] } });
      await page.evaluate((id) => window.__showSession(id), id);
      const channel = await channelOf(page, 'pty_spawn');
      await deliver(page, channel, [{ type: 'replay', offset: 0, length: 0 }, '$ ']);
      await waitForScreen(page, id, '$');
      await page.click('#host .xterm-screen');
      await page.keyboard.type('ls');
      await page.waitForFunction(() => window.__nativeCalls.filter((call) => call.cmd === 'pty_write').map((call) => call.args.data).join('') === 'ls');
      const order = (await nativeCalls(page)).map((call) => call.cmd).filter((cmd) => cmd === 'pty_view_claim' || cmd === 'pty_write');
      assert.equal(order[0], 'pty_view_claim', `input went out before the lease: ${order.join(', ')}`);
      const writes = await nativeCalls(page, 'pty_write');
      assert.ok(writes.every((call) => call.args.id === 7));
      assert.deepEqual(errors, []);
    },
  ],
  [
    'reload_shows_output_twice_or_spawns_again',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        pty_list: { value: [] },
        pty_spawn: { value: terminalInfo() },
      });
      await openFixture(page, env);
      const id = await page.evaluate((folder) => window.__terminals.openSession(folder), FOLDER);
      await answerFromNowOn(page, { pty_list: { value: [terminalInfo({ tag: id })] } });
      await page.evaluate((id) => window.__showSession(id), id);
      await deliver(page, await channelOf(page, 'pty_spawn'), [{ type: 'replay', offset: 0, length: 0 }, 'marca-1\r\n']);
      await waitForScreen(page, id, 'marca-1');
      await page.waitForFunction((id) => (localStorage.getItem('quenda_terminals') ?? '').includes(id), id);

      const history = [...new TextEncoder().encode('marca-1\r\n')];
      await answerLaterLoads(page, {
        pty_list: { value: [terminalInfo({ tag: id })] },
        pty_attach: { value: terminalInfo({ tag: id }) },
        pty_saved: { value: { tag: id, cwd: FOLDER, cols: 80, rows: 24, updatedAtMs: 1, historyBytes: history.length, resume: null } },
        pty_saved_history: { value: history },
      });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      const channel = await channelOf(page, 'pty_attach');
      await deliver(page, channel, [{ type: 'replay', offset: 0, length: history.length }, 'marca-1\r\n', 'marca-2\r\n']);
      await waitForScreen(page, id, 'marca-2');
      const text = await screenText(page, id);
      assert.equal(occurrences(text, 'marca-1'), 1, `the output before the reload shows ${occurrences(text, 'marca-1')} times:\n${text}`);
      assert.equal(await sessionField(page, id, 'status'), 'running');
      assert.deepEqual(await nativeCalls(page, 'pty_spawn'), []);
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_prune'));
      assert.deepEqual((await nativeCalls(page, 'pty_prune')).map((call) => call.args.keep), [[id]]);
      await page.waitForFunction(() => window.__nativeCalls.some((call) => call.cmd === 'pty_ack'));
      assert.deepEqual((await nativeCalls(page, 'pty_ack')).map((call) => call.args), [{ id: 7, bytes: 2 * history.length + 'marca-2\r\n'.length - history.length }]);
    },
  ],
];
