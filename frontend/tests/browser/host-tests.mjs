// The built host script in a real page, wrapped the way the desktop program injects it, talking to
// a stand-in message handler that answers like the native side.
import assert from 'node:assert/strict';
import { HOST_TOKEN as TOKEN, injectHostScript } from './native-side.mjs';

export const HARNESS_PATH = '/__host-harness.html';
export const HARNESS_PAGE = '<!doctype html><html lang="pt-BR"><head><meta charset="UTF-8"><title>host</title></head><body></body></html>';

// Runs before the host script: records every call text and answers by command name.
function installStandInHandler() {
  // Like the native side, the stand-in does not go through page-replaceable builtins.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const calls = [];
  Object.defineProperty(window, '__hostCalls', { value: calls });
  window.webkit = {
    messageHandlers: {
      quenda: {
        postMessage(text) {
          const call = parse(text);
          calls.push({ text, call });
          const answer = (reply) => Promise.resolve(stringify(reply));
          switch (call.cmd) {
            case 'refuse':
              return Promise.reject(new Error('call refused by the host'));
            case 'fail_text':
              return answer({ ok: false, error: 'pasta não encontrada' });
            case 'fail_record':
              return answer({ ok: false, error: { code: 'not_found', message: 'sem arquivo' } });
            case 'quiet':
              return answer({ ok: true, value: null });
            case 'garbled':
              return Promise.resolve('{ok');
            default:
              return answer({ ok: true, value: call });
          }
        },
      },
    },
  };
}

async function openHarness(page, { origin, hostScript }, path = HARNESS_PATH) {
  await page.addInitScript(installStandInHandler);
  await injectHostScript(page, hostScript);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await page.goto(`${origin}${path}`);
  return errors;
}

const callsTo = (page, cmd) => page.evaluate((cmd) => window.__hostCalls.filter((c) => c.call.cmd === cmd).map((c) => c.call), cmd);

export const hostTests = [
  [
    'host_invoke_loses_arguments_answers_or_errors',
    async (page, env) => {
      const errors = await openHarness(page, env);
      const outcome = await page.evaluate(async () => {
        const host = window.__QUENDA_HOST__;
        const settle = (promise) =>
          promise.then(
            (value) => ({ value }),
            (error) => ({ error: error instanceof Error ? `Error: ${error.message}` : error }),
          );
        return {
          echo: await host.invoke('echo', { folder: '/tmp/ã', list: [1, null, 'x'] }),
          bare: await host.invoke('echo'),
          text: await settle(host.invoke('fail_text', {})),
          record: await settle(host.invoke('fail_record', {})),
          refused: await settle(host.invoke('refuse', {})),
          garbled: await settle(host.invoke('garbled', {})),
          nameless: await settle(host.invoke('', {})),
          version: await host.app.getVersion(),
          identity: [await host.app.getName(), await host.app.getIdentifier(), host.window.label],
        };
      });
      assert.deepEqual(outcome.echo, { token: TOKEN, cmd: 'echo', args: { folder: '/tmp/ã', list: [1, null, 'x'] } });
      assert.deepEqual(outcome.bare, { token: TOKEN, cmd: 'echo', args: {} });
      assert.deepEqual(outcome.text, { error: 'pasta não encontrada' });
      assert.deepEqual(outcome.record, { error: { code: 'not_found', message: 'sem arquivo' } });
      assert.deepEqual(outcome.refused, { error: 'call refused by the host' });
      assert.match(outcome.garbled.error, /^Error: the host's reply to garbled is not JSON/);
      assert.match(outcome.nameless.error, /^Error: invoke needs a command name/);
      assert.equal(outcome.version, '0.2.5');
      assert.deepEqual(outcome.identity, ['Quenda', 'br.com.halvert.quenda', 'main']);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'host_bytes_and_channels_are_sent_wrong',
    async (page, env) => {
      await openHarness(page, env);
      const outcome = await page.evaluate(async () => {
        const host = window.__QUENDA_HOST__;
        const first = host.createChannel();
        const second = host.createChannel(() => {});
        return {
          bytes: await host.invoke('pty_write', new Uint8Array([0, 1, 2, 255])),
          view: await host.invoke('pty_write', new Uint8Array([9, 104, 105, 9]).subarray(1, 3)),
          buffer: await host.invoke('pty_write', new Uint16Array([0x6968]).buffer),
          channel: await host.invoke('pty_spawn', { tag: 's1', onOutput: second }),
          ids: [first.id, second.id],
        };
      });
      assert.deepEqual(outcome.bytes, { token: TOKEN, cmd: 'pty_write', bytes: 'AAEC/w==' });
      assert.deepEqual(outcome.view, { token: TOKEN, cmd: 'pty_write', bytes: 'aGk=' });
      assert.deepEqual(outcome.buffer, { token: TOKEN, cmd: 'pty_write', bytes: 'aGk=' });
      assert.deepEqual(outcome.channel.args, { tag: 's1', onOutput: { __hostChannel__: 2 } });
      assert.deepEqual(outcome.ids, [1, 2]);
    },
  ],
  [
    'host_receive_loses_or_reorders_deliveries',
    async (page, env) => {
      const errors = await openHarness(page, env);
      const outcome = await page.evaluate(async () => {
        const host = window.__QUENDA_HOST__;
        const log = [];
        const text = (m) => (m instanceof Uint8Array ? `bytes ${new TextDecoder().decode(m)}` : `json ${JSON.stringify(m)}`);
        const output = host.createChannel((m) => log.push(`output ${text(m)}`));
        const other = host.createChannel((m) => log.push(`other ${text(m)}`));
        const stop = await host.listen('pty://exit', (e) => log.push(`event ${JSON.stringify(e)}`));
        await host.window.onResized((e) => log.push(`resize ${JSON.stringify(e.payload)}`));
        const bytes = new TextEncoder().encode('olá mundo');
        const b64 = (part) => btoa(String.fromCharCode(...part));
        const receive = window.__quendaHostReceive;
        const unknown = [
          receive([
            // The cut falls inside the two bytes of "á".
            ['b', output.id, b64(bytes.subarray(0, 3)), 0],
            ['e', 'pty://exit', { code: 0 }, 11],
            ['b', other.id, btoa('x'), 1],
            ['j', 99, 'from an earlier page load'],
          ]),
          receive([
            ['b', output.id, b64(bytes.subarray(3)), 1],
            ['j', output.id, { end: true }],
            ['e', 'host://resize', { width: 800, height: 600 }, 12],
          ]),
        ];
        stop();
        output.dispose();
        unknown.push(receive([['e', 'pty://exit', { code: 1 }, 13], ['j', output.id, 'late']]));
        return { log, unknown };
      });
      assert.deepEqual(outcome.log, [
        'event {"event":"pty://exit","id":11,"payload":{"code":0}}',
        'other bytes x',
        'output bytes olá mundo',
        'output json {"end":true}',
        'resize {"width":800,"height":600}',
      ]);
      assert.deepEqual(outcome.unknown, [[99], [], [1]]);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'host_globals_can_be_replaced_or_leak_the_token',
    async (page, env) => {
      await openHarness(page, env);
      const outcome = await page.evaluate(async (token) => {
        const seen = [];
        // A hostile page: hooks on everything a call might serialise through.
        const stringify = JSON.stringify;
        JSON.stringify = (...args) => {
          const text = stringify(...args);
          seen.push(text);
          return text;
        };
        Object.defineProperty(Object.prototype, 'toJSON', {
          configurable: true,
          value() {
            seen.push(Object.keys(this).join(','));
            return this;
          },
        });
        try {
          await window.__QUENDA_HOST__.invoke('quiet', { a: 1 });
        } finally {
          delete Object.prototype.toJSON;
          JSON.stringify = stringify;
        }
        const receive = window.__quendaHostReceive;
        const replaced = [];
        for (const name of ['__quendaHostReceive', '__QUENDA_HOST__']) {
          try {
            window[name] = () => {};
          } catch {}
          try {
            delete window[name];
          } catch {}
          replaced.push(window[name] === (name === '__quendaHostReceive' ? receive : window.__QUENDA_HOST__) && name in window);
        }
        const host = window.__QUENDA_HOST__;
        return {
          hooksSawToken: seen.some((s) => s.includes(token)),
          hooksRan: seen.length > 0,
          kept: replaced,
          frozen: [host, host.window, host.dialog, host.app].every(Object.isFrozen),
          receiveKept: window.__quendaHostReceive === receive,
        };
      }, TOKEN);
      assert.equal(outcome.hooksRan, true, 'the hostile hooks never ran, so the test proves nothing');
      assert.equal(outcome.hooksSawToken, false);
      assert.deepEqual(outcome.kept, [true, true]);
      assert.equal(outcome.frozen, true);
    },
  ],
  [
    'host_link_clicks_go_to_the_wrong_place',
    async (page, env) => {
      await openHarness(page, env);
      await page.evaluate(() => {
        document.body.innerHTML = `
          <a id="blank" href="https://127.0.0.1:9/docs" target="_blank">docs</a>
          <a id="mail" href="mailto:a@b.example" target="_blank"><span id="mail-inner">mail</span></a>
          <a id="same" href="https://127.0.0.1:9/same">same</a>
          <a id="file" href="file:///tmp/x" target="_blank">file</a>
          <a id="handled" href="https://127.0.0.1:9/handled" target="_blank">handled</a>`;
        document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
        // Runs after the host's document listener; records its verdict and keeps the page in place.
        window.__clicks = [];
        window.addEventListener('click', (e) => {
          window.__clicks.push([e.target.closest('a').id, e.defaultPrevented]);
          e.preventDefault();
        });
      });
      await page.click('#blank');
      await page.click('#mail-inner');
      await page.click('#same');
      await page.click('#same', { modifiers: ['Control'] });
      await page.click('#file');
      await page.click('#handled');
      await page.click('#blank', { modifiers: ['Alt'] });
      const opened = (await callsTo(page, 'plugin:opener|open_url')).map((c) => c.args.url);
      assert.deepEqual(opened, ['https://127.0.0.1:9/docs', 'mailto:a@b.example', 'https://127.0.0.1:9/same']);
      assert.deepEqual(await page.evaluate(() => window.__clicks), [
        ['blank', true],
        ['mail', true],
        ['same', false],
        ['same', true],
        ['file', false],
        ['handled', true],
        ['blank', false],
      ]);
    },
  ],
  [
    'host_drag_regions_do_not_move_the_window',
    async (page, env) => {
      // The static page alone: its splash and a bar added below.
      await page.route('**/assets/*.js', (route) => route.abort());
      await openHarness(page, env, '/index.html');
      await page.evaluate(() => {
        document.getElementById('boot').innerHTML = '<span id="inside">Quenda</span>';
        const bar = document.createElement('div');
        bar.id = 'bar';
        bar.setAttribute('data-quenda-drag-region', '');
        bar.innerHTML = '<button id="bar-button">x</button>';
        bar.style.cssText = 'position:fixed;top:0;left:0;width:300px;height:40px;z-index:5;background:#fff';
        document.body.append(bar);
      });
      const drags = async () => (await callsTo(page, 'plugin:window|start_dragging')).length;
      await page.mouse.move(500, 500);
      await page.mouse.down();
      await page.mouse.up();
      assert.equal(await drags(), 1, 'pressing the splash did not move the window');
      await page.click('#inside');
      assert.equal(await drags(), 2, 'pressing inside the deep splash did not move the window');
      await page.click('#boot', { button: 'right' });
      assert.equal(await drags(), 2, 'a right press moved the window');
      await page.click('#bar', { position: { x: 250, y: 20 } });
      assert.equal(await drags(), 3, 'pressing a shallow region did not move the window');
      await page.click('#bar-button');
      assert.equal(await drags(), 3, 'pressing inside a shallow region moved the window');
    },
  ],
];
