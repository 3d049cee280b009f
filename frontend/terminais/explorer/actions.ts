// What the explorer does to files: create, rename, duplicate, move or copy into a folder, and
// copy in what the operating system dropped. Each change lists the folders it touched again and
// asks git again; a failure is shown and changes nothing in the tree.

import { t } from '../../shared/locale';
import { baseName, joinPath, parentPath } from '../../shared/native';
import { FilesApi, freeCopyName, messageOf } from '../workspace';
import type { TerminalSession } from '../runtime/session';
import { movedExpanded, moveGuard } from './model';
import type { ExplorerTree } from './tree';

export type Notice = (message: string, tone: 'success' | 'warning' | 'info') => void;

export interface ExplorerActionLinks {
  session: TerminalSession;
  tree: ExplorerTree;
  notify: Notice;
  focus(path: string): void;
  openFile(path: string): void;
  // A moved or renamed entry's open tabs follow it.
  retargetTabs(from: string, to: string): void;
  explorerChanged(): void;
}

export class ExplorerActions {
  constructor(private readonly links: ExplorerActionLinks) {}

  private warn(error: unknown): void {
    this.links.notify(messageOf(error), 'warning');
  }

  private async reload(...folders: (string | null)[]): Promise<void> {
    const { tree } = this.links;
    await Promise.all([...new Set(folders.filter((folder): folder is string => folder !== null))].map((folder) => tree.load(folder, { quiet: true })));
    tree.requestGit();
  }

  // A name from the inline field: trimmed, and never a path.
  private checkedName(value: string): string | null {
    const name = value.trim();
    if (name === '') return null;
    if (name.includes('/')) {
      this.links.notify(t('terminal.explorer.invalidName'), 'warning');
      return null;
    }
    return name;
  }

  async create(kind: 'new-file' | 'new-dir', parent: string, value: string): Promise<void> {
    const name = this.checkedName(value);
    if (!name) return;
    const path = joinPath(parent, name);
    try {
      if (kind === 'new-dir') await FilesApi.createDir(path);
      else await FilesApi.createFile(path);
    } catch (error) {
      this.warn(error);
      return;
    }
    await this.reload(parent);
    this.links.focus(path);
    if (kind === 'new-file') this.links.openFile(path);
  }

  // An in-place rename moves the open tabs with it, as a drag does.
  async rename(path: string, value: string): Promise<void> {
    const name = this.checkedName(value);
    const parent = parentPath(path);
    if (!name || !parent) return;
    const to = joinPath(parent, name);
    if (to === path) return;
    try {
      await FilesApi.rename(path, to);
    } catch (error) {
      this.warn(error);
      return;
    }
    this.moved(path, to);
    await this.reload(parent);
    this.links.focus(to);
  }

  async duplicate(path: string): Promise<void> {
    const parent = parentPath(path);
    if (!parent) return;
    try {
      const name = await freeCopyName(parent, baseName(path));
      const to = joinPath(parent, name);
      await FilesApi.copy(path, to);
      await this.reload(parent);
      this.links.focus(to);
      this.links.notify(t('terminal.explorer.duplicatedAs', { name }), 'success');
    } catch (error) {
      this.warn(error);
    }
  }

  async moveInto(from: string, folder: string, copy: boolean): Promise<void> {
    const { session, tree } = this.links;
    const guard = moveGuard(session.explorer.root, from, folder, copy);
    if (guard === 'stay') return;
    if (guard) {
      this.links.notify(t(guard), 'warning');
      return;
    }
    const name = baseName(from);
    try {
      const chosen = copy ? await freeCopyName(folder, name) : name;
      const to = joinPath(folder, chosen);
      if (copy) await FilesApi.copy(from, to);
      else {
        await FilesApi.rename(from, to);
        this.moved(from, to);
      }
      session.explorer.expanded = new Set([...session.explorer.expanded, folder]);
      this.links.explorerChanged();
      tree.syncVisible();
      await this.reload(folder, copy ? null : parentPath(from));
      this.links.focus(to);
      if (copy && chosen !== name) this.links.notify(t('terminal.explorer.copiedAs', { name: chosen }), 'info');
    } catch (error) {
      this.warn(error);
    }
  }

  // Dropped from the operating system: the window's own drag-out coming back moves, anything else
  // is copied in, one after another.
  async dropFromSystem(paths: readonly string[], folder: string, ownDragOut: string | null): Promise<void> {
    if (paths.length === 1 && ownDragOut !== null && paths[0] === ownDragOut) {
      await this.moveInto(paths[0], folder, false);
      return;
    }
    for (const path of paths) if (path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path)) await this.moveInto(path, folder, true);
  }

  private moved(from: string, to: string): void {
    const { session } = this.links;
    this.links.retargetTabs(from, to);
    session.explorer.expanded = movedExpanded(session.explorer.expanded, from, to);
    this.links.explorerChanged();
  }
}
