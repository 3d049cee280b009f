// The page targets of a development browser: discovered and auto-attached with flat sessions, one
// of them active, their dialogs answered so a page never waits on a dialog nobody sees, and the
// page operations (navigation, reload, history) addressed to a target's session.

import type { CdpConnection, CdpEvent } from './connection';

export const DIALOG_DISMISS_MS = 60_000;
export const LIST_AFTER_ATTACH_MS = 300;
// Right after a history step the browser swaps the page in from its back-forward cache, and for a
// moment the page's session answers with this error; reading the history and moving in it are
// tried again in steps for that long, so a Forward pressed right after Back is not lost.
const INACTIVE_PAGE_ERROR = 'Not attached to an active page';
const INACTIVE_PAGE_RETRY_MS = 50;
const INACTIVE_PAGE_PATIENCE_MS = 2000;

export interface TargetInfo {
  targetId: string;
  type: string;
  url: string;
  title: string;
  sessionId?: string;
}

export interface PageDialog {
  targetId: string | null;
  sessionId: string;
  type: string;
  message: string;
  defaultPrompt: string;
  url: string;
  answered: boolean;
}

export interface TargetEvents {
  'targets-changed': undefined;
  'active-changed': undefined;
  attached: { targetId: string; sessionId: string };
  dialog: PageDialog;
  'target-crashed': { targetId: string | null; url: string };
}

type EventName = keyof TargetEvents;
type Listener<E extends EventName> = (value: TargetEvents[E]) => void;

interface NavigationHistory {
  currentIndex: number;
  entries: { id: number; url?: string; title?: string }[];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const ignore = () => {};

export class PageTargets {
  private readonly targets = new Map<string, TargetInfo>();
  private activeTargetId: string | null = null;
  private readonly listeners = new Map<EventName, Set<(value: never) => void>>();
  private readonly dialogTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly subscriptions: (() => void)[] = [];
  private disposed = false;

  constructor(private readonly connection: CdpConnection) {}

  async start(): Promise<void> {
    const on = (method: string, handler: (event: CdpEvent) => void) => this.subscriptions.push(this.connection.on(method, handler));
    on('Target.targetCreated', (event) => this.created(event.params.targetInfo as TargetInfo | undefined));
    on('Target.targetDestroyed', (event) => this.destroyed(text(event.params.targetId)));
    on('Target.targetInfoChanged', (event) => this.infoChanged(event.params.targetInfo as TargetInfo | undefined));
    on('Target.attachedToTarget', (event) => this.attachedTo(text(event.params.sessionId), event.params.targetInfo as TargetInfo | undefined));
    on('Page.javascriptDialogOpening', (event) => this.dialogOpening(event));
    on('Page.javascriptDialogClosed', (event) => event.sessionId && this.clearDialogTimer(event.sessionId));
    on('Inspector.targetCrashed', (event) => {
      const target = event.sessionId ? this.targetOfSession(event.sessionId) : null;
      this.emit('target-crashed', { targetId: target?.targetId ?? null, url: target?.url ?? '' });
    });
    await this.connection.send('Target.setDiscoverTargets', { discover: true });
    await this.connection.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
    await new Promise((resolve) => setTimeout(resolve, LIST_AFTER_ATTACH_MS));
    if (this.disposed) return;
    const listed = await this.connection.send<{ targetInfos?: TargetInfo[] }>('Target.getTargets');
    for (const info of listed.targetInfos ?? []) {
      if (info.type !== 'page' || this.targets.has(info.targetId)) continue;
      this.targets.set(info.targetId, { ...info });
      this.connection.send('Target.attachToTarget', { targetId: info.targetId, flatten: true }).catch(ignore);
    }
    if (this.activeTargetId === null) this.activeTargetId = this.targets.keys().next().value ?? null;
    this.emit('targets-changed', undefined);
  }

  activeTarget(): TargetInfo | null {
    return this.activeTargetId === null ? null : (this.targets.get(this.activeTargetId) ?? null);
  }

  activeSessionId(): string | null {
    return this.activeTarget()?.sessionId ?? null;
  }

  navigate(targetId: string, url: string): Promise<unknown> {
    return this.inTarget(targetId, 'Page.navigate', { url });
  }

  reload(targetId: string, ignoreCache = false): Promise<unknown> {
    return this.inTarget(targetId, 'Page.reload', { ignoreCache });
  }

  stopLoading(targetId: string): Promise<unknown> {
    return this.inTarget(targetId, 'Page.stopLoading', {});
  }

  async goBack(targetId: string): Promise<void> {
    const history = await this.history(targetId);
    if (history && history.currentIndex > 0) await this.toEntry(targetId, history.entries[history.currentIndex - 1]);
  }

  async goForward(targetId: string): Promise<void> {
    const history = await this.history(targetId);
    if (history && history.currentIndex < history.entries.length - 1) await this.toEntry(targetId, history.entries[history.currentIndex + 1]);
  }

  // The history position, and the address and title of the current entry: the browser announces
  // no change of a page's title, and its target list may lag behind a navigation.
  async navState(targetId: string): Promise<{ canGoBack: boolean; canGoForward: boolean; url: string | null; title: string | null }> {
    const history = await this.history(targetId);
    if (!history) return { canGoBack: false, canGoForward: false, url: null, title: null };
    const entry = history.entries[history.currentIndex];
    const title = typeof entry?.title === 'string' && entry.title !== '' ? entry.title : null;
    const url = typeof entry?.url === 'string' ? entry.url : null;
    const target = this.targets.get(targetId);
    if (target && title !== null) target.title = title;
    if (target && url !== null) target.url = url;
    return { canGoBack: history.currentIndex > 0, canGoForward: history.currentIndex < history.entries.length - 1, url, title };
  }

  async recoverTarget(targetId: string): Promise<void> {
    try {
      await this.inTarget(targetId, 'Page.reload', { ignoreCache: false });
    } catch {
      const url = this.targets.get(targetId)?.url;
      if (url) await this.inTarget(targetId, 'Page.navigate', { url }).catch(ignore);
    }
  }

  answerDialog(sessionId: string, accept: boolean, promptText?: string): void {
    this.clearDialogTimer(sessionId);
    const params: Record<string, unknown> = { accept };
    if (promptText !== undefined) params.promptText = promptText;
    this.connection.send('Page.handleJavaScriptDialog', params, sessionId).catch(ignore);
  }

  on<E extends EventName>(event: E, listener: Listener<E>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (value: never) => void);
    return () => {
      set.delete(listener as (value: never) => void);
    };
  }

  dispose(): void {
    this.disposed = true;
    for (const unsubscribe of this.subscriptions.splice(0)) unsubscribe();
    for (const timer of this.dialogTimers.values()) clearTimeout(timer);
    this.dialogTimers.clear();
    this.targets.clear();
    this.activeTargetId = null;
    this.listeners.clear();
  }

  private emit<E extends EventName>(event: E, value: TargetEvents[E]): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        (listener as Listener<E>)(value);
      } catch (error) {
        console.error('[browser]', event, error);
      }
    }
  }

  private inTarget(targetId: string, method: string, params: Record<string, unknown>): Promise<unknown> {
    const sessionId = this.targets.get(targetId)?.sessionId;
    return sessionId ? this.connection.send(method, params, sessionId) : Promise.resolve(undefined);
  }

  private async history(targetId: string): Promise<NavigationHistory | null> {
    try {
      const history = (await this.whileSwapping(targetId, 'Page.getNavigationHistory', {})) as NavigationHistory;
      return Array.isArray(history?.entries) && typeof history.currentIndex === 'number' ? history : null;
    } catch {
      return null;
    }
  }

  // A call to the page that is tried again while the page's session answers that the page is
  // being swapped in.
  private async whileSwapping(targetId: string, method: string, params: Record<string, unknown>): Promise<unknown> {
    const deadline = Date.now() + INACTIVE_PAGE_PATIENCE_MS;
    for (;;) {
      if (this.disposed || !this.targets.get(targetId)?.sessionId) return null;
      try {
        return await this.inTarget(targetId, method, params);
      } catch (error) {
        if (!(error instanceof Error && error.message.includes(INACTIVE_PAGE_ERROR)) || Date.now() >= deadline) throw error;
      }
      await new Promise((resolve) => setTimeout(resolve, INACTIVE_PAGE_RETRY_MS));
    }
  }

  private async toEntry(targetId: string, entry: { id: number } | undefined): Promise<void> {
    if (entry) await this.whileSwapping(targetId, 'Page.navigateToHistoryEntry', { entryId: entry.id });
  }

  private targetOfSession(sessionId: string): TargetInfo | null {
    for (const target of this.targets.values()) if (target.sessionId === sessionId) return target;
    return null;
  }

  private created(info: TargetInfo | undefined): void {
    if (!info || info.type !== 'page' || this.targets.has(info.targetId)) return;
    this.targets.set(info.targetId, { ...info });
    if (this.activeTargetId === null) {
      this.activeTargetId = info.targetId;
      this.emit('active-changed', undefined);
    }
    this.emit('targets-changed', undefined);
  }

  private destroyed(targetId: string): void {
    if (!this.targets.delete(targetId)) return;
    if (this.activeTargetId === targetId) {
      this.activeTargetId = this.targets.keys().next().value ?? null;
      this.emit('active-changed', undefined);
    }
    this.emit('targets-changed', undefined);
  }

  private infoChanged(info: TargetInfo | undefined): void {
    const known = info ? this.targets.get(info.targetId) : undefined;
    if (!info || !known) return;
    known.url = text(info.url);
    known.title = text(info.title);
    this.emit('targets-changed', undefined);
  }

  private attachedTo(sessionId: string, info: TargetInfo | undefined): void {
    if (!info || info.type !== 'page' || sessionId === '') return;
    let target = this.targets.get(info.targetId);
    if (!target) {
      target = { ...info };
      this.targets.set(info.targetId, target);
      if (this.activeTargetId === null) this.activeTargetId = info.targetId;
    }
    // A target attached twice (auto-attach and the listing racing) keeps its first session.
    if (target.sessionId) return;
    target.sessionId = sessionId;
    this.connection.send('Page.enable', {}, sessionId).catch(ignore);
    this.emit('attached', { targetId: info.targetId, sessionId });
    this.emit('targets-changed', undefined);
  }

  private dialogOpening(event: CdpEvent): void {
    const sessionId = event.sessionId;
    if (!sessionId) return;
    const type = text(event.params.type) || 'alert';
    const dialog: PageDialog = {
      targetId: this.targetOfSession(sessionId)?.targetId ?? null,
      sessionId,
      type,
      message: text(event.params.message),
      defaultPrompt: text(event.params.defaultPrompt),
      url: text(event.params.url),
      answered: false,
    };
    if (type === 'alert' || type === 'beforeunload') {
      this.answerDialog(sessionId, true);
      this.emit('dialog', { ...dialog, answered: true });
      return;
    }
    this.clearDialogTimer(sessionId);
    this.dialogTimers.set(
      sessionId,
      setTimeout(() => this.answerDialog(sessionId, false), DIALOG_DISMISS_MS),
    );
    this.emit('dialog', dialog);
  }

  private clearDialogTimer(sessionId: string): void {
    const timer = this.dialogTimers.get(sessionId);
    if (timer === undefined) return;
    clearTimeout(timer);
    this.dialogTimers.delete(sessionId);
  }
}
