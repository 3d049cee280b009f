// The development browsers of the page's sessions: each session's browser record (its status,
// page, history position and error), starting and stopping its Chromium through the native side,
// the DevTools client of a running one (connection, page targets, screencast, input), and the
// browser tab every entry point opens.
//
// Every start and stop bumps the session's epoch; a start whose epoch is no longer current when an
// answer comes drops it, so a stop pressed while Chromium installs or starts wins over the late
// answer.

import { t } from '../shared/locale';
import type { TerminalRuntime } from '../terminais/runtime/runtime';
import type { EditorTab, TerminalSession } from '../terminais/runtime/session';
import { resolveInput } from './address';
import { CdpConnection, type CdpEvent, type SocketFactory } from './cdp/connection';
import type { DecodePicture } from './cdp/frames';
import { bindBrowserInput } from './cdp/input';
import { ScreencastView, type ScreencastCanvas, type ScreencastPage } from './cdp/screencast';
import { PageTargets } from './cdp/targets';

export type BrowserStatus = 'idle' | 'starting' | 'ready' | 'stopped' | 'error';

// The `browser_start` answer.
export interface BrowserSession {
  sessionId: string;
  wsUrl: string;
  port: number;
  pid: number;
  portOwner: 'self' | 'other';
  portOwnerSession: string | null;
  profileDir?: string;
  binary?: string;
  portFile?: string | null;
  downloadsDir?: string;
  globalPort?: boolean;
}

export interface CanvasHandlers {
  focusUrl(): void;
}

// The canvas the panel draws the page on, as the screencast and the input binding use it.
export type BrowserCanvas = ScreencastCanvas & {
  addEventListener(type: string, listener: (event: Event) => void, options?: AddEventListenerOptions): void;
  removeEventListener(type: string, listener: (event: Event) => void): void;
  focus(): void;
};

// The session record's `browser` part: what the session store saves (`restoreOpen`, `url`) and
// what the page keeps while it runs.
export interface BrowserState {
  status: BrowserStatus;
  restoreOpen: boolean;
  autoStart: boolean;
  url: string;
  title: string;
  info: BrowserSession | null;
  loading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  error: string | null;
  canvas: BrowserCanvas | null;
  canvasHandlers: CanvasHandlers | null;
  epoch: number;
  install: string | null;
}

// What the browsers need of the page beyond the session store.
export interface BrowserHost {
  isNative(): boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  // The page's origin, the one DevTools must accept the connection from.
  origin(): string;
  openSocket?: SocketFactory;
  // Decodes the screencast's pictures when the socket leaves its frames to the connection.
  decodePicture?: DecodePicture;
  screencastPage?: ScreencastPage;
  copyText(text: string): Promise<boolean>;
  readClipboard(): Promise<string | null>;
  // The element that has the keyboard, for `isBrowserFocused`.
  activeElement?(): Element | null;
}

interface Controller {
  connection: CdpConnection;
  targets: PageTargets;
  screencast: ScreencastView;
  subscriptions: (() => void)[];
  unbindInput: (() => void) | null;
  pid: number | null;
}

export const BROWSER_TAB_KIND = 'browser';
export const browserTabId = (sessionId: string) => `browser-${sessionId}`;
export const DEFAULT_WIDTH = 1200;
export const DEFAULT_HEIGHT = 800;
const MIN_WIDTH = 320;
const MIN_HEIGHT = 240;
const BLANK = 'about:blank';

const ignore = () => {};
const pageUrl = (url: unknown) => (typeof url !== 'string' || url === BLANK ? '' : url);

function failureText(error: unknown): string {
  if (typeof error === 'string') return error || t('terminal.common.unknownError');
  if (error instanceof Error) return error.message || t('terminal.common.unknownError');
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message || t('terminal.common.unknownError');
  }
  return t('terminal.common.unknownError');
}

function readSession(answer: unknown): BrowserSession {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  if (typeof record.wsUrl !== 'string' || record.wsUrl === '') throw new Error(t('terminal.browser.connectFailed'));
  return {
    ...(record as object),
    sessionId: String(record.sessionId ?? ''),
    wsUrl: record.wsUrl,
    port: typeof record.port === 'number' ? record.port : 0,
    pid: typeof record.pid === 'number' ? record.pid : 0,
    portOwner: record.portOwner === 'other' ? 'other' : 'self',
    portOwnerSession: typeof record.portOwnerSession === 'string' ? record.portOwnerSession : null,
  };
}

export class BrowserRuntime {
  private readonly controllers = new Map<string, Controller>();
  // The browser whose DevTools connection was lost, by session, until its end is heard: a browser
  // killed from outside closes its socket before the native side reports its signal.
  private readonly lost = new Map<string, number | null>();
  private viewVisible = true;
  private listening = false;

  constructor(
    private readonly sessions: TerminalRuntime,
    private readonly host: BrowserHost,
  ) {
    sessions.registerBrowserHooks({
      sessionClosed: (session) => this.stopSession(session, { purge: true, silent: true }),
      directoryChanged: (session) => this.stopSession(session, {}),
      visibility: (visible) => {
        this.viewVisible = visible;
        for (const [id, controller] of this.controllers) controller.screencast.setVisible(visible && this.stateOf(id)?.canvas != null);
      },
    });
  }

  browserState(id: string): BrowserState | null {
    return this.stateOf(id);
  }

  openBrowserTab(id: string, { start = true, url }: { start?: boolean; url?: string } = {}): EditorTab | null {
    const session = this.sessions.getSession(id);
    const state = this.stateOf(id);
    if (!session || !state) return null;
    let tab = session.editor.tabs.find((candidate) => candidate.kind === BROWSER_TAB_KIND) ?? null;
    if (tab) this.sessions.activateTab(id, tab.id);
    else tab = this.sessions.addTab(id, this.tabRecord(id), { activate: true });
    state.autoStart = start;
    if (start && (state.status === 'idle' || state.status === 'stopped' || state.status === 'error')) void this.startBrowser(id, { url });
    this.changed(id);
    return tab;
  }

  async startBrowser(id: string, { url }: { url?: string } = {}): Promise<BrowserSession | null> {
    const session = this.sessions.getSession(id);
    const state = this.stateOf(id);
    if (!session || !state) return null;
    if (state.status === 'starting' || state.status === 'ready') return state.info;
    if (!this.host.isNative()) {
      Object.assign(state, { status: 'error', error: t('terminal.common.desktopOnly') });
      this.changed(id);
      return null;
    }
    Object.assign(state, { status: 'starting', error: null, install: null });
    const epoch = ++state.epoch;
    this.lost.delete(id);
    this.changed(id);
    const { width, height } = this.canvasSize(state);
    try {
      await this.listenOnce();
      const answer = await this.host.invoke('browser_start', {
        sessionId: id,
        cwd: session.cwd,
        width,
        height,
        origin: this.host.origin(),
        startUrl: url || state.url || '',
      });
      if (state.epoch !== epoch) return null;
      const info = readSession(answer);
      const connection = new CdpConnection(this.host.openSocket, this.host.decodePicture);
      await connection.connect(info.wsUrl);
      if (state.epoch !== epoch) {
        connection.close();
        return null;
      }
      const controller = this.makeController(id, connection, info);
      this.controllers.set(id, controller);
      await controller.targets.start();
      if (state.epoch !== epoch) return null;
      Object.assign(state, { info, status: 'ready', error: null, install: null });
      if (state.canvas) this.bindCanvas(id, controller, state);
      controller.screencast.setVisible(this.viewVisible && state.canvas !== null);
      this.changed(id);
      void this.refresh(id);
      return info;
    } catch (error) {
      if (state.epoch !== epoch) return null;
      this.dispose(id);
      Object.assign(state, { status: 'error', error: failureText(error), info: null, install: null });
      this.changed(id);
      return null;
    }
  }

  stopBrowser(id: string, options: { purge?: boolean; silent?: boolean } = {}): void {
    const session = this.sessions.getSession(id);
    if (session) this.stopSession(session, options);
  }

  async reconcileBrowsers(): Promise<void> {
    if (!this.host.isNative()) return;
    let list: unknown;
    try {
      list = await this.host.invoke('browser_list');
    } catch {
      return;
    }
    if (!Array.isArray(list)) return;
    for (const entry of list) {
      const id = (entry as { sessionId?: unknown } | null)?.sessionId;
      if (typeof id !== 'string') continue;
      const state = this.stateOf(id);
      // A browser this page already drives needs no adopting (the view was shown again).
      if (!state || state.status === 'starting' || state.status === 'ready') continue;
      state.restoreOpen = false;
      this.openBrowserTab(id, { start: true });
    }
  }

  attachCanvas(id: string, canvas: BrowserCanvas, handlers: CanvasHandlers): void {
    const state = this.stateOf(id);
    if (!state) return;
    state.canvas = canvas;
    state.canvasHandlers = handlers;
    const controller = this.controllers.get(id);
    if (controller) this.bindCanvas(id, controller, state);
  }

  detachCanvas(id: string): void {
    const state = this.stateOf(id);
    if (state) {
      state.canvas = null;
      state.canvasHandlers = null;
    }
    const controller = this.controllers.get(id);
    if (!controller) return;
    controller.unbindInput?.();
    controller.unbindInput = null;
    controller.screencast.setVisible(false);
    controller.screencast.detach();
  }

  async navigate(id: string, text: string): Promise<void> {
    const url = resolveInput(text);
    const state = this.stateOf(id);
    if (url === '' || !state) return;
    const controller = this.controllers.get(id);
    const target = controller?.targets.activeTarget();
    this.setUrl(id, state, url);
    if (!controller || !target) {
      await this.startBrowser(id, { url });
      return;
    }
    await controller.targets.navigate(target.targetId, url);
  }

  reload(id: string, ignoreCache = false): Promise<void> {
    return this.onActive(id, (targets, targetId) => targets.reload(targetId, ignoreCache));
  }

  stopLoading(id: string): Promise<void> {
    return this.onActive(id, (targets, targetId) => targets.stopLoading(targetId));
  }

  goBack(id: string): Promise<void> {
    return this.onActive(id, (targets, targetId) => targets.goBack(targetId)).then(() => this.refresh(id));
  }

  goForward(id: string): Promise<void> {
    return this.onActive(id, (targets, targetId) => targets.goForward(targetId)).then(() => this.refresh(id));
  }

  async recoverTab(id: string): Promise<void> {
    await this.onActive(id, (targets, targetId) => targets.recoverTarget(targetId));
    const state = this.stateOf(id);
    if (!state) return;
    state.error = null;
    this.changed(id);
  }

  reloadActive(): boolean {
    const session = this.sessions.getSession(this.sessions.selectedId);
    const active = session?.editor.tabs.find((tab) => tab.id === session.editor.activeId);
    if (!session || active?.kind !== BROWSER_TAB_KIND) return false;
    if (this.stateOf(session.id)?.status === 'ready') void this.reload(session.id);
    return true;
  }

  isBrowserFocused(): boolean {
    return this.host.activeElement?.()?.closest('.terminais-browser') != null;
  }

  async copyPort(id: string): Promise<boolean> {
    const port = this.stateOf(id)?.info?.port;
    const copied = typeof port === 'number' && port > 0 && (await this.host.copyText(String(port)));
    this.sessions.announce(copied ? t('terminal.browser.portCopied', { port: String(port) }) : t('terminal.common.copyFailed'));
    return copied;
  }

  hasFrame(id: string): boolean {
    return this.controllers.get(id)?.screencast.hasFrame() ?? false;
  }

  // The pictures drawn on the session's canvas since its browser started.
  framesDrawn(id: string): number {
    return this.controllers.get(id)?.screencast.framesDrawn ?? 0;
  }

  // The record kept on the session, filled with its initial values on first use.
  private stateOf(id: string | null): BrowserState | null {
    const session = this.sessions.getSession(id);
    if (!session) return null;
    return stateOfSession(session);
  }

  private tabRecord(id: string): EditorTab {
    return {
      id: browserTabId(id),
      kind: BROWSER_TAB_KIND,
      path: null,
      name: t('terminal.browser.tabName'),
      session: null,
      view: null,
      savedDoc: '',
      dirty: false,
      conflict: null,
      loading: false,
      error: null,
      mode: 'edit',
      watchPath: null,
    };
  }

  private changed(id: string): void {
    this.sessions.emitBrowserEvent(id);
  }

  private setUrl(id: string, state: BrowserState, url: string): void {
    if (state.url === url) return;
    state.url = url;
    this.changed(id);
    this.sessions.persist();
  }

  private stopSession(session: TerminalSession, { purge = false, silent = false }: { purge?: boolean; silent?: boolean }): void {
    const state = stateOfSession(session);
    state.epoch++;
    this.lost.delete(session.id);
    this.dispose(session.id);
    Object.assign(state, { status: purge ? 'idle' : 'stopped', loading: false, info: null, error: null, install: null });
    if (!silent) this.changed(session.id);
    if (this.host.isNative()) this.host.invoke('browser_stop', { sessionId: session.id, purge }).catch(ignore);
  }

  private markStopped(id: string, error: string): void {
    const state = this.stateOf(id);
    this.dispose(id);
    if (!state) return;
    Object.assign(state, { status: 'stopped', loading: false, error, info: null });
    this.changed(id);
  }

  private dispose(id: string): void {
    const controller = this.controllers.get(id);
    if (!controller) return;
    this.controllers.delete(id);
    for (const unsubscribe of controller.subscriptions.splice(0)) unsubscribe();
    controller.unbindInput?.();
    controller.unbindInput = null;
    controller.screencast.dispose();
    controller.targets.dispose();
    controller.connection.onDisconnected = null;
    controller.connection.close();
  }

  private canvasSize(state: BrowserState): { width: number; height: number } {
    const box = state.canvas?.getBoundingClientRect();
    const width = Math.floor(box?.width ?? 0);
    const height = Math.floor(box?.height ?? 0);
    return { width: width > 0 ? Math.max(MIN_WIDTH, width) : DEFAULT_WIDTH, height: height > 0 ? Math.max(MIN_HEIGHT, height) : DEFAULT_HEIGHT };
  }

  private async listenOnce(): Promise<void> {
    if (this.listening) return;
    this.listening = true;
    const listen = (event: string, handler: (payload: unknown) => void) =>
      this.host.listen(event, handler).catch((error: unknown) => console.error('[browser]', event, error));
    await listen('browser://exit', (payload) => this.onExit(payload));
    await listen('browser://install', (payload) => this.onInstall(payload));
  }

  private onExit(payload: unknown): void {
    const { sessionId, pid, code, signal } = (payload ?? {}) as { sessionId?: unknown; pid?: unknown; code?: unknown; signal?: unknown };
    if (typeof sessionId !== 'string') return;
    const controller = this.controllers.get(sessionId);
    const lostPid = this.lost.get(sessionId);
    if (!controller && lostPid === undefined) return;
    // The end of a browser this session no longer runs (stopped and started again) says nothing
    // of the one it runs now.
    const runningPid = controller ? controller.pid : (lostPid ?? null);
    if (typeof pid === 'number' && runningPid !== null && pid !== runningPid) return;
    this.lost.delete(sessionId);
    const signalled = signal !== null && signal !== undefined && signal !== '';
    const text = signalled
      ? t('terminal.browser.exitedSignal', { signal: String(signal) })
      : t('terminal.browser.exitedCode', { code: code === null || code === undefined ? '?' : String(code) });
    this.markStopped(sessionId, text);
  }

  private onInstall(payload: unknown): void {
    const { running, message } = (payload ?? {}) as { running?: unknown; message?: unknown };
    const text = running ? (typeof message === 'string' ? message : '') : null;
    for (const session of this.sessions.getState().sessions) {
      const state = stateOfSession(session);
      if (state.status !== 'starting' || state.install === text) continue;
      state.install = text;
      this.changed(session.id);
    }
  }

  private makeController(id: string, connection: CdpConnection, info: BrowserSession): Controller {
    const targets = new PageTargets(connection);
    const screencast = new ScreencastView(connection, targets, this.host.screencastPage);
    const controller: Controller = { connection, targets, screencast, subscriptions: [], unbindInput: null, pid: info.pid > 0 ? info.pid : null };
    const ofActive = (handler: (event: CdpEvent) => void) => (event: CdpEvent) => {
      if (event.sessionId && event.sessionId === targets.activeSessionId()) handler(event);
    };
    const state = () => this.stateOf(id);
    controller.subscriptions.push(
      targets.on('targets-changed', () => void this.refresh(id)),
      targets.on('active-changed', () => void this.refresh(id)),
      targets.on('target-crashed', ({ targetId }) => {
        const current = state();
        if (!current || (targetId !== null && targetId !== targets.activeTarget()?.targetId)) return;
        current.error = t('terminal.browser.tabCrashed');
        this.changed(id);
      }),
      // Confirm and prompt dialogs nobody sees are answered "cancel" at once.
      targets.on('dialog', (dialog) => {
        if (!dialog.answered) targets.answerDialog(dialog.sessionId, false);
      }),
      connection.on(
        'Page.frameStartedLoading',
        ofActive(() => {
          const current = state();
          if (!current || current.loading) return;
          current.loading = true;
          this.changed(id);
        }),
      ),
      connection.on(
        'Page.frameStoppedLoading',
        ofActive(() => {
          const current = state();
          if (!current) return;
          current.loading = false;
          this.changed(id);
          void this.refresh(id);
        }),
      ),
      connection.on(
        'Page.frameNavigated',
        ofActive((event) => {
          const frame = event.params.frame as { parentId?: unknown; url?: unknown } | undefined;
          const current = state();
          if (!current || !frame || frame.parentId) return;
          current.error = null;
          this.setUrl(id, current, pageUrl(frame.url));
          this.changed(id);
          void this.refresh(id);
        }),
      ),
      connection.on(
        'Page.navigatedWithinDocument',
        ofActive((event) => {
          const current = state();
          if (!current) return;
          this.setUrl(id, current, pageUrl(event.params.url));
          void this.refresh(id);
        }),
      ),
    );
    connection.onDisconnected = () => {
      if (this.controllers.get(id) !== controller) return;
      this.markStopped(id, t('terminal.browser.connectionLost'));
      this.lost.set(id, controller.pid);
    };
    return controller;
  }

  private bindCanvas(id: string, controller: Controller, state: BrowserState): void {
    const canvas = state.canvas;
    if (!canvas) return;
    controller.unbindInput?.();
    controller.screencast.attach(canvas);
    const { targets, screencast } = controller;
    controller.unbindInput = bindBrowserInput(canvas, {
      send: (method, params) => {
        const sessionId = targets.activeSessionId();
        return sessionId ? controller.connection.send(method, params, sessionId) : Promise.reject(new Error(t('terminal.browser.noActiveTab')));
      },
      toPageCoords: (event) => screencast.toPageCoords(event),
      focusUrl: () => this.stateOf(id)?.canvasHandlers?.focusUrl(),
      back: () => void this.goBack(id).catch(ignore),
      forward: () => void this.goForward(id).catch(ignore),
      reload: (ignoreCache) => void this.reload(id, ignoreCache).catch(ignore),
      stopLoading: () => void this.stopLoading(id).catch(ignore),
      copyText: (text) => this.host.copyText(text),
      readClipboard: () => this.host.readClipboard(),
    });
    screencast.setVisible(this.viewVisible);
  }

  private async onActive(id: string, act: (targets: PageTargets, targetId: string) => Promise<unknown>): Promise<void> {
    const controller = this.controllers.get(id);
    const target = controller?.targets.activeTarget();
    if (!controller || !target) return;
    try {
      await act(controller.targets, target.targetId);
    } catch {
      // Navigation, reload and history failures leave the page as it is.
    }
  }

  // The page state from the active page: its address, title and history position.
  private async refresh(id: string): Promise<void> {
    const controller = this.controllers.get(id);
    const target = controller?.targets.activeTarget();
    if (!controller || !target) {
      const state = this.stateOf(id);
      if (state && controller) Object.assign(state, { title: '', canGoBack: false, canGoForward: false });
      if (controller) this.changed(id);
      return;
    }
    const history = await controller.targets.navState(target.targetId);
    const state = this.stateOf(id);
    if (this.controllers.get(id) !== controller || !state) return;
    this.setUrl(id, state, pageUrl(history.url ?? target.url));
    Object.assign(state, { title: history.title ?? target.title ?? '', canGoBack: history.canGoBack, canGoForward: history.canGoForward });
    this.changed(id);
  }
}

const INITIAL: Omit<BrowserState, 'restoreOpen' | 'url'> = {
  status: 'idle',
  autoStart: false,
  title: '',
  info: null,
  loading: false,
  canGoBack: false,
  canGoForward: false,
  error: null,
  canvas: null,
  canvasHandlers: null,
  epoch: 0,
  install: null,
};

export function stateOfSession(session: TerminalSession): BrowserState {
  const record = session.browser as Partial<BrowserState> & TerminalSession['browser'];
  if (record.status === undefined) Object.assign(record, INITIAL);
  return record as BrowserState;
}
