// The one owner of terminal sessions on a page. Views read its sessions, call its operations and
// hear about changes through coalesced session events; everything the native side says about a
// terminal (output, views, exits, the live list) comes in here.
//
// The runtime is built from parts that each keep one concern: the session store (records, order,
// naming, attention, saving), the editor and explorer panes, the layout, the process binding
// (processes, output channels, the view lease and sizing), the live-list sync, the activity
// tracker (metrics and usage), the display (which terminal is shown), input, and the lifecycle
// (open, restore, reopen, close). This class wires them together and is the face the views see.
//
// Every asynchronous step is guarded: a binding attempt carries a spawn token, a lease its epoch,
// a presentation its identity key, the live list the connection epoch. An answer whose guard
// changed meanwhile is dropped.

import { t } from '../../shared/locale';
import type { SurfaceEvents } from '../surface/surface';
import { messageOf } from '../workspace/call';
import { PathWatches, type FileChange } from '../workspace/watches';
import { ActivityTracker } from './activity';
import { ProcessBinding } from './binding';
import { TerminalDisplay } from './display';
import { EventHub, realTimers, type SessionEvent, type SessionListener } from './events';
import { FeatureHooks, HandOffs } from './handoffs';
import { TerminalInput } from './input';
import { LayoutStore } from './layout';
import { SessionLifecycle, type OpenOptions } from './lifecycle';
import type { BrowserHooks, DocgraphHooks, PageSignals, RuntimeContext, RuntimeOptions, TerminalInfo, Unlisten } from './link';
import type { SessionStatusLabel, TerminalMetrics, UsageRecord } from './metrics';
import { SessionPanes } from './panes';
import type { Attention, EditorTab, SessionStatus, TerminalSession } from './session';
import { SessionStore } from './sessions';
import type { StoredSession, TerminalLayout } from './store';
import { LiveSync } from './sync';

export type { NativeLink, PageSignals, RuntimeOptions, TerminalInfo, SavedRecord, BrowserHooks, DocgraphHooks } from './link';

export class TerminalRuntime {
  readonly demo: boolean;
  readonly phone: boolean;
  // The page's visibility and focus: this one object, read by every part when it matters.
  private readonly signals: PageSignals;
  private readonly context: RuntimeContext;
  private readonly hub: EventHub;
  private readonly layout: LayoutStore;
  private readonly hooks = new FeatureHooks();
  private readonly handOffs: HandOffs;
  private readonly watches: PathWatches;
  private readonly store: SessionStore;
  private readonly panes: SessionPanes;
  private readonly binding: ProcessBinding;
  private readonly sync: LiveSync;
  private readonly activity: ActivityTracker;
  private readonly display: TerminalDisplay;
  private readonly input: TerminalInput;
  private readonly lifecycle: SessionLifecycle;
  private readonly demoStart: RuntimeOptions['demoStart'];
  private readonly surfacesReady: RuntimeOptions['surfacesReady'];
  private readonly unlisteners: Unlisten[] = [];
  private hydrating: Promise<void> | null = null;
  private hydrated = false;
  // Hydrations waiting for the phone's bridge to be connected, or to fail to be.
  private readonly bridgeWaits: (() => void)[] = [];

  constructor(options: RuntimeOptions) {
    const timers = options.timers ?? realTimers;
    const native = options.native;
    this.demo = options.demo;
    this.phone = options.phone ?? false;
    this.demoStart = options.demoStart;
    this.surfacesReady = options.surfacesReady;
    this.signals = options.signals ?? { documentVisible: () => true, windowFocused: () => true };
    this.hub = new EventHub(timers);
    this.context = {
      native,
      timers,
      now: options.now ?? Date.now,
      signals: this.signals,
      demo: this.demo,
      phone: this.phone,
      bridge: options.bridge,
      emit: (event) => this.hub.emit(event),
    };
    const shellFlavor = options.defaultShellFlavor ?? (() => 'posix');
    this.handOffs = new HandOffs(timers);
    this.layout = new LayoutStore(options.storage, () => {
      if (!this.phone) for (const session of this.store.sessions.values()) this.binding.fitAndResize(session.id);
    });
    this.watches = new PathWatches({
      watch: (path) => native.invoke('fs_watch', { path }),
      unwatch: (id) => native.invoke('fs_unwatch', { id }),
    });
    this.store = new SessionStore(this.context, {
      area: options.storage,
      shellFlavor,
      equip: (session) => {
        session.output = this.binding.outputFor(session);
        session.surface = options.surfaces(this.surfaceEvents(session));
      },
      viewShown: () => this.display.shown(),
    });
    this.panes = new SessionPanes(this.context, this.store, {
      watch: (owner, path) => this.watchPathAs(owner, path),
      unwatch: (owner, path) => this.unwatchPathAs(owner, path),
    });
    this.binding = new ProcessBinding(this.context, this.store, {
      shellFlavor,
      bound: () => this.activity.start(),
      output: (session) => this.activity.sawOutput(session),
    });
    this.sync = new LiveSync(this.context, this.store, this.binding, { listed: (epoch) => this.activity.listed(epoch) });
    this.activity = new ActivityTracker(this.context, this.store, this.panes, {
      alive: (session) => this.sync.alive(session),
      viewShown: () => this.display.shown(),
    });
    this.display = new TerminalDisplay(this.context, this.store, this.binding, this.hooks, {
      mounted: () => this.activity.start(),
      renderer: options.renderer ?? (() => ({ gpu: '', software: false })),
    });
    this.input = new TerminalInput(this.context, this.store, this.binding, this.display);
    this.lifecycle = new SessionLifecycle(this.context, {
      store: this.store,
      panes: this.panes,
      binding: this.binding,
      display: this.display,
      hooks: this.hooks,
      watches: this.watches,
      pickFolder: options.pickFolder ?? (async () => null),
    });
  }

  // What a session's terminal reports, and who answers it.
  private surfaceEvents(session: TerminalSession): SurfaceEvents {
    return {
      data: (text) => this.input.typed(session, text),
      binary: (data) => this.input.typedBinary(session, data),
      resized: (cols, rows) => this.binding.surfaceResized(session, cols, rows),
      bell: () => {
        if (!session.output.replaying) this.store.raiseAttention(session, 'bell', t('terminal.session.needsAttention'));
      },
      notify: (text) => {
        if (!session.output.replaying) this.store.raiseAttention(session, 'notify', text || t('terminal.session.notification'));
      },
      pointerDown: () => {
        this.binding.requestTerminalControl(session.id).catch((error: unknown) => this.emit({ type: 'error', message: messageOf(error) }));
      },
      ready: () => this.display.surfaceReady(session),
      unavailable: (error) => this.emit({ type: 'error', message: messageOf(error) }),
    };
  }

  // Start-up: the saved sessions and the live terminals, once per page.

  hydrate(): Promise<void> {
    return (this.hydrating ??= this.runHydrate());
  }

  private async runHydrate(): Promise<void> {
    // Without its emulator the page still works: its terminals wait for it and try again.
    await this.surfacesReady?.().catch((error: unknown) => this.emit({ type: 'error', message: messageOf(error) }));
    if (this.demo) {
      await this.demoStart?.(this);
      this.markHydrated();
      return;
    }
    if (!this.context.native.hasBridge()) {
      this.markHydrated();
      return;
    }
    await this.listenOnce();
    if (!this.phone) this.store.loadSaved();
    this.sync.start();
    // The phone's sessions are the desktop's: while its bridge is still connecting, the list waits
    // for them rather than say there are none.
    if (this.phone && !this.sync.linked() && this.context.bridge?.connecting()) await new Promise<void>((resolve) => this.bridgeWaits.push(resolve));
    if (this.sync.linked()) {
      try {
        await this.sync.synchronise();
      } catch (error) {
        this.emit({ type: 'error', message: messageOf(error) });
      }
    }
    this.markHydrated();
    this.activity.start();
    if (!this.phone) void this.lifecycle.restoreAll();
  }

  private markHydrated(): void {
    this.hydrated = true;
    this.emit({ type: 'sessions' });
  }

  private async listenOnce(): Promise<void> {
    const { native } = this.context;
    const listen = async (event: string, handler: (payload: unknown) => void) => {
      try {
        this.unlisteners.push(await native.listen(event, handler));
      } catch (error) {
        console.error('[terminais]', event, error);
      }
    };
    await listen('pty://view', (payload) => this.binding.onViewEvent(payload));
    await listen('pty://exit', (payload) => this.binding.onExitEvent(payload));
    if (native.isNative()) await listen('fs://change', (payload) => this.watches.dispatch(payload));
  }

  // Tests and the page's teardown.
  dispose(): void {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    this.store.dispose();
    this.sync.dispose();
    this.activity.dispose();
  }

  // Reading.

  subscribe(listener: SessionListener): () => void {
    return this.hub.subscribe(listener);
  }

  emit(event: SessionEvent): void {
    this.hub.emit(event);
  }

  get eventsDelivered(): number {
    return this.hub.delivered;
  }

  getState() {
    const selected = this.store.getSession(this.store.selectedId);
    return { sessions: this.store.inOrder(), selectedId: this.store.selectedId, selected, hydrated: this.hydrated, demo: this.demo };
  }

  get order(): string[] {
    return this.store.order;
  }

  get selectedId(): string | null {
    return this.store.selectedId;
  }

  get hostedId(): string | null {
    return this.display.hostedId;
  }

  get connectionEpoch(): number {
    return this.sync.epoch;
  }

  get aiUsage(): Map<string, UsageRecord> {
    return this.activity.usage;
  }

  getSession(id: string | null | undefined): TerminalSession | null {
    return this.store.getSession(id);
  }

  orderedSessions(): TerminalSession[] {
    return this.store.orderedSessions();
  }

  isDemo(): boolean {
    return this.demo;
  }

  // Session records.

  createSession(fields: Partial<StoredSession> & { cwd: string }, status: SessionStatus = 'starting'): TerminalSession {
    return this.store.createSession(fields, status);
  }

  // The demo's fixed order and selection, never saved.
  arrange(order: readonly string[], selectedId: string | null): void {
    this.store.arrange(order, selectedId);
  }

  persist(): void {
    this.store.persist();
  }

  getRecent(): string[] {
    return this.store.getRecent();
  }

  // Selection, naming, order, attention.

  selectSession(id: string): void {
    this.store.selectSession(id);
  }

  selectNext(step = 1): void {
    this.store.selectNext(step);
  }

  selectNextAttention(): boolean {
    return this.store.selectNextAttention();
  }

  sessionsNeedingAttention(): TerminalSession[] {
    return this.store.sessionsNeedingAttention();
  }

  renameSession(id: string, name: string): void {
    this.store.renameSession(id, name);
  }

  setSessionSubtitle(id: string, text: string): void {
    this.store.setSessionSubtitle(id, text);
  }

  setSessionColor(id: string, color: string | null): void {
    this.store.setSessionColor(id, color);
  }

  togglePinned(id: string): void {
    this.store.togglePinned(id);
  }

  sessionAccent(session: TerminalSession) {
    return this.store.sessionAccent(session);
  }

  moveSession(id: string, beforeId: string | null): void {
    this.store.moveSession(id, beforeId);
  }

  canMoveSession(id: string, delta: number): boolean {
    return this.store.canMoveSession(id, delta);
  }

  moveSessionBy(id: string, delta: number): boolean {
    return this.store.moveSessionBy(id, delta);
  }

  raiseAttention(session: TerminalSession, kind: Attention['kind'], message: string): void {
    this.store.raiseAttention(session, kind, message);
  }

  clearAttention(target: TerminalSession | string): void {
    this.store.clearAttention(target);
  }

  announce(message: string): void {
    this.emit({ type: 'notify', message });
  }

  // Editor tabs and explorer.

  getTabs(id: string): EditorTab[] {
    return this.panes.getTabs(id);
  }

  allTabs(): EditorTab[] {
    return this.panes.allTabs();
  }

  findTab(id: string, path: string): EditorTab | null {
    return this.panes.findTab(id, path);
  }

  addTab(id: string, tab: EditorTab, options: { activate?: boolean } = {}): EditorTab | null {
    return this.panes.addTab(id, tab, options);
  }

  activateTab(id: string, tabId: string): void {
    this.panes.activateTab(id, tabId);
  }

  removeTab(id: string, tabId: string): void {
    this.panes.removeTab(id, tabId);
  }

  setTabPath(tab: EditorTab, path: string, name: string): void {
    this.panes.setTabPath(tab, path, name);
  }

  touchTab(tab: EditorTab): void {
    this.panes.touchTab(tab);
  }

  setEditorRatio(id: string, ratio: number): void {
    this.panes.setEditorRatio(id, ratio);
  }

  setMaximized(id: string, pane: string): void {
    this.panes.setMaximized(id, pane);
  }

  setExplorerRoot(id: string, root: string, options: { keepFollow?: boolean } = {}): void {
    this.panes.setExplorerRoot(id, root, options);
  }

  setFollowCwd(id: string, on: boolean): void {
    this.panes.setFollowCwd(id, on);
  }

  markExplorerChanged(id: string): void {
    this.panes.markExplorerChanged(id);
  }

  // Path watches: one per path and owner (a session, or a feature prefix, a colon and a session
  // id), only where the native window can watch.

  watchPath(session: TerminalSession, path: string): void {
    this.watchPathAs(session.id, path);
  }

  unwatchPath(session: TerminalSession, path: string): void {
    this.unwatchPathAs(session.id, path);
  }

  watchPathAs(owner: string, path: string): void {
    if (this.context.native.isNative() && !this.demo) this.watches.watch(owner, path);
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
    this.hooks.registerBrowser(hooks);
  }

  registerDocgraphHooks(hooks: DocgraphHooks): void {
    this.hooks.registerDocgraph(hooks);
  }

  emitBrowserEvent(id: string): void {
    this.emit({ type: 'browser', id });
  }

  emitDocgraphEvent(id: string): void {
    this.emit({ type: 'docgraph', id });
  }

  requestNewTerminal(): void {
    this.handOffs.request('terminal');
  }

  onNewTerminalRequest(handler: () => unknown): () => void {
    return this.handOffs.register('terminal', handler);
  }

  requestNewFile(): void {
    this.handOffs.request('file');
  }

  onNewFileRequest(handler: () => unknown): () => void {
    return this.handOffs.register('file', handler);
  }

  onCloseRequest(handler: () => unknown): () => void {
    return this.handOffs.onClose(handler);
  }

  closeActive(): unknown {
    return this.handOffs.closeActive();
  }

  // Layout.

  getLayout(): TerminalLayout {
    return this.layout.get();
  }

  updateLayout(partial: Partial<TerminalLayout>): TerminalLayout {
    return this.layout.update(partial);
  }

  subscribeLayout(listener: (layout: TerminalLayout) => void): () => void {
    return this.layout.subscribe(listener);
  }

  // Processes.

  attachProcess(session: TerminalSession, ptyId: number | null = session.ptyId): Promise<void> {
    return this.binding.attachProcess(session, ptyId);
  }

  applyTerminalInfo(session: TerminalSession, info: TerminalInfo): void {
    this.binding.applyTerminalInfo(session, info);
  }

  supportsPhoneTerminal(): boolean {
    return this.binding.supportsPhoneTerminal();
  }

  requestTerminalControl(id: string): Promise<void> {
    return this.binding.requestTerminalControl(id);
  }

  fitAndResize(id: string): void {
    this.binding.fitAndResize(id);
  }

  bridgeStateChanged(state: string): void {
    this.sync.bridgeStateChanged(state);
    if (state !== 'connecting') for (const resolve of this.bridgeWaits.splice(0)) resolve();
  }

  // Opening and ending.

  openSession(folder: string | null | undefined, options: OpenOptions = {}): Promise<string | null> {
    return this.lifecycle.openSession(folder, options);
  }

  pickAndOpen(defaultFolder?: string, options: OpenOptions = {}): Promise<string | null> {
    return this.lifecycle.pickAndOpen(defaultFolder, options);
  }

  reopen(id: string): Promise<void> {
    return this.lifecycle.reopen(id);
  }

  restart(id: string): Promise<void> {
    return this.lifecycle.restart(id);
  }

  changeDirectory(id: string, folder?: string | null): Promise<void> {
    return this.lifecycle.changeDirectory(id, folder);
  }

  closeSession(id: string): Promise<boolean> {
    return this.lifecycle.closeSession(id);
  }

  // Activity and metrics.

  alive(session: TerminalSession): boolean {
    return this.sync.alive(session);
  }

  activityOf(session: TerminalSession) {
    return this.activity.activityOf(session);
  }

  isWorking(session: TerminalSession): boolean {
    return this.activity.activityOf(session).animated;
  }

  describe(session: TerminalSession): SessionStatusLabel {
    return this.activity.describe(session);
  }

  usageFor(agent: string, profile: string | null): UsageRecord | null {
    return this.activity.usageFor(agent, profile);
  }

  startMetricsLoop(): void {
    this.activity.start();
  }

  applyMetrics(list: readonly TerminalMetrics[]): void {
    this.activity.applyMetrics(list);
  }

  // Showing terminals.

  hostTerminal(id: string, element: HTMLElement): void {
    this.display.hostTerminal(id, element);
  }

  releaseTerminal(id: string): void {
    this.display.releaseTerminal(id);
  }

  setViewMounted(mounted: boolean): void {
    this.display.setViewMounted(mounted);
  }

  pageChanged(): void {
    this.display.pageChanged();
    this.sync.pageChanged();
    this.activity.pageChanged();
  }

  releaseViews(): void {
    this.display.releaseViews();
  }

  focusTerminal(id: string | null = this.store.selectedId): void {
    this.display.focusTerminal(id);
  }

  terminalHasFocus(id: string | null = this.store.selectedId): boolean {
    return this.display.terminalHasFocus(id);
  }

  watchTail(id: string, listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void {
    return this.display.watchTail(id, listener);
  }

  scrollToBottom(id: string): void {
    this.display.scrollToBottom(id);
  }

  terminalRenderer(): { webgl: boolean; gpu: string; software: boolean } {
    return this.display.terminalRenderer();
  }

  // Input.

  insertText(id: string, text: string): Promise<boolean> {
    return this.input.insertText(id, text);
  }

  sendKey(id: string, data: string): Promise<boolean> {
    return this.input.sendKey(id, data);
  }

  pasteText(id: string, text: string): void {
    this.input.pasteText(id, text);
  }

  insertPaths(id: string, paths: readonly string[]): boolean {
    return this.input.insertPaths(id, paths);
  }

  bracketedPaste(id: string): boolean {
    return this.input.bracketedPaste(id);
  }

  submitText(id: string, text: string, options: { enter?: boolean } = {}): Promise<boolean> {
    return this.input.submitText(id, text, options);
  }

  deliverPaths(id: string, paths: readonly string[]): Promise<boolean> {
    return this.input.deliverPaths(id, paths);
  }
}
