// The session browsers against Debian's real headless shell, one for the whole file, its DevTools
// socket opened with the `ws` package: dialogs, the screencast, history, typing and select-all on
// pages of a small loopback server.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import WebSocket from 'ws';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CdpSocket } from '../../browser/cdp/connection';
import type { DecodePicture, Picture } from '../../browser/cdp/frames';
import type { ScreencastPage } from '../../browser/cdp/screencast';
import { BrowserRuntime, type BrowserCanvas, type BrowserHost } from '../../browser/runtime';
import { FakeNative, buildRuntime } from '../terminais/harness';
import { startHeadlessShell, type HeadlessShell } from '../browser/headless-shell.mjs';

// A wait for one condition, and a whole test: a loaded machine makes Chromium several times slower.
const PATIENCE_MS = 30_000;
const TEST_MS = 90_000;

const PAGES: Record<string, string> = {
  '/one': '<title>Um</title><p>primeira página</p>',
  '/two': '<title>Dois</title><p>segunda página</p>',
  '/field': '<title>Campo</title><input id="field" style="position:absolute;left:0;top:0;width:300px;height:40px"><p>texto para selecionar</p>',
  // The title is written only once both dialogs have been answered.
  '/dialogs': `<title>Diálogos</title><script>document.title = [confirm('Sair?'), alert('Oi'), 'seguiu'].join(',')</script>`,
  '/moving':
    '<title>Movendo</title><canvas id="c" width="200" height="200"></canvas><script>let n=0;const x=c.getContext("2d");(function f(){n++;x.fillStyle=`hsl(${n%360},80%,50%)`;x.fillRect(0,0,200,200);requestAnimationFrame(f)})()</script>',
};

let server: Server;
let origin = '';
let chromium: HeadlessShell;

beforeAll(async () => {
  server = createServer((request, response) => {
    const page = PAGES[request.url ?? ''];
    response.writeHead(page ? 200 : 404, { 'content-type': 'text/html; charset=utf-8' });
    response.end(page ?? 'nada');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  // The `ws` client sends no Origin header: any allowed origin lets it in.
  chromium = await startHeadlessShell({ allowOrigin: origin, width: 800, height: 600 });
}, TEST_MS);

afterAll(async () => {
  await chromium?.close();
  await new Promise<void>((resolve) => server?.close(() => resolve()));
});

// The browser record of the running test, said beside a wait that failed.
let lastState: (() => unknown) | null = null;
async function until<T>(read: () => T | Promise<T>, what: string): Promise<T> {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${PATIENCE_MS} ms: ${JSON.stringify(lastState?.())}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A canvas in CSS pixels whose pictures are checked to be JPEG and otherwise only counted.
const decodes: number[] = [];
const screen: ScreencastPage = {
  cssSize: () => ({ width: 800, height: 600 }),
  pixelRatio: () => 1,
  observeSize: () => () => {},
};
const decodePicture: DecodePicture = async (bytes): Promise<Picture> => {
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error('not a JPEG picture');
  decodes.push(bytes.length);
  return { width: 800, height: 600 };
};

function canvas(): BrowserCanvas & EventTarget {
  const context = { imageSmoothingEnabled: true, imageSmoothingQuality: 'high', clearRect: () => {}, drawImage: () => {} };
  return Object.assign(new EventTarget(), {
    width: 0,
    height: 0,
    focus: () => {},
    getContext: () => context,
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }),
  });
}

// One session browser started for a test, driving the shared headless shell.
async function sessionBrowser() {
  const native = new FakeNative({ browser_start: () => ({ sessionId: 's', wsUrl: chromium.wsUrl, port: chromium.port, pid: chromium.pid, portOwner: 'self', portOwnerSession: null }) });
  const { runtime } = buildRuntime(native);
  const session = runtime.createSession({ cwd: '/tmp' });
  let clipboard = '';
  const host: BrowserHost = {
    isNative: () => true,
    invoke: (command, args) => native.invoke(command, args),
    listen: (event, handler) => native.listen(event, handler),
    origin: () => 'quenda://localhost',
    openSocket: (url) => new WebSocket(url) as unknown as CdpSocket,
    decodePicture,
    screencastPage: screen,
    copyText: async (text) => {
      clipboard = text;
      return true;
    },
    readClipboard: async () => clipboard,
  };
  const browsers = new BrowserRuntime(runtime, host);
  const surface = canvas();
  browsers.attachCanvas(session.id, surface, { focusUrl: () => {} });
  expect(await browsers.startBrowser(session.id)).not.toBeNull();
  const id = session.id;
  const state = () => browsers.browserState(id)!;
  lastState = () => ({ ...state(), canvas: null, canvasHandlers: null });
  const key = (type: 'keydown' | 'keyup', key: string, code: string, fields: Record<string, unknown> = {}) =>
    surface.dispatchEvent(Object.assign(new Event(type, { cancelable: true }), { key, code, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, repeat: false, ...fields }));
  const mouse = (type: string, x: number, y: number) =>
    surface.dispatchEvent(Object.assign(new Event(type, { cancelable: true }), { clientX: x, clientY: y, button: 0, buttons: type === 'mousedown' ? 1 : 0, detail: 1, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false }));
  // What the page's own script answers, through a DevTools connection of the test's own.
  const evaluate = (expression: string) => chromium.evaluate(expression, (url) => url.startsWith(origin));
  const stop = () => browsers.stopBrowser(id);
  return { browsers, id, state, key, mouse, evaluate, stop, surface };
}

describe('a session browser in the real headless shell', () => {
  it(
    'confirm_is_dismissed_and_alert_accepted_and_the_page_goes_on',
    async () => {
      const browser = await sessionBrowser();
      await browser.browsers.navigate(browser.id, `${origin}/dialogs`);
      await until(() => browser.state().title === 'false,,seguiu', 'answered dialogs');
      browser.stop();
    },
    TEST_MS,
  );

  it(
    'frames_of_an_animating_page_keep_coming_because_each_is_acknowledged',
    async () => {
      const browser = await sessionBrowser();
      await browser.browsers.navigate(browser.id, `${origin}/moving`);
      const before = decodes.length;
      const drawn = browser.browsers.framesDrawn(browser.id);
      // The browser sends the next frame only after the last was acknowledged.
      await until(() => browser.browsers.framesDrawn(browser.id) >= drawn + 10, 'ten frames');
      expect(decodes.length - before).toBeGreaterThanOrEqual(10);
      expect(browser.browsers.hasFrame(browser.id)).toBe(true);
      browser.stop();
    },
    TEST_MS,
  );

  it(
    'back_and_forward_follow_the_history',
    async () => {
      const browser = await sessionBrowser();
      await browser.browsers.navigate(browser.id, `${origin}/one`);
      await until(() => browser.state().title === 'Um', 'first page');
      await browser.browsers.navigate(browser.id, `${origin}/two`);
      await until(() => browser.state().title === 'Dois' && browser.state().canGoBack, 'second page');
      expect(browser.state()).toMatchObject({ url: `${origin}/two`, canGoForward: false });
      await browser.browsers.goBack(browser.id);
      await until(() => browser.state().title === 'Um' && browser.state().canGoForward, 'back');
      expect(browser.state().url).toBe(`${origin}/one`);
      await browser.browsers.goForward(browser.id);
      await until(() => browser.state().title === 'Dois' && !browser.state().canGoForward, 'forward');
      browser.stop();
    },
    TEST_MS,
  );

  it(
    'typing_reaches_a_field_and_ctrl_a_selects_the_page',
    async () => {
      const browser = await sessionBrowser();
      await browser.browsers.navigate(browser.id, `${origin}/field`);
      await until(() => browser.state().title === 'Campo' && browser.browsers.hasFrame(browser.id), 'the field page drawn');
      browser.mouse('mousedown', 20, 20);
      browser.mouse('mouseup', 20, 20);
      await until(async () => (await browser.evaluate('document.activeElement.id')) === 'field', 'the field focused');
      for (const letter of 'Olá') {
        browser.key('keydown', letter, letter === 'á' ? '' : `Key${letter.toUpperCase()}`);
        browser.key('keyup', letter, letter === 'á' ? '' : `Key${letter.toUpperCase()}`);
      }
      await until(async () => (await browser.evaluate('document.getElementById("field").value')) === 'Olá', 'typed text');

      // Out of the field, Ctrl+A selects the whole page.
      await browser.evaluate('document.activeElement.blur()');
      browser.key('keydown', 'a', 'KeyA', { ctrlKey: true });
      await until(async () => String(await browser.evaluate('String(getSelection())')).includes('texto para selecionar'), 'the page selected');
      browser.stop();
    },
    TEST_MS,
  );
});
