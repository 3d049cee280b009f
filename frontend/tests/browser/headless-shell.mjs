// Debian's headless shell as a session's development browser, the way the native side starts one,
// for tests and benchmarks whose native side is a stand-in: its DevTools endpoint, open to the
// given page origin, and a DevTools connection of the test's own to read what its pages hold.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';

const PROGRAM = '/usr/lib/chromium/chromium-headless-shell';

export async function startHeadlessShell({ allowOrigin, width = 1200, height = 800 }) {
  const profile = await mkdtemp(join(tmpdir(), 'quenda-headless-'));
  const child = spawn(
    PROGRAM,
    [
      '--remote-debugging-port=0',
      '--remote-debugging-address=127.0.0.1',
      `--remote-allow-origins=${allowOrigin}`,
      `--user-data-dir=${profile}`,
      '--headless',
      '--no-sandbox',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding',
      '--disable-backgrounding-occluded-windows',
      `--window-size=${width},${height}`,
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const wsUrl = await new Promise((resolve, reject) => {
    let seen = '';
    child.stderr.on('data', (chunk) => {
      seen += chunk.toString();
      const found = /DevTools listening on (ws:\/\/\S+)/.exec(seen);
      if (found) resolve(found[1]);
    });
    child.once('exit', (code, signal) => reject(new Error(`the headless shell ended (${code ?? signal}): ${seen}`)));
  });

  // A DevTools client of the test's own: calls, and the events it is sent.
  async function connect() {
    const socket = new WebSocket(wsUrl);
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    let next = 0;
    const answers = new Map();
    const listeners = new Set();
    socket.on('message', (data) => {
      const message = JSON.parse(String(data));
      if (message.id) answers.get(message.id)?.(message);
      else for (const listener of listeners) listener(message);
    });
    const call = (method, params = {}, sessionId) =>
      new Promise((resolve, reject) => {
        const id = ++next;
        answers.set(id, (message) => (message.error ? reject(new Error(`${method}: ${message.error.message}`)) : resolve(message.result)));
        socket.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
      });
    // The flat session of the first page whose address passes `match`.
    const attach = async (match = () => true) => {
      const { targetInfos } = await call('Target.getTargets');
      const page = targetInfos.find((target) => target.type === 'page' && match(target.url));
      if (!page) throw new Error(`no page among ${targetInfos.map((target) => target.url).join(', ')}`);
      return (await call('Target.attachToTarget', { targetId: page.targetId, flatten: true })).sessionId;
    };
    return { call, attach, on: (listener) => listeners.add(listener), close: () => socket.close() };
  }

  // What an expression answers in the first page (or the first whose address passes `match`).
  async function evaluate(expression, match) {
    const client = await connect();
    try {
      const sessionId = await client.attach(match);
      const { result } = await client.call('Runtime.evaluate', { expression, returnByValue: true }, sessionId);
      return result.value;
    } finally {
      client.close();
    }
  }

  return {
    wsUrl,
    port: Number(new URL(wsUrl).port),
    pid: child.pid,
    connect,
    evaluate,
    async close() {
      child.kill('SIGKILL');
      await ended;
      await rm(profile, { recursive: true, force: true });
    },
  };
}
