// The runtime's record of the page's sessions: the sessions themselves, their order, selection,
// names, colours and attention, the saved store and layout, editor tabs, the explorer, path
// watches and the hand-offs between views. The layers above bind processes and run the start-up.

import { t } from '../../shared/locale';
import { baseName, normalizePath, type ShellFlavor } from '../../shared/native';
import { isInside } from '../workspace/paths';
import { PathWatches, type FileChange } from '../workspace/watches';
import { colorAccent, newSessionId, sessionColor } from './colors';
import { EventHub, guarded, realTimers, type SessionEvent, type SessionListener, type TimerApi } from './events';
import type { UsageRecord } from './metrics';
import { OutputStream } from './output';
import type { Attention, EditorTab, SessionStatus, SurfaceEvents, SurfaceFactory, TerminalSession } from './session';
import {
  PHONE_STORE_KEY,
  STORE_KEY,
  checkLayout,
  keepDamaged,
  loadLayout,
  loadStore,
  withRecent,
  writeLayout,
  writeStore,
  type StorageArea,
  type StoredSession,
  type TerminalLayout,
  type TerminalStore,
} from './store';
import {
  SAVE_DELAY_MS,
  type BrowserHooks,
  type DocgraphHooks,
  type HandOff,
  type NativeLink,
  type PageSignals,
  type RuntimeOptions,
  type Unlisten,
} from './link';

export abstract class SessionState {
  readonly sessions = new Map<string, TerminalSession>();
  order: string[] = [];
  selectedId: string | null = null;
  hydrated = false;
  readonly demo: boolean;
  readonly phone: boolean;
  connectionEpoch = 0;
  viewMounted = false;
  viewVisible = false;
  hostedId: string | null = null;
  aiUsage = new Map<string, UsageRecord>();
  readonly watches: PathWatches;

  protected readonly native: NativeLink;
  protected readonly surfaces: SurfaceFactory;
  protected readonly timers: TimerApi;
  protected readonly storage: StorageArea | null | undefined;
  protected readonly now: () => number;
  protected readonly signals: PageSignals;
  protected readonly shellFlavor: () => ShellFlavor;
  protected readonly hub: EventHub;
  protected readonly storeKey: string;
  // Set when the saved sessions could not be read: nothing on the native side may be pruned then.
  protected storeUnreadable: { text: string | null } | null = null;
  protected hydrating: Promise<void> | null = null;
  protected saveTimer: unknown = null;
  protected syncTimer: unknown = null;
  protected syncing = false;
  protected metricsTimer: unknown = null;
  protected metricsBusy = false;
  protected metricsEpoch = -1;
  protected usageAt = 0;
  protected layout: TerminalLayout;
  protected readonly layoutListeners = new Set<(layout: TerminalLayout) => void>();
  protected readonly unlisteners: Unlisten[] = [];
  protected readonly demoStart: RuntimeOptions['demoStart'];
  protected readonly bridge: RuntimeOptions['bridge'];
  protected readonly pickFolder: NonNullable<RuntimeOptions['pickFolder']>;
  protected readonly renderer: NonNullable<RuntimeOptions['renderer']>;
  protected readonly browserHooks: BrowserHooks = {};
  protected readonly docgraphHooks: DocgraphHooks = {};
  protected readonly handlers: Record<HandOff, { handler: (() => unknown) | null; pending: boolean }> = {
    terminal: { handler: null, pending: false },
    file: { handler: null, pending: false },
    close: { handler: null, pending: false },
  };

  constructor(options: RuntimeOptions) {
    this.native = options.native;
    this.surfaces = options.surfaces;
    this.demo = options.demo;
    this.phone = options.phone ?? false;
    this.timers = options.timers ?? realTimers;
    this.storage = options.storage;
    this.now = options.now ?? Date.now;
    this.signals = options.signals ?? { documentVisible: () => true, windowFocused: () => true };
    this.shellFlavor = options.defaultShellFlavor ?? (() => 'posix');
    this.hub = new EventHub(this.timers);
    this.storeKey = this.phone ? PHONE_STORE_KEY : STORE_KEY;
    this.layout = loadLayout(this.area());
    this.demoStart = options.demoStart;
    this.bridge = options.bridge;
    this.pickFolder = options.pickFolder ?? (async () => null);
    this.renderer = options.renderer ?? (() => ({ gpu: '', software: false }));
    this.watches = new PathWatches({
      watch: (path) => this.native.invoke('fs_watch', { path }),
      unwatch: (id) => this.native.invoke('fs_unwatch', { id }),
    });
  }

  protected area(): StorageArea | null | undefined {
    return this.storage === undefined ? undefined : this.storage;
  }

  // Reading.

  subscribe(listener: SessionListener): () => void {
    return this.hub.subscribe(listener);
  }

  emit(event: SessionEvent): void {
    this.hub.emit(event);
  }

  getState() {
    const sessions = this.order.map((id) => this.sessions.get(id)!).filter(Boolean);
    return { sessions, selectedId: this.selectedId, selected: this.getSession(this.selectedId), hydrated: this.hydrated, demo: this.demo };
  }

  getSession(id: string | null | undefined): TerminalSession | null {
    return (id && this.sessions.get(id)) || null;
  }

  orderedSessions(): TerminalSession[] {
    const all = this.getState().sessions;
    return [...all.filter((session) => session.pinned), ...all.filter((session) => !session.pinned)];
  }

  isDemo(): boolean {
    return this.demo;
  }

  protected reachable(): boolean {
    return this.native.hasBridge();
  }

  // Whether the native side of this page is the desktop window (not the phone's bridge).
  protected desktop(): boolean {
    return !this.phone;
  }

  // Session records.

  createSession(fields: Partial<StoredSession> & { cwd: string }, status: SessionStatus = 'starting'): TerminalSession {
    const cwd = normalizePath(fields.cwd);
    const name = typeof fields.name === 'string' && fields.name.trim() !== '' ? fields.name.trim() : baseName(cwd) || t('terminal.session.defaultName');
    const session: TerminalSession = {
      id: typeof fields.id === 'string' && fields.id !== '' ? fields.id : newSessionId(this.now()),
      cwd,
      name,
      customName: Boolean(fields.customName),
      subtitle: typeof fields.subtitle === 'string' ? fields.subtitle : '',
      color: sessionColor(fields.color),
      pinned: Boolean(fields.pinned),
      createdAt: typeof fields.createdAt === 'number' ? fields.createdAt : this.now(),
      presentationRevision: 0,
      publishedPresentation: null,
      presentationRequest: null,
      attention: null,
      surface: null as never,
      host: null,
      ptyId: null,
      pid: null,
      shellFlavor: this.shellFlavor(),
      identityEpoch: 0,
      status,
      exitCode: null,
      signal: null,
      early: false,
      error: null,
      spawning: false,
      spawnToken: null,
      outputChannel: null,
      channelId: null,
      reattachAttempt: 0,
      reattachTimer: null,
      output: null as never,
      ptyAliveEpoch: -1,
      saved: null,
      restoring: null,
      reopening: false,
      lastWrite: null,
      closed: false,
      viewport: null,
      applyingView: false,
      fitTimer: null,
      activity: null,
      metricsAt: 0,
      agentTurn: null,
      outputAgeMs: null,
      evidenceSince: null,
      lastOutputAt: 0,
      activityTimer: null,
      idleTimer: null,
      jobStartedAt: null,
      jobLabel: null,
      editor: {
        tabs: [],
        activeId: fields.editor?.activeId ?? null,
        ratio: typeof fields.editor?.ratio === 'number' ? fields.editor.ratio : null,
        maximized: null,
        restoreTabs: Array.isArray(fields.editor?.tabs) ? fields.editor.tabs.filter((path) => typeof path === 'string') : [],
      },
      explorer: {
        root: typeof fields.explorer?.root === 'string' ? fields.explorer.root : cwd,
        expanded: new Set(Array.isArray(fields.explorer?.expanded) ? fields.explorer.expanded : [cwd]),
        followCwd: fields.explorer?.followCwd !== false,
        revision: 0,
      },
      browser: { restoreOpen: Boolean(fields.browser?.open), url: typeof fields.browser?.url === 'string' ? fields.browser.url : '' },
      docgraph: { restoreOpen: Boolean(fields.docgraph?.open) },
    };
    session.output = new OutputStream(
      () => (session.ptyId === null ? null : { id: session.ptyId, channel: this.phone ? session.channelId : null }),
      (target, bytes) => {
        const args: Record<string, unknown> = { id: target.id, bytes };
        if (target.channel !== null) args.channel = target.channel;
        this.native.invoke('pty_ack', args).catch(() => {});
      },
      this.timers,
    );
    session.surface = this.surfaces(this.surfaceEvents(session));
    this.sessions.set(session.id, session);
    return session;
  }

  protected storedForm(session: TerminalSession): StoredSession {
    return {
      id: session.id,
      cwd: session.cwd,
      name: session.name,
      customName: session.customName,
      subtitle: session.subtitle,
      color: session.color,
      pinned: session.pinned,
      createdAt: session.createdAt,
      editor: {
        tabs: session.editor.tabs.length
          ? session.editor.tabs.filter((tab) => tab.kind !== 'diff' && typeof tab.path === 'string').map((tab) => tab.path as string)
          : session.editor.restoreTabs,
        activeId: session.editor.activeId,
        ratio: session.editor.ratio,
      },
      explorer: { root: session.explorer.root, expanded: [...session.explorer.expanded], followCwd: session.explorer.followCwd },
      browser: { open: session.editor.tabs.some((tab) => tab.kind === 'browser') || session.browser.restoreOpen, url: session.browser.url },
      docgraph: { open: session.editor.tabs.some((tab) => tab.kind === 'docgraph') || session.docgraph.restoreOpen },
    };
  }

  // Saving.

  // A demo page never writes the store: its made-up sessions would come back as real ones on the
  // next page of the same origin.
  persist(): void {
    if (this.demo || this.saveTimer !== null) return;
    this.saveTimer = this.timers.setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_DELAY_MS);
  }

  protected readStore(): TerminalStore {
    const read = loadStore(this.storeKey, this.area());
    return read.store;
  }

  protected writeStoreKeepingDamage(store: TerminalStore): void {
    // The first save after an unreadable read keeps that text aside instead of writing over the
    // only copy of the user's sessions.
    if (this.storeUnreadable?.text) keepDamaged(this.storeKey, this.storeUnreadable.text, this.area());
    writeStore(this.storeKey, store, this.area());
  }

  protected saveNow(): void {
    const store = this.readStore();
    store.sessions = this.getState().sessions.map((session) => this.storedForm(session));
    store.selectedId = this.selectedId;
    this.writeStoreKeepingDamage(store);
    if (this.reachable() && !this.demo) this.publishPresentations();
  }

  getRecent(): string[] {
    return this.readStore().recent;
  }

  protected rememberRecent(folder: string): void {
    if (this.demo) return;
    const store = this.readStore();
    store.recent = withRecent(store.recent, folder);
    this.writeStoreKeepingDamage(store);
  }

  protected identityKey(session: TerminalSession): string {
    return `${session.identityEpoch}:${session.ptyId}:${session.pid}`;
  }

  protected presentationOf(session: TerminalSession, order: number) {
    return { name: session.name, subtitle: session.subtitle, color: session.color, pinned: session.pinned, order };
  }

  protected publishPresentations(): void {
    this.order.forEach((id, index) => {
      const session = this.sessions.get(id);
      if (!session || session.ptyId === null) return;
      const presentation = this.presentationOf(session, index);
      const identity = this.identityKey(session);
      const text = JSON.stringify([identity, presentation]);
      if (text === session.publishedPresentation) return;
      const token = {};
      session.presentationRequest = token;
      this.native.invoke('pty_presentation', { id: session.ptyId, presentation }).then(
        (revision) => {
          if (session.presentationRequest !== token || this.identityKey(session) !== identity) return;
          session.publishedPresentation = text;
          if (typeof revision === 'number') session.presentationRevision = revision;
        },
        () => {},
      );
    });
  }

  // Selection, naming, order.

  inView(session: TerminalSession): boolean {
    return this.viewMounted && this.viewVisible && this.signals.windowFocused() && this.selectedId === session.id;
  }

  selectSession(id: string): void {
    const session = this.getSession(id);
    if (!session || this.selectedId === id) return;
    this.selectedId = id;
    this.persist();
    this.emit({ type: 'sessions' });
    if (this.inView(session)) this.clearAttention(session);
  }

  selectNext(step = 1): void {
    const list = this.orderedSessions();
    if (list.length === 0) return;
    const index = list.findIndex((session) => session.id === this.selectedId);
    this.selectSession(list[(index + step + list.length) % list.length]!.id);
  }

  sessionsNeedingAttention(): TerminalSession[] {
    return this.orderedSessions().filter((session) => session.attention !== null);
  }

  selectNextAttention(): boolean {
    const list = this.sessionsNeedingAttention();
    if (list.length === 0) return false;
    const index = list.findIndex((session) => session.id === this.selectedId);
    this.selectSession(list[(index + 1 + list.length) % list.length]!.id);
    return true;
  }

  renameSession(id: string, name: string): void {
    const session = this.getSession(id);
    if (!session) return;
    const trimmed = name.trim();
    session.name = trimmed || baseName(session.cwd) || t('terminal.session.defaultName');
    session.customName = trimmed !== '';
    this.persist();
    this.emit({ type: 'sessions' });
  }

  setSessionSubtitle(id: string, text: string): void {
    const session = this.getSession(id);
    if (!session) return;
    session.subtitle = text.trim();
    this.persist();
    this.emit({ type: 'sessions' });
  }

  setSessionColor(id: string, color: string | null): void {
    const session = this.getSession(id);
    if (!session) return;
    session.color = sessionColor(color);
    this.persist();
    this.emit({ type: 'sessions' });
  }

  togglePinned(id: string): void {
    const session = this.getSession(id);
    if (!session) return;
    session.pinned = !session.pinned;
    this.persist();
    this.emit({ type: 'sessions' });
  }

  sessionAccent(session: TerminalSession) {
    return colorAccent(session.color);
  }

  moveSession(id: string, beforeId: string | null): void {
    const session = this.getSession(id);
    const target = this.getSession(beforeId);
    if (!session || beforeId === id || (target && target.pinned !== session.pinned)) return;
    this.order = this.order.filter((entry) => entry !== id);
    if (target) this.order.splice(this.order.indexOf(target.id), 0, id);
    else {
      const lastSame = this.order.reduce((last, entry, index) => (this.sessions.get(entry)?.pinned === session.pinned ? index : last), -1);
      this.order.splice(lastSame + 1, 0, id);
    }
    this.persist();
    this.emit({ type: 'sessions' });
  }

  protected group(session: TerminalSession): TerminalSession[] {
    return this.orderedSessions().filter((entry) => entry.pinned === session.pinned);
  }

  canMoveSession(id: string, delta: number): boolean {
    const session = this.getSession(id);
    if (!session || delta === 0) return false;
    const group = this.group(session);
    const index = group.indexOf(session) + delta;
    return index >= 0 && index < group.length;
  }

  moveSessionBy(id: string, delta: number): boolean {
    if (!this.canMoveSession(id, delta)) return false;
    const session = this.getSession(id)!;
    const group = this.group(session);
    const n = group.indexOf(session) + delta;
    if (delta < 0) this.moveSession(id, group[n]!.id);
    else this.moveSession(id, group[n + 1]?.id ?? null);
    return true;
  }

  // Attention.

  raiseAttention(session: TerminalSession, kind: Attention['kind'], message: string): void {
    if ((kind === 'bell' || kind === 'notify') && this.inView(session)) {
      this.emit({ type: 'notify', message, sessionId: session.id });
      return;
    }
    session.attention = { kind, message, at: this.now() };
    this.emit({ type: 'activity', id: session.id });
    this.emit({ type: 'sessions' });
  }

  clearAttention(target: TerminalSession | string): void {
    const session = typeof target === 'string' ? this.getSession(target) : target;
    if (!session) return;
    session.attention = null;
    this.emit({ type: 'activity', id: session.id });
    this.emit({ type: 'sessions' });
  }

  announce(message: string): void {
    this.emit({ type: 'notify', message });
  }

  protected clearSelectedAttentionInView(): void {
    const session = this.getSession(this.selectedId);
    if (session?.attention && this.inView(session)) this.clearAttention(session);
  }

  // Editor tabs.

  getTabs(id: string): EditorTab[] {
    return this.getSession(id)?.editor.tabs ?? [];
  }

  allTabs(): EditorTab[] {
    return this.getState().sessions.flatMap((session) => session.editor.tabs);
  }

  findTab(id: string, path: string): EditorTab | null {
    return this.getTabs(id).find((tab) => tab.path === path && tab.kind !== 'diff') ?? null;
  }

  addTab(id: string, tab: EditorTab, { activate = true }: { activate?: boolean } = {}): EditorTab | null {
    const session = this.getSession(id);
    if (!session) return null;
    tab.session = session;
    session.editor.tabs.push(tab);
    if (activate || session.editor.activeId === null) session.editor.activeId = tab.id;
    if (tab.watchPath) this.watchPath(session, tab.watchPath);
    this.persist();
    this.emit({ type: 'editor', id });
    return tab;
  }

  activateTab(id: string, tabId: string): void {
    const session = this.getSession(id);
    if (!session || !session.editor.tabs.some((tab) => tab.id === tabId)) return;
    session.editor.activeId = tabId;
    this.persist();
    this.emit({ type: 'editor', id });
  }

  protected disposeTab(session: TerminalSession, tab: EditorTab): void {
    guarded('[terminais]', () => tab.onDispose?.());
    guarded('[terminais]', () => tab.view?.destroy?.());
    if (tab.watchPath) this.unwatchPath(session, tab.watchPath);
  }

  removeTab(id: string, tabId: string): void {
    const session = this.getSession(id);
    const tabs = session?.editor.tabs;
    const index = tabs?.findIndex((tab) => tab.id === tabId) ?? -1;
    if (!session || !tabs || index < 0) return;
    const [tab] = tabs.splice(index, 1);
    this.disposeTab(session, tab!);
    if (session.editor.activeId === tabId) session.editor.activeId = (tabs[index] ?? tabs[index - 1])?.id ?? null;
    if (tabs.length === 0) session.editor.maximized = null;
    this.persist();
    this.emit({ type: 'editor', id });
  }

  setTabPath(tab: EditorTab, path: string, name: string): void {
    const session = tab.session ?? null;
    if (session && tab.watchPath) this.unwatchPath(session, tab.watchPath);
    tab.path = path;
    tab.name = name;
    tab.watchPath = tab.kind === 'diff' ? null : path;
    if (session && tab.watchPath) this.watchPath(session, tab.watchPath);
    this.persist();
    if (session) this.emit({ type: 'editor', id: session.id });
  }

  touchTab(tab: EditorTab): void {
    if (tab.session) this.emit({ type: 'editor', id: tab.session.id });
    else for (const id of this.order) this.emit({ type: 'editor', id });
  }

  setEditorRatio(id: string, ratio: number): void {
    const session = this.getSession(id);
    if (!session) return;
    session.editor.ratio = ratio;
    this.persist();
    this.emit({ type: 'editor', id });
  }

  setMaximized(id: string, pane: string): void {
    const session = this.getSession(id);
    if (!session) return;
    session.editor.maximized = session.editor.maximized === pane ? null : pane;
    this.emit({ type: 'editor', id });
  }

  // Explorer.

  setExplorerRoot(id: string, root: string, { keepFollow = false }: { keepFollow?: boolean } = {}): void {
    const session = this.getSession(id);
    if (!session) return;
    const next = normalizePath(root);
    const explorer = session.explorer;
    if (explorer.root === next) {
      if (!keepFollow && explorer.followCwd) {
        explorer.followCwd = false;
        this.persist();
        this.emit({ type: 'explorer', id });
      }
      return;
    }
    explorer.expanded = new Set([next, ...[...explorer.expanded].filter((path) => isInside(next, path))]);
    explorer.root = next;
    if (!keepFollow) explorer.followCwd = false;
    explorer.revision++;
    this.persist();
    this.emit({ type: 'explorer', id });
  }

  setFollowCwd(id: string, on: boolean): void {
    const session = this.getSession(id);
    if (!session) return;
    session.explorer.followCwd = on;
    const shell = session.activity?.shellCwd;
    if (on && shell && shell !== session.explorer.root) {
      this.setExplorerRoot(id, shell, { keepFollow: true });
      return;
    }
    this.persist();
    this.emit({ type: 'explorer', id });
  }

  markExplorerChanged(id: string): void {
    const session = this.getSession(id);
    if (!session) return;
    session.explorer.revision++;
    this.emit({ type: 'explorer', id });
  }

  // Path watches.

  protected watching(): boolean {
    return this.native.isNative() && !this.demo;
  }

  watchPath(session: TerminalSession, path: string): void {
    this.watchPathAs(session.id, path);
  }

  unwatchPath(session: TerminalSession, path: string): void {
    this.unwatchPathAs(session.id, path);
  }

  watchPathAs(owner: string, path: string): void {
    if (this.watching()) this.watches.watch(owner, path);
  }

  unwatchPathAs(owner: string, path: string): void {
    this.watches.unwatch(owner, path);
  }

  watchCountOf(owner: string): number {
    return this.watches.countOf(owner);
  }

  subscribeChanges(listener: (change: FileChange) => void): () => void {
    return this.watches.subscribe(listener);
  }

  // Hooks and hand-offs.

  registerBrowserHooks(hooks: BrowserHooks): void {
    Object.assign(this.browserHooks, hooks);
  }

  registerDocgraphHooks(hooks: DocgraphHooks): void {
    Object.assign(this.docgraphHooks, hooks);
  }

  emitBrowserEvent(id: string): void {
    this.emit({ type: 'browser', id });
  }

  emitDocgraphEvent(id: string): void {
    this.emit({ type: 'docgraph', id });
  }

  protected callHook<T>(hook: ((value: T) => void) | undefined, value: T): void {
    try {
      hook?.(value);
    } catch {
      // A feature's hook failing must not stop the runtime's own step.
    }
  }

  protected register(kind: HandOff, handler: () => unknown): () => void {
    const slot = this.handlers[kind];
    slot.handler = handler;
    if (slot.pending) {
      slot.pending = false;
      this.timers.setTimeout(() => slot.handler?.(), 0);
    }
    return () => {
      if (slot.handler === handler) slot.handler = null;
    };
  }

  protected request(kind: HandOff): void {
    const slot = this.handlers[kind];
    if (slot.handler) slot.handler();
    else slot.pending = true;
  }

  requestNewTerminal(): void {
    this.request('terminal');
  }

  onNewTerminalRequest(handler: () => unknown): () => void {
    return this.register('terminal', handler);
  }

  requestNewFile(): void {
    this.request('file');
  }

  onNewFileRequest(handler: () => unknown): () => void {
    return this.register('file', handler);
  }

  onCloseRequest(handler: () => unknown): () => void {
    const slot = this.handlers.close;
    slot.handler = handler;
    return () => {
      if (slot.handler === handler) slot.handler = null;
    };
  }

  closeActive(): unknown {
    return this.handlers.close.handler ? this.handlers.close.handler() : false;
  }

  // Layout.

  getLayout(): TerminalLayout {
    return this.layout;
  }

  updateLayout(partial: Partial<TerminalLayout>): TerminalLayout {
    const focus = typeof partial.focus === 'boolean' ? partial.focus : this.layout.focus;
    const next = checkLayout({ ...this.layout, ...partial }, focus);
    const differs = (Object.keys(next) as (keyof TerminalLayout)[]).some((key) => next[key] !== this.layout[key]);
    if (!differs) return this.layout;
    const fontChanged = next.fontSize !== this.layout.fontSize;
    this.layout = next;
    writeLayout(next, this.area());
    for (const listener of [...this.layoutListeners]) guarded('[terminais/layout]', () => listener(next));
    if (fontChanged && !this.phone) for (const session of this.sessions.values()) this.fitAndResize(session.id);
    return next;
  }

  subscribeLayout(listener: (layout: TerminalLayout) => void): () => void {
    this.layoutListeners.add(listener);
    return () => {
      this.layoutListeners.delete(listener);
    };
  }

  // What a session's terminal reports; the process layer answers it.
  protected abstract surfaceEvents(session: TerminalSession): SurfaceEvents;

  abstract fitAndResize(id: string): void;
}
