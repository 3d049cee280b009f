// The runtime's record of the page's sessions: the sessions themselves, their order, selection,
// names, colours and attention, and their saved form with the presentation each one publishes to
// the native side. Binding processes, showing terminals and the editor and explorer parts are
// other parts' work; they reach the records through this store.

import { t } from '../../shared/locale';
import { baseName, normalizePath, type ShellFlavor } from '../../shared/native';
import { colorAccent, newSessionId, sessionColor } from './colors';
import type { RuntimeContext } from './link';
import type { Attention, SessionStatus, TerminalSession } from './session';
import {
  PHONE_STORE_KEY,
  STORE_KEY,
  keepDamaged,
  loadStore,
  withRecent,
  writeStore,
  type StorageArea,
  type StoredSession,
  type TerminalStore,
} from './store';

export const SAVE_DELAY_MS = 120;

// Changes whenever the session is bound to another process, so that an answer meant for the old
// process is never applied to the new one.
export function identityKey(session: TerminalSession): string {
  return `${session.identityEpoch}:${session.ptyId}:${session.pid}`;
}

function presentationOf(session: TerminalSession, order: number) {
  return { name: session.name, subtitle: session.subtitle, color: session.color, pinned: session.pinned, order };
}

export interface SessionStoreLinks {
  area: StorageArea | null | undefined;
  shellFlavor: () => ShellFlavor;
  // Gives a new record its terminal surface and its output stream.
  equip(session: TerminalSession): void;
  // Whether the Terminals view is mounted and shown.
  viewShown(): boolean;
}

export class SessionStore {
  readonly sessions = new Map<string, TerminalSession>();
  order: string[] = [];
  selectedId: string | null = null;
  private readonly storeKey: string;
  // Set when the saved sessions could not be read: nothing on the native side may be pruned then.
  private unreadableText: { text: string | null } | null = null;
  private saveTimer: unknown = null;

  constructor(
    private readonly context: RuntimeContext,
    private readonly links: SessionStoreLinks,
  ) {
    this.storeKey = context.phone ? PHONE_STORE_KEY : STORE_KEY;
  }

  // Reading.

  inOrder(): TerminalSession[] {
    return this.order.map((id) => this.sessions.get(id)!).filter(Boolean);
  }

  getSession(id: string | null | undefined): TerminalSession | null {
    return (id && this.sessions.get(id)) || null;
  }

  orderedSessions(): TerminalSession[] {
    const all = this.inOrder();
    return [...all.filter((session) => session.pinned), ...all.filter((session) => !session.pinned)];
  }

  // Records.

  createSession(fields: Partial<StoredSession> & { cwd: string }, status: SessionStatus = 'starting'): TerminalSession {
    const cwd = normalizePath(fields.cwd);
    const name = typeof fields.name === 'string' && fields.name.trim() !== '' ? fields.name.trim() : baseName(cwd) || t('terminal.session.defaultName');
    const session: TerminalSession = {
      id: typeof fields.id === 'string' && fields.id !== '' ? fields.id : newSessionId(this.context.now()),
      cwd,
      name,
      customName: Boolean(fields.customName),
      subtitle: typeof fields.subtitle === 'string' ? fields.subtitle : '',
      color: sessionColor(fields.color),
      pinned: Boolean(fields.pinned),
      createdAt: typeof fields.createdAt === 'number' ? fields.createdAt : this.context.now(),
      presentationRevision: 0,
      publishedPresentation: null,
      presentationRequest: null,
      attention: null,
      surface: null as never,
      host: null,
      ptyId: null,
      pid: null,
      shellFlavor: this.links.shellFlavor(),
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
        restoreActive: typeof fields.editor?.activePath === 'string' ? fields.editor.activePath : null,
      },
      explorer: {
        root: typeof fields.explorer?.root === 'string' ? fields.explorer.root : cwd,
        expanded: new Set(Array.isArray(fields.explorer?.expanded) ? fields.explorer.expanded : [cwd]),
        followCwd: fields.explorer?.followCwd !== false,
        revision: 0,
        nodes: new Map(),
        git: null,
        gitAt: 0,
      },
      browser: { restoreOpen: Boolean(fields.browser?.open), url: typeof fields.browser?.url === 'string' ? fields.browser.url : '' },
      docgraph: { restoreOpen: Boolean(fields.docgraph?.open) },
    };
    this.links.equip(session);
    this.sessions.set(session.id, session);
    return session;
  }

  // A new record goes last in the user's order.
  append(session: TerminalSession): void {
    this.order.push(session.id);
  }

  // Drops a closed session's record; the selection moves to the first session left.
  remove(id: string): void {
    this.sessions.delete(id);
    this.order = this.order.filter((entry) => entry !== id);
    if (this.selectedId === id) this.selectedId = this.orderedSessions()[0]?.id ?? null;
  }

  // The demo's fixed arrangement, which is never saved.
  arrange(order: readonly string[], selectedId: string | null): void {
    this.order = order.filter((id) => this.sessions.has(id));
    this.selectedId = selectedId && this.sessions.has(selectedId) ? selectedId : null;
  }

  // Saving.

  // The sessions an earlier page saved, as disconnected records, and the selection among them. A
  // store that cannot be read is kept aside and leaves no session behind.
  loadSaved(): void {
    const read = loadStore(this.storeKey, this.links.area);
    if (!read.ok) {
      this.unreadableText = { text: read.text };
      console.error('[terminais] sessões salvas ilegíveis', read.error);
    }
    for (const stored of read.store.sessions) {
      if (typeof stored.cwd !== 'string' || stored.cwd === '') continue;
      if (typeof stored.id === 'string' && this.sessions.has(stored.id)) continue;
      this.append(this.createSession(stored as StoredSession, 'disconnected'));
    }
    const selected = read.store.selectedId;
    this.selectedId = selected && this.sessions.has(selected) ? selected : (this.order[0] ?? null);
  }

  get unreadable(): boolean {
    return this.unreadableText !== null;
  }

  // A demo page never writes the store: its made-up sessions would come back as real ones on the
  // next page of the same origin.
  persist(): void {
    if (this.context.demo || this.saveTimer !== null) return;
    this.saveTimer = this.context.timers.setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_DELAY_MS);
  }

  getRecent(): string[] {
    return this.readStore().recent;
  }

  rememberRecent(folder: string): void {
    if (this.context.demo) return;
    const store = this.readStore();
    store.recent = withRecent(store.recent, folder);
    this.writeKeepingDamage(store);
  }

  // A presentation taken from the native side's list counts as published.
  presentationTaken(session: TerminalSession): void {
    session.publishedPresentation = JSON.stringify([identityKey(session), presentationOf(session, this.order.indexOf(session.id))]);
  }

  dispose(): void {
    if (this.saveTimer !== null) this.context.timers.clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  private readStore(): TerminalStore {
    return loadStore(this.storeKey, this.links.area).store;
  }

  private writeKeepingDamage(store: TerminalStore): void {
    // The first save after an unreadable read keeps that text aside instead of writing over the
    // only copy of the user's sessions.
    if (this.unreadableText?.text) keepDamaged(this.storeKey, this.unreadableText.text, this.links.area);
    writeStore(this.storeKey, store, this.links.area);
  }

  private saveNow(): void {
    const store = this.readStore();
    store.sessions = this.inOrder().map(storedForm);
    store.selectedId = this.selectedId;
    this.writeKeepingDamage(store);
    if (this.context.native.hasBridge() && !this.context.demo) this.publishPresentations();
  }

  private publishPresentations(): void {
    this.order.forEach((id, index) => {
      const session = this.sessions.get(id);
      if (!session || session.ptyId === null) return;
      const presentation = presentationOf(session, index);
      const identity = identityKey(session);
      const text = JSON.stringify([identity, presentation]);
      if (text === session.publishedPresentation) return;
      const token = {};
      session.presentationRequest = token;
      this.context.native.invoke('pty_presentation', { id: session.ptyId, presentation }).then(
        (revision) => {
          if (session.presentationRequest !== token || identityKey(session) !== identity) return;
          session.publishedPresentation = text;
          if (typeof revision === 'number') session.presentationRevision = revision;
        },
        () => {},
      );
    });
  }

  // Selection, naming, order.

  inView(session: TerminalSession): boolean {
    return this.links.viewShown() && this.context.signals.windowFocused() && this.selectedId === session.id;
  }

  selectSession(id: string): void {
    const session = this.getSession(id);
    if (!session || this.selectedId === id) return;
    this.selectedId = id;
    this.persist();
    this.context.emit({ type: 'sessions' });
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
    this.change(id, (session) => {
      const trimmed = name.trim();
      session.name = trimmed || baseName(session.cwd) || t('terminal.session.defaultName');
      session.customName = trimmed !== '';
    });
  }

  setSessionSubtitle(id: string, text: string): void {
    this.change(id, (session) => {
      session.subtitle = text.trim();
    });
  }

  setSessionColor(id: string, color: string | null): void {
    this.change(id, (session) => {
      session.color = sessionColor(color);
    });
  }

  togglePinned(id: string): void {
    this.change(id, (session) => {
      session.pinned = !session.pinned;
    });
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
    this.context.emit({ type: 'sessions' });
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
      this.context.emit({ type: 'notify', message, sessionId: session.id });
      return;
    }
    session.attention = { kind, message, at: this.context.now() };
    this.context.emit({ type: 'activity', id: session.id });
    this.context.emit({ type: 'sessions' });
  }

  clearAttention(target: TerminalSession | string): void {
    const session = typeof target === 'string' ? this.getSession(target) : target;
    if (!session) return;
    session.attention = null;
    this.context.emit({ type: 'activity', id: session.id });
    this.context.emit({ type: 'sessions' });
  }

  clearSelectedAttentionInView(): void {
    const session = this.getSession(this.selectedId);
    if (session?.attention && this.inView(session)) this.clearAttention(session);
  }

  private group(session: TerminalSession): TerminalSession[] {
    return this.orderedSessions().filter((entry) => entry.pinned === session.pinned);
  }

  // A change to a card the store keeps: saved, and the list told.
  private change(id: string, apply: (session: TerminalSession) => void): void {
    const session = this.getSession(id);
    if (!session) return;
    apply(session);
    this.persist();
    this.context.emit({ type: 'sessions' });
  }
}

// The active tab by its path: its id is made anew on every page load.
function activePathOf(session: TerminalSession): string | null {
  if (session.editor.tabs.length === 0) return session.editor.restoreActive;
  const active = session.editor.tabs.find((tab) => tab.id === session.editor.activeId);
  return active && active.kind !== 'diff' && typeof active.path === 'string' ? active.path : null;
}

function storedForm(session: TerminalSession): StoredSession {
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
      activePath: activePathOf(session),
      ratio: session.editor.ratio,
    },
    explorer: { root: session.explorer.root, expanded: [...session.explorer.expanded], followCwd: session.explorer.followCwd },
    browser: { open: session.editor.tabs.some((tab) => tab.kind === 'browser') || session.browser.restoreOpen, url: session.browser.url },
    docgraph: { open: session.editor.tabs.some((tab) => tab.kind === 'docgraph') || session.docgraph.restoreOpen },
  };
}
