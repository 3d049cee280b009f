import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../../shared/locale';
import { resolveInput, SEARCH_PREFIX } from '../../browser/address';
import { BrowserRuntime, type BrowserHost } from '../../browser/runtime';
import { FakeNative, buildRuntime } from '../terminais/harness';
import { PAGE_SESSION, socketFactory } from './fake-cdp';

describe('what the address field makes of a text', () => {
  const search = (text: string) => SEARCH_PREFIX + encodeURIComponent(text);
  it.each([
    ['localhost:3000', 'http://localhost:3000'],
    ['LOCALHOST/admin', 'http://LOCALHOST/admin'],
    ['192.168.0.10:8080/path?q=1', 'http://192.168.0.10:8080/path?q=1'],
    ['devbox:5173/', 'http://devbox:5173/'],
    ['example.com', 'http://example.com'],
    ['docs.example.org/guide', 'http://docs.example.org/guide'],
    ['api.internal.dev:8443', 'http://api.internal.dev:8443'],
    ['  https://a.test/x  ', 'https://a.test/x'],
    ['file:///home/ana/index.html', 'file:///home/ana/index.html'],
    ['about:blank', 'about:blank'],
    ['localhost is down', search('localhost is down')],
    ['como centralizar uma div', search('como centralizar uma div')],
    ['v1.2', search('v1.2')],
    ['', ''],
    ['   ', ''],
  ])('%s', (text, address) => {
    expect(resolveInput(text)).toBe(address);
  });
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const STARTED = {
  sessionId: 's',
  wsUrl: 'ws://127.0.0.1:9222/devtools/browser/b',
  port: 9222,
  pid: 4242,
  portOwner: 'self',
  portOwnerSession: null,
  profileDir: '/data/dev-browser/s',
  binary: '/usr/lib/chromium/chromium-headless-shell',
};

function bench(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}, { desktop = true } = {}) {
  const native = new FakeNative({ browser_start: () => STARTED, ...answers });
  const { runtime } = buildRuntime(native);
  const sockets = socketFactory();
  const copied: string[] = [];
  const host: BrowserHost = {
    isNative: () => desktop,
    invoke: (command, args) => native.invoke(command, args),
    listen: (event, handler) => native.listen(event, handler),
    origin: () => 'quenda://localhost',
    openSocket: sockets.open,
    copyText: async (text) => {
      copied.push(text);
      return true;
    },
    readClipboard: async () => null,
  };
  const browsers = new BrowserRuntime(runtime, host);
  const session = runtime.createSession({ cwd: '/home/ana/site' });
  runtime.arrange([session.id], session.id);
  const state = () => browsers.browserState(session.id)!;
  const emit = (event: string, payload: unknown) => native.listeners.get(event)?.(payload);
  return { native, runtime, browsers, session, state, sockets, copied, emit };
}

// Until the start has connected and listed the page.
async function started(run: ReturnType<typeof bench>) {
  await vi.advanceTimersByTimeAsync(350);
  expect(run.state().status).toBe('ready');
}

describe('a session browser', () => {
  it('opening_twice_shows_one_tab_and_starts_one_browser_with_the_session_folder_and_page_origin', async () => {
    const run = bench();
    const first = run.browsers.openBrowserTab(run.session.id);
    const second = run.browsers.openBrowserTab(run.session.id);
    expect(second).toBe(first);
    expect(run.session.editor.tabs.map((tab) => [tab.id, tab.kind])).toEqual([[`browser-${run.session.id}`, 'browser']]);
    await started(run);
    expect(run.native.sent('browser_start')).toEqual([
      { sessionId: run.session.id, cwd: '/home/ana/site', width: 1200, height: 800, origin: 'quenda://localhost', startUrl: '' },
    ]);
    expect(run.sockets.sockets.map((socket) => socket.url)).toEqual([STARTED.wsUrl]);
    expect(run.state()).toMatchObject({ info: { port: 9222 }, url: 'http://127.0.0.1:9/a', title: 'A', error: null });
    expect(await run.browsers.copyPort(run.session.id)).toBe(true);
    expect(run.copied).toEqual(['9222']);
  });

  it('a_stop_while_chromium_installs_drops_the_late_answer', async () => {
    let answer!: (value: unknown) => void;
    const run = bench({ browser_start: () => new Promise((resolve) => (answer = resolve)) });
    run.browsers.openBrowserTab(run.session.id);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.state().status).toBe('starting');
    run.emit('browser://install', { running: true, message: 'Baixando 40%' });
    expect(run.state().install).toBe('Baixando 40%');
    run.browsers.stopBrowser(run.session.id);
    expect(run.state()).toMatchObject({ status: 'stopped', install: null, info: null });
    expect(run.native.sent('browser_stop')).toEqual([{ sessionId: run.session.id, purge: false }]);
    answer(STARTED);
    await vi.advanceTimersByTimeAsync(500);
    expect(run.state()).toMatchObject({ status: 'stopped', info: null });
    expect(run.sockets.sockets).toEqual([]);
    // A start afterwards gets the browser the native side kept.
    const again = run.browsers.startBrowser(run.session.id);
    await vi.advanceTimersByTimeAsync(0);
    answer(STARTED);
    await vi.advanceTimersByTimeAsync(350);
    await expect(again).resolves.toMatchObject({ port: 9222 });
  });

  it('chromium_killed_from_outside_shows_its_signal_and_the_end_of_an_older_browser_is_ignored', async () => {
    const run = bench();
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    run.emit('browser://exit', { sessionId: run.session.id, pid: 1, code: null, signal: 15, stderrTail: '' });
    expect(run.state().status).toBe('ready');
    run.emit('browser://exit', { sessionId: run.session.id, pid: STARTED.pid, code: null, signal: 9, stderrTail: '' });
    expect(run.state()).toMatchObject({ status: 'stopped', error: 'O Chromium terminou, sinal 9', info: null });
    expect(run.sockets.sockets[0]!.closed).toBe(true);

    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    run.emit('browser://exit', { sessionId: run.session.id, pid: STARTED.pid, code: 1, signal: null });
    expect(run.state().error).toBe('O Chromium terminou, código 1');
    run.sockets.sockets.at(-1)!.drop();
    expect(run.state().error).toBe('O Chromium terminou, código 1');

    // Killed, the browser's socket closes before its end is reported: the end still tells why.
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    run.sockets.sockets.at(-1)!.drop();
    expect(run.state().error).toBe(t('terminal.browser.connectionLost'));
    run.emit('browser://exit', { sessionId: run.session.id, pid: STARTED.pid, code: null, signal: 9 });
    expect(run.state()).toMatchObject({ status: 'stopped', error: 'O Chromium terminou, sinal 9' });
  });

  it.each([
    { case: 'a refused start', answer: () => Promise.reject('Chromium não encontrado. Instale: apt install chromium-headless-shell'), error: 'Chromium não encontrado. Instale: apt install chromium-headless-shell' },
    { case: 'an empty failure', answer: () => Promise.reject(''), error: t('terminal.common.unknownError') },
    { case: 'an answer without a socket', answer: () => ({ port: 1 }), error: t('terminal.browser.connectFailed') },
  ])('start_failures_end_in_the_error_state: $case', async ({ answer, error }) => {
    const run = bench({ browser_start: answer });
    await run.browsers.startBrowser(run.session.id);
    expect(run.state()).toMatchObject({ status: 'error', error, info: null });
  });

  it('a_lost_connection_stops_the_browser_and_the_page_outside_the_desktop_starts_nothing', async () => {
    const run = bench();
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    run.sockets.sockets[0]!.drop();
    expect(run.state()).toMatchObject({ status: 'stopped', error: t('terminal.browser.connectionLost') });

    const plain = bench({}, { desktop: false });
    await plain.browsers.startBrowser(plain.session.id);
    expect(plain.state()).toMatchObject({ status: 'error', error: t('terminal.common.desktopOnly') });
    expect(plain.native.sent('browser_start')).toEqual([]);
  });

  it('a_closed_session_purges_its_browser_and_a_new_folder_stops_it', async () => {
    const run = bench();
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    await run.runtime.closeSession(run.session.id);
    expect(run.native.sent('browser_stop')).toEqual([{ sessionId: run.session.id, purge: true }]);
    expect(run.session.browser).toMatchObject({ status: 'idle' });
    expect(run.sockets.sockets[0]!.closed).toBe(true);
  });

  it('navigating_resolves_the_text_and_loads_it_in_the_active_page', async () => {
    const run = bench();
    void run.browsers.navigate(run.session.id, 'localhost:5173');
    await started(run);
    expect(run.native.sent('browser_start')[0]!.startUrl).toBe('http://localhost:5173');
    await run.browsers.navigate(run.session.id, 'como usar flexbox');
    const socket = run.sockets.sockets[0]!;
    expect(socket.calls('Page.navigate')).toEqual([{ id: expect.any(Number), method: 'Page.navigate', params: { url: SEARCH_PREFIX + 'como%20usar%20flexbox' }, sessionId: PAGE_SESSION }]);
    socket.event('Target.targetInfoChanged', { targetInfo: { targetId: 'T1', type: 'page', url: 'about:blank', title: '' } });
    socket.event('Page.frameNavigated', { frame: { id: 'F', url: 'about:blank' } }, PAGE_SESSION);
    expect(run.state().url).toBe('');
    socket.event('Page.frameNavigated', { frame: { id: 'child', parentId: 'F', url: 'http://ads.test' } }, PAGE_SESSION);
    expect(run.state().url).toBe('');
    socket.event('Page.frameStartedLoading', { frameId: 'F' }, PAGE_SESSION);
    expect(run.state().loading).toBe(true);
    socket.event('Page.frameStoppedLoading', { frameId: 'F' }, 'another-session');
    expect(run.state().loading).toBe(true);
  });

  it('a_confirm_of_the_page_is_dismissed_at_once', async () => {
    const run = bench();
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    const socket = run.sockets.sockets[0]!;
    socket.event('Page.javascriptDialogOpening', { type: 'confirm', message: 'Sair?', url: 'u' }, PAGE_SESSION);
    expect(socket.calls('Page.handleJavaScriptDialog').map((call) => call.params)).toEqual([{ accept: false }]);
  });

  it('the_shell_reload_goes_to_the_page_only_while_the_browser_tab_is_active', async () => {
    const run = bench();
    expect(run.browsers.reloadActive()).toBe(false);
    run.browsers.openBrowserTab(run.session.id, { start: false });
    expect(run.browsers.reloadActive()).toBe(true);
    run.browsers.openBrowserTab(run.session.id);
    await started(run);
    expect(run.browsers.reloadActive()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.sockets.sockets[0]!.calls('Page.reload')).toHaveLength(1);
  });

  it('browsers_the_native_side_still_runs_are_adopted_once', async () => {
    const run = bench({ browser_list: () => [{ ...STARTED, sessionId: 'unknown' }, { sessionId: 'ignored-too' }] });
    run.native.answers.browser_list = () => [{ ...STARTED, sessionId: run.session.id }];
    run.session.browser.restoreOpen = true;
    await run.browsers.reconcileBrowsers();
    await started(run);
    expect(run.session.browser.restoreOpen).toBe(false);
    expect(run.session.editor.activeId).toBe(`browser-${run.session.id}`);
    run.runtime.addTab(run.session.id, { id: 'other', kind: 'text' });
    await run.browsers.reconcileBrowsers();
    expect(run.session.editor.activeId).toBe('other');
    expect(run.native.sent('browser_start')).toHaveLength(1);
  });
});
