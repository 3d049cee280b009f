// The editor tabs and the explorer of each session, the parts of the work pane that are saved
// with it. A tab with a path is watched for the session while it is open.

import { guarded } from '../../shared/guarded';
import { normalizePath } from '../../shared/native';
import { isInside } from '../workspace/paths';
import type { RuntimeContext } from './link';
import type { EditorTab, TerminalSession } from './session';
import type { SessionStore } from './sessions';

export interface PathWatcher {
  watch(owner: string, path: string): void;
  unwatch(owner: string, path: string): void;
}

export class SessionPanes {
  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly watcher: PathWatcher,
  ) {}

  // Editor tabs.

  getTabs(id: string): EditorTab[] {
    return this.store.getSession(id)?.editor.tabs ?? [];
  }

  allTabs(): EditorTab[] {
    return this.store.inOrder().flatMap((session) => session.editor.tabs);
  }

  findTab(id: string, path: string): EditorTab | null {
    return this.getTabs(id).find((tab) => tab.path === path && tab.kind !== 'diff') ?? null;
  }

  addTab(id: string, tab: EditorTab, { activate = true }: { activate?: boolean } = {}): EditorTab | null {
    const session = this.store.getSession(id);
    if (!session) return null;
    tab.session = session;
    session.editor.tabs.push(tab);
    if (activate || session.editor.activeId === null) session.editor.activeId = tab.id;
    if (tab.watchPath) this.watcher.watch(session.id, tab.watchPath);
    this.changed(id);
    return tab;
  }

  activateTab(id: string, tabId: string): void {
    const session = this.store.getSession(id);
    if (!session || !session.editor.tabs.some((tab) => tab.id === tabId)) return;
    session.editor.activeId = tabId;
    this.changed(id);
  }

  removeTab(id: string, tabId: string): void {
    const session = this.store.getSession(id);
    const tabs = session?.editor.tabs;
    const index = tabs?.findIndex((tab) => tab.id === tabId) ?? -1;
    if (!session || !tabs || index < 0) return;
    const [tab] = tabs.splice(index, 1);
    this.disposeTab(session, tab!);
    if (session.editor.activeId === tabId) session.editor.activeId = (tabs[index] ?? tabs[index - 1])?.id ?? null;
    if (tabs.length === 0) session.editor.maximized = null;
    this.changed(id);
  }

  // Every tab of a session that closes.
  disposeTabs(session: TerminalSession): void {
    for (const tab of session.editor.tabs.splice(0)) this.disposeTab(session, tab);
  }

  setTabPath(tab: EditorTab, path: string, name: string): void {
    const session = tab.session ?? null;
    if (session && tab.watchPath) this.watcher.unwatch(session.id, tab.watchPath);
    tab.path = path;
    tab.name = name;
    tab.watchPath = tab.kind === 'diff' ? null : path;
    if (session && tab.watchPath) this.watcher.watch(session.id, tab.watchPath);
    this.store.persist();
    if (session) this.context.emit({ type: 'editor', id: session.id });
  }

  touchTab(tab: EditorTab): void {
    if (tab.session) this.context.emit({ type: 'editor', id: tab.session.id });
    else for (const id of this.store.order) this.context.emit({ type: 'editor', id });
  }

  setEditorRatio(id: string, ratio: number): void {
    const session = this.store.getSession(id);
    if (!session) return;
    session.editor.ratio = ratio;
    this.changed(id);
  }

  // Which pane fills the work pane is not saved.
  setMaximized(id: string, pane: string): void {
    const session = this.store.getSession(id);
    if (!session) return;
    session.editor.maximized = session.editor.maximized === pane ? null : pane;
    this.context.emit({ type: 'editor', id });
  }

  // Explorer.

  setExplorerRoot(id: string, root: string, { keepFollow = false }: { keepFollow?: boolean } = {}): void {
    const session = this.store.getSession(id);
    if (!session) return;
    const next = normalizePath(root);
    const explorer = session.explorer;
    if (explorer.root === next) {
      if (!keepFollow && explorer.followCwd) {
        explorer.followCwd = false;
        this.explorerChanged(id);
      }
      return;
    }
    explorer.expanded = new Set([next, ...[...explorer.expanded].filter((path) => isInside(next, path))]);
    explorer.root = next;
    if (!keepFollow) explorer.followCwd = false;
    explorer.revision++;
    this.explorerChanged(id);
  }

  setFollowCwd(id: string, on: boolean): void {
    const session = this.store.getSession(id);
    if (!session) return;
    session.explorer.followCwd = on;
    const shell = session.activity?.shellCwd;
    if (on && shell && shell !== session.explorer.root) {
      this.setExplorerRoot(id, shell, { keepFollow: true });
      return;
    }
    this.explorerChanged(id);
  }

  markExplorerChanged(id: string): void {
    const session = this.store.getSession(id);
    if (!session) return;
    session.explorer.revision++;
    this.context.emit({ type: 'explorer', id });
  }

  // The metrics found the session's shell in another folder: an explorer that follows it goes there.
  shellMoved(session: TerminalSession, folder: string): void {
    if (!session.explorer.followCwd || folder === session.explorer.root) return;
    session.explorer.root = folder;
    session.explorer.revision++;
    this.explorerChanged(session.id);
  }

  // The session moved to another folder: the explorer starts over there.
  folderChanged(session: TerminalSession, folder: string): void {
    session.explorer.root = folder;
    session.explorer.expanded = new Set([folder]);
    session.explorer.revision++;
  }

  private disposeTab(session: TerminalSession, tab: EditorTab): void {
    guarded('[terminais]', () => tab.onDispose?.());
    guarded('[terminais]', () => tab.view?.destroy?.());
    if (tab.watchPath) this.watcher.unwatch(session.id, tab.watchPath);
  }

  private changed(id: string): void {
    this.store.persist();
    this.context.emit({ type: 'editor', id });
  }

  private explorerChanged(id: string): void {
    this.store.persist();
    this.context.emit({ type: 'explorer', id });
  }
}
