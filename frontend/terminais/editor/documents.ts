// The editor's documents: opening files in tabs by their kind, loading them with fallbacks by the
// native error code, saving with the guard against changes on disk, reloading, untitled files and
// their first save, diffs, restoring after a restart, and following moves, deletions and changes
// made by other programs.
//
// A tab saves one save at a time: a second save waits for the first and then writes only what is
// still unsaved, so two quick saves never see their own write as a change on disk. What counts as
// saved is the text that was written, not the text the editor holds when the answer comes, so
// typing during a save leaves the tab dirty.

import type { LanguageSupport } from '@codemirror/language';
import type { Text } from '@codemirror/state';
import { t } from '../../shared/locale';
import { baseName, joinPath } from '../../shared/native';
import type { FileChange } from '../workspace/watches';
import { isInside, toWorkspaceError, WorkspaceError } from '../workspace';
import { readDiff, readImage, readSaved, readStat, readText } from '../workspace/answers';
import type { EditorTab, TerminalSession } from '../runtime/session';
import type { CodeEditor } from './codeEditor';
import { fileKindOf, isViewerKind, savedKindOf, type TabKind } from './kinds';
import type { csvViewer, LoadedViewer, Viewer } from './preview/viewers';
import { contentOf, differsFromSaved, isFileTab, newFileTab, textOf, type FileTab } from './tab';
import type { ViewerKind } from './kinds';

// What the documents need of the runtime: its sessions and their tabs.
export interface TabHost {
  getSession(id: string | null | undefined): TerminalSession | null;
  getTabs(id: string): EditorTab[];
  allTabs(): EditorTab[];
  findTab(id: string, path: string): EditorTab | null;
  addTab(id: string, tab: EditorTab, options?: { activate?: boolean }): EditorTab | null;
  activateTab(id: string, tabId: string): void;
  removeTab(id: string, tabId: string): void;
  setTabPath(tab: EditorTab, path: string, name: string): void;
  touchTab(tab: EditorTab): void;
  subscribeChanges(listener: (change: FileChange) => void): () => void;
}

// The native commands the documents use; the answers are read here.
export interface DocumentFiles {
  stat(path: string): Promise<unknown>;
  readText(path: string): Promise<unknown>;
  writeText(path: string, content: string, expectedModifiedMs: number | null): Promise<unknown>;
  readImage(path: string): Promise<unknown>;
  diff(root: string, path: string): Promise<unknown>;
}

export interface EditorFactory {
  create(options: { doc: Text; language: LanguageSupport | null; onSave(): void; onChange(doc: Text): void }): CodeEditor;
}

export interface DocumentLinks {
  host: TabHost;
  files: DocumentFiles;
  editors: EditorFactory;
  // The language for a file name, or null; `describe` answers without loading, `loaded` with the
  // language when an earlier file already loaded it.
  languages: { describe(name: string): string | null; loaded(name: string): LanguageSupport | null; load(name: string): Promise<LanguageSupport | null> };
  viewers: {
    load(kind: ViewerKind, path: string, force: boolean): Promise<LoadedViewer>;
    csv: typeof csvViewer;
  };
  pickSavePath(options: { title: string; defaultPath: string }): Promise<string | null>;
  now(): number;
}

// Load failures that leave the file as "no editor here, but it may open elsewhere".
const TO_BINARY_FOR_VIEWERS = new Set(['unsupported', 'missing_tool', 'timeout', 'unavailable']);

const insideOrSame = (root: string, path: string) => isInside(root, path);

export class EditorDocuments {
  private untitledCount = 0;
  private csvReads = 0;
  private readonly latestCsvRead = new WeakMap<FileTab, number>();
  private watching: (() => void) | null = null;

  constructor(private readonly links: DocumentLinks) {}

  private touch(tab: FileTab): void {
    this.links.host.touchTab(tab);
  }

  // Opening.

  openFile(sessionId: string, path: string, { activate = true }: { activate?: boolean } = {}): FileTab | null {
    const { host } = this.links;
    if (!host.getSession(sessionId)) return null;
    const open = host.findTab(sessionId, path);
    if (open) {
      if (activate) host.activateTab(sessionId, open.id);
      host.touchTab(open);
      return isFileTab(open) ? open : null;
    }
    const tab = newFileTab({ kind: fileKindOf(path), path, name: baseName(path) });
    if (!host.addTab(sessionId, tab, { activate })) return null;
    void this.loadTab(tab);
    return tab;
  }

  newUntitled(sessionId: string): FileTab | null {
    const { host } = this.links;
    if (!host.getSession(sessionId)) return null;
    const tab = newFileTab({ kind: 'text', name: t('terminal.editor.untitled', { count: String(++this.untitledCount) }), untitled: true, watchPath: null });
    this.attachEditor(tab, null);
    return host.addTab(sessionId, tab) ? tab : null;
  }

  openDiff(sessionId: string, root: string, path: string): FileTab | null {
    const { host, files } = this.links;
    if (!host.getSession(sessionId)) return null;
    const open = host.getTabs(sessionId).find((tab) => tab.kind === 'diff' && tab.path === path);
    if (open && isFileTab(open)) {
      host.activateTab(sessionId, open.id);
      return open;
    }
    const tab = newFileTab({ kind: 'diff', path, name: t('terminal.editor.diffTab', { name: baseName(path) }), watchPath: null, loading: true });
    if (!host.addTab(sessionId, tab)) return null;
    files.diff(root, path).then(
      (answer) => {
        const diff = readDiff(answer);
        tab.diff = { text: diff.diff, untracked: diff.untracked, truncated: diff.truncated };
      },
      (error: unknown) => {
        tab.error = toWorkspaceError(error).message;
      },
    ).finally(() => {
      tab.loading = false;
      this.touch(tab);
    });
    return tab;
  }

  // Loading.

  async loadTab(tab: FileTab, { force = false }: { force?: boolean } = {}): Promise<void> {
    const path = tab.path;
    if (!path) return;
    const { files } = this.links;
    tab.loading = true;
    tab.error = null;
    this.touch(tab);
    try {
      if (tab.kind === 'image') {
        const image = readImage(await files.readImage(path));
        tab.image = { dataUrl: image.dataUrl, size: image.size };
        tab.size = image.size;
        tab.modifiedMs = image.modifiedMs;
      } else if (tab.kind === 'binary') {
        const stat = readStat(await files.stat(path));
        tab.size = stat.size;
        tab.modifiedMs = stat.modifiedMs;
      } else if (isViewerKind(tab.kind)) {
        tab.viewerKind = tab.kind;
        tab.viewer = null;
        const loaded = await this.links.viewers.load(tab.kind, path, force);
        tab.viewer = loaded.viewer;
        tab.size = loaded.size;
        tab.modifiedMs = loaded.modifiedMs;
      } else {
        const file = readText(await files.readText(path));
        tab.savedDoc = textOf(file.content);
        tab.modifiedMs = file.modifiedMs;
        tab.lineEnding = file.lineEnding;
        tab.size = file.size;
        tab.view?.destroy();
        this.attachEditor(tab, tab.name);
        tab.dirty = false;
      }
    } catch (error) {
      this.loadFailed(tab, toWorkspaceError(error));
    } finally {
      tab.loading = false;
      this.touch(tab);
    }
  }

  private loadFailed(tab: FileTab, error: WorkspaceError): void {
    const viewer = tab.viewerKind !== null || isViewerKind(tab.kind);
    if (error.code === 'binary') {
      tab.kind = 'binary';
      tab.error = null;
    } else if (error.code === 'too_large' || (viewer && TO_BINARY_FOR_VIEWERS.has(error.code))) {
      tab.kind = 'binary';
      tab.error = error.message;
    } else {
      tab.kind = 'error';
      tab.error = error.message;
    }
  }

  // The editor holds the saved text. A language loaded before comes with it; one not loaded yet
  // follows when it has loaded, the text shown at once as plain text until then.
  private attachEditor(tab: FileTab, languageName: string | null): void {
    const { editors, languages } = this.links;
    const language = languageName && languages.describe(languageName) ? languageName : null;
    const loaded = language ? languages.loaded(language) : null;
    const view = editors.create({
      doc: tab.savedDoc,
      language: loaded,
      onSave: () => {
        this.saveTab(tab).catch(() => {});
      },
      onChange: (doc) => this.changed(tab, doc),
    });
    tab.view = view;
    tab.language = language;
    if (language && !loaded) this.applyLanguage(tab, view, language);
  }

  private applyLanguage(tab: FileTab, view: CodeEditor, name: string): void {
    void this.links.languages.load(name).then((language) => {
      if (tab.view === view) view.setLanguage(language);
    });
  }

  private changed(tab: FileTab, doc: Text): void {
    const dirty = differsFromSaved(tab, doc);
    if (dirty === tab.dirty) return;
    tab.dirty = dirty;
    this.touch(tab);
  }

  // Saving.

  async saveTab(tab: FileTab, { force = false }: { force?: boolean } = {}): Promise<boolean> {
    while (tab.saving) await tab.saving.catch(() => false);
    if (!tab.view || tab.kind === 'diff' || tab.loading) return false;
    // What an earlier save wrote may be all there was to save.
    if (!force && !tab.untitled && !tab.dirty && tab.conflict === null && tab.modifiedMs !== null) return true;
    const run = tab.path ? this.write(tab, tab.path, force ? null : tab.modifiedMs) : this.saveUntitled(tab);
    tab.saving = run;
    try {
      return await run;
    } finally {
      if (tab.saving === run) tab.saving = null;
      if (tab.recheck) {
        tab.recheck = false;
        void this.checkTabOnDisk(tab);
      }
    }
  }

  private async write(tab: FileTab, path: string, expected: number | null): Promise<boolean> {
    const view = tab.view!;
    const written = view.doc();
    let answer: unknown;
    try {
      answer = await this.links.files.writeText(path, contentOf(tab, written), expected);
    } catch (error) {
      const failure = toWorkspaceError(error);
      if (failure.code === 'conflict') {
        tab.conflict = 'disk-changed';
        this.touch(tab);
      }
      throw failure;
    }
    this.saved(tab, written, readSaved(answer).modifiedMs);
    return true;
  }

  private saved(tab: FileTab, written: Text, modifiedMs: number | null): void {
    tab.savedDoc = written;
    tab.modifiedMs = modifiedMs;
    tab.dirty = tab.view ? differsFromSaved(tab, tab.view.doc()) : false;
    tab.conflict = null;
    tab.previewNonce++;
    this.touch(tab);
  }

  private async saveUntitled(tab: FileTab): Promise<boolean> {
    const { host, files } = this.links;
    const session = tab.session ?? null;
    const folder = session?.explorer.root || session?.cwd || '';
    const chosen = await this.links.pickSavePath({ title: t('shared.dialog.saveFile'), defaultPath: folder ? joinPath(folder, tab.name) : tab.name });
    if (!chosen) return false;
    const view = tab.view!;
    const written = view.doc();
    let answer: unknown;
    try {
      answer = await files.writeText(chosen, contentOf(tab, written), null);
    } catch (error) {
      throw toWorkspaceError(error);
    }
    const name = baseName(chosen);
    tab.kind = savedKindOf(name);
    tab.untitled = false;
    host.setTabPath(tab, chosen, name);
    this.saved(tab, written, readSaved(answer).modifiedMs);
    tab.language = this.links.languages.describe(name) ? name : null;
    if (tab.language) this.applyLanguage(tab, view, tab.language);
    else view.setLanguage(null);
    return true;
  }

  // "Keep mine": the conflict is set aside; the old time stays, so the next save asks again.
  keepMine(tab: FileTab): void {
    tab.conflict = null;
    this.touch(tab);
  }

  // Reloading and changes on disk.

  async reloadTab(tab: FileTab): Promise<void> {
    if (tab.kind === 'image' || tab.kind === 'binary' || isViewerKind(tab.kind)) {
      await this.loadTab(tab);
      return;
    }
    if (!tab.view || !tab.path) return;
    const file = readText(await this.links.files.readText(tab.path));
    this.replaceFromDisk(tab, file.content, file.modifiedMs, file.lineEnding);
  }

  private replaceFromDisk(tab: FileTab, content: string, modifiedMs: number | null, lineEnding: 'lf' | 'crlf'): void {
    tab.savedDoc = textOf(content);
    tab.modifiedMs = modifiedMs;
    tab.lineEnding = lineEnding;
    tab.view?.replaceText(content);
    tab.dirty = false;
    tab.conflict = null;
    tab.reloadedAt = this.links.now();
    tab.previewNonce++;
    this.touch(tab);
  }

  async checkTabOnDisk(tab: FileTab): Promise<void> {
    if (tab.loading || tab.kind === 'diff' || !tab.path) return;
    if (tab.saving) {
      tab.recheck = true;
      return;
    }
    const { files } = this.links;
    const path = tab.path;
    const stat = readStat(await files.stat(path));
    if (tab.saving) {
      tab.recheck = true;
      return;
    }
    if (!stat.exists) {
      if (tab.conflict !== 'deleted') {
        tab.conflict = 'deleted';
        this.touch(tab);
      }
      return;
    }
    if (stat.modifiedMs === tab.modifiedMs) return;
    if (tab.kind === 'image' || tab.kind === 'binary' || isViewerKind(tab.kind)) {
      await this.loadTab(tab);
      return;
    }
    if (!tab.view) return;
    if (tab.dirty) {
      tab.conflict = 'disk-changed';
      this.touch(tab);
      return;
    }
    const file = readText(await files.readText(path));
    // Typed into or saved while the file was read: the text on screen is no longer the file's.
    if (tab.dirty || tab.saving || tab.path !== path) {
      tab.conflict = 'disk-changed';
      this.touch(tab);
      return;
    }
    this.replaceFromDisk(tab, file.content, file.modifiedMs, file.lineEnding);
  }

  // Once per page: a change event for a file reaches every tab open on it, in any session.
  installEditorWatch(): void {
    if (this.watching) return;
    this.watching = this.links.host.subscribeChanges((change) => {
      if (change.dir) return;
      for (const tab of this.links.host.allTabs()) {
        if (isFileTab(tab) && tab.path === change.path) this.checkTabOnDisk(tab).catch((error: unknown) => console.error('[terminais/editor]', error));
      }
    });
  }

  // Modes and previews.

  setTabMode(tab: FileTab, mode: 'edit' | 'preview'): void {
    tab.mode = mode;
    tab.previewNonce++;
    this.touch(tab);
    if (tab.kind === 'csv' && mode === 'preview') this.buildCsvPreview(tab).catch(() => {});
  }

  refreshPreview(tab: FileTab): void {
    tab.previewNonce++;
    this.touch(tab);
    if (tab.kind === 'csv' && tab.mode === 'preview') this.buildCsvPreview(tab).catch(() => {});
  }

  // A table read for a preview the tab has left, or before a newer read of it began, is dropped,
  // so the answers of two reads cannot land out of order.
  async buildCsvPreview(tab: FileTab): Promise<void> {
    const nonce = tab.previewNonce;
    const read = ++this.csvReads;
    this.latestCsvRead.set(tab, read);
    let viewer: Viewer;
    try {
      viewer = await this.links.viewers.csv(contentOf(tab), tab.name, nonce);
    } catch (error) {
      viewer = { kind: 'error', message: toWorkspaceError(error).message };
    }
    if (this.latestCsvRead.get(tab) !== read || tab.mode !== 'preview') return;
    tab.viewer = viewer;
    this.touch(tab);
  }

  reconvertTab(tab: FileTab): Promise<void> {
    if (!tab.viewerKind) return Promise.resolve();
    tab.kind = tab.viewerKind;
    return this.loadTab(tab, { force: true });
  }

  viewAsPdf(tab: FileTab): Promise<void> {
    if (!tab.path) return Promise.resolve();
    tab.kind = 'office';
    tab.viewerKind = 'office';
    return this.loadTab(tab);
  }

  // Closing, moving, deleting.

  closeTab(sessionId: string, tab: EditorTab): void {
    this.links.host.removeTab(sessionId, tab.id);
  }

  // A move or rename: every tab on the old path or under it follows to the same place.
  retargetTabs(from: string, to: string): void {
    for (const tab of this.links.host.allTabs()) {
      if (tab.kind === 'diff' || typeof tab.path !== 'string' || !insideOrSame(from, tab.path)) continue;
      const next = tab.path === from ? to : joinPath(to, tab.path.slice(from.replace(/\/+$/, '').length + 1));
      this.links.host.setTabPath(tab, next, baseName(next));
    }
  }

  // Trashed: every tab on the path or under it closes, saved or not, in every session.
  closeTabsUnder(path: string): void {
    const { host } = this.links;
    for (const tab of host.allTabs()) {
      if (typeof tab.path === 'string' && insideOrSame(path, tab.path) && tab.session) host.removeTab(tab.session.id, tab.id);
    }
  }

  // Restoring: the stored paths reopen in their order, without taking the focus; the stored
  // active tab is found by its path, and the ids of the browser and graph tabs, which are stable,
  // by their id. A file tab's id is made anew on every load and says nothing.
  async restoreTabs(sessionId: string): Promise<void> {
    const { host, files } = this.links;
    const session = host.getSession(sessionId);
    if (!session) return;
    const paths = session.editor.restoreTabs.splice(0);
    const activePath = session.editor.restoreActive;
    session.editor.restoreActive = null;
    for (const path of paths) {
      let stat;
      try {
        stat = readStat(await files.stat(path));
      } catch {
        continue;
      }
      if (stat.exists && stat.kind !== 'dir' && host.getSession(sessionId)) this.openFile(sessionId, path, { activate: false });
    }
    if (!host.getSession(sessionId)) return;
    const tabs = host.getTabs(sessionId);
    const byPath = activePath ? tabs.find((tab) => tab.path === activePath && tab.kind !== 'diff') : undefined;
    const byId = tabs.find((tab) => tab.id === session.editor.activeId && !isFileTab(tab));
    const active = byPath ?? byId ?? tabs[0];
    if (active) host.activateTab(sessionId, active.id);
    else session.editor.activeId = null;
  }
}

export type { FileTab, TabKind };
