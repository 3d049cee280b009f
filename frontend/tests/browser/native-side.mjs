// The native side as the built page meets it in the desktop window: the real host script, wrapped
// the way the desktop program injects it, over a stand-in message handler that records every call
// and answers it from a table the test gives.
import { readFile } from 'node:fs/promises';

export const HOST_TOKEN = '0123456789abcdef'.repeat(4);
const HOST_IDENTITY = { label: 'main', version: '0.2.5', name: 'Quenda', identifier: 'br.com.halvert.quenda' };

// Runs before the host script. An answer is {value}, {error}, {never: true} or any of these with
// {afterMs} or {held: true} (kept back until the test releases it); a command without an entry
// answers null. A stand-in with state of its own (a file system) may claim commands first through
// window.__nativeHandler(cmd, args), which gives an answer of the same form or undefined. An
// answer may also pick by one argument: {pick: 'command', answers: {'net.start': {value}, ...}}
// answers `tunnel_call` per method, and null for a method it does not list.
function installStandIn(answers) {
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const calls = [];
  Object.defineProperty(window, '__nativeCalls', { value: calls });
  // A test that reloads the page may leave answers for the next load in session storage.
  const later = sessionStorage.getItem('__nativeAnswersLater');
  if (later) Object.assign(answers, parse(later));
  // And a test may change an answer while the page runs.
  Object.defineProperty(window, '__nativeAnswers', { value: answers });
  const held = [];
  Object.defineProperty(window, '__releaseHeld', {
    value: (cmd) => {
      for (const entry of held.filter((entry) => entry.cmd === cmd)) {
        held.splice(held.indexOf(entry), 1);
        entry.release();
      }
    },
  });
  window.webkit = {
    messageHandlers: {
      quenda: {
        postMessage(text) {
          const call = parse(text);
          calls.push({ cmd: call.cmd, args: call.args, at: performance.now() });
          const handled = window.__nativeHandler?.(call.cmd, call.args ?? {});
          const entry = handled ?? answers[call.cmd] ?? { value: null };
          const answer = entry.pick ? (entry.answers[call.args?.[entry.pick]] ?? { value: null }) : entry;
          if (answer.never) return new Promise(() => {});
          const reply = stringify('error' in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value ?? null });
          if (answer.held) return new Promise((resolve) => held.push({ cmd: call.cmd, release: () => resolve(reply) }));
          return new Promise((resolve) => setTimeout(() => resolve(reply), answer.afterMs ?? 0));
        },
      },
    },
  };
}

// Answers that replace the given ones from the next page load on.
export const answerFromNowOn = (page, answers) => page.evaluate((answers) => Object.assign(window.__nativeAnswers, answers), answers);

// Lets every held answer of the command go.
export const releaseHeld = (page, cmd) => page.evaluate((cmd) => window.__releaseHeld(cmd), cmd);

export const answerLaterLoads = (page, answers) =>
  page.evaluate((text) => sessionStorage.setItem('__nativeAnswersLater', text), JSON.stringify(answers));

export async function injectHostScript(page, hostScript) {
  const script = await readFile(hostScript, 'utf8');
  const config = JSON.stringify({ token: HOST_TOKEN, ...HOST_IDENTITY });
  await page.addInitScript({ content: `(function(__QUENDA_HOST_CONFIG__){ ${script} })(${config});` });
}

export async function installNativeSide(page, { hostScript }, answers = {}) {
  await page.addInitScript(installStandIn, answers);
  await injectHostScript(page, hostScript);
}

export const nativeCalls = (page, cmd) =>
  page.evaluate((cmd) => window.__nativeCalls.filter((call) => cmd === undefined || call.cmd === cmd), cmd);

// Delivers an event the way the native side does.
export const emitNativeEvent = (page, event, payload) =>
  page.evaluate(([event, payload]) => window.__quendaHostReceive([['e', event, payload, 1]]), [event, payload]);

// The answer of app_platform on this machine's kind of desktop.
export const LINUX_PLATFORM = {
  os: 'linux',
  isMac: false,
  home: '/home/tester',
  fileManager: 'Arquivos',
  defaultShellFlavor: 'posix',
  sep: '/',
};
