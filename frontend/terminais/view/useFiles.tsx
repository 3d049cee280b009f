// The files side of the Terminals view: the editor's documents and their dialogs (unsaved changes,
// save conflicts), the explorer's callbacks with the move-to-trash confirmation, quick open, new
// untitled files, the restore of a session's tabs when it is first shown, and the view's entries
// in the command palette.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { t } from '../../shared/locale';
import { platform } from '../../shared/native';
import { useToast } from '../../shared/ui';
import { registerPaletteProvider } from '../../shared/ui/palette';
import { labelPlatform } from '../../shared/ui/shortcut';
import { editorDocuments } from '../editor';
import type { EditorActions } from '../editor/EditorPanel';
import { isFileTab, type FileTab } from '../editor/tab';
import { renderBrowserTab } from './browserEntries';
import { renderDocGraphTab } from './docgraphEntries';
import { docGraphTabId, openDocGraphTab } from '../../docgraph/open';
import type { DocGraphActions } from '../../docgraph/DocGraphPanel';
import { hasPreviewMode } from '../editor/kinds';
import type { ExplorerCallbacks, RevealRequest, TrashRequestFields } from '../explorer/ExplorerPanel';
import { QuickOpen } from '../explorer/QuickOpen';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import type { EditorTab } from '../runtime/session';
import { FilesApi, messageOf } from '../workspace';
import { SaveConflictDialog, TrashDialog, UnsavedChangesDialog } from './dialogs';
import { terminalPaletteEntries } from './palette';

const FOCUS_AFTER_CLOSE_MS = 30;

// The terminal takes the keyboard back once a closed part has left it nowhere; a part opened in
// the meantime (quick open again, a dialog) keeps it.
function focusTerminalSoon(runtime: TerminalRuntime): void {
  window.setTimeout(() => {
    const now = document.activeElement;
    if (now === null || now === document.body) runtime.focusTerminal();
  }, FOCUS_AFTER_CLOSE_MS);
}
const QUICK_OPEN_FROM_PALETTE_MS = 60;
const FOCUS_AFTER_GO_MS = 80;

interface UnsavedRequest {
  name: string;
  sessionId: string;
  tab: FileTab;
}

interface ConflictRequest {
  name: string;
  conflict: string;
  tab: FileTab;
  then: (() => void) | null;
}

export interface ViewColumns {
  explorerCollapsed: boolean;
  sessionsCollapsed: boolean;
  focus: boolean;
  toggleColumn(panel: 'explorer' | 'sessions'): void;
  toggleFocusMode(): void;
  showExplorer(): void;
}

export interface ViewFiles {
  editorActions: EditorActions;
  explorerCallbacks: ExplorerCallbacks;
  reveal: RevealRequest | null;
  focusKey: number;
  openQuick(): boolean;
  openFile(path: string): void;
  newFile(): void;
  element: ReactNode;
}

export function useFiles(runtime: TerminalRuntime, selected: TerminalSession | null, columns: ViewColumns, openPicker: () => void, openSessionAt: (folder: string) => void): ViewFiles {
  const toast = useToast();
  const documents = editorDocuments(runtime);
  const [focusKey, setFocusKey] = useState(0);
  const [quickOpen, setQuickOpen] = useState(false);
  const [reveal, setReveal] = useState<RevealRequest | null>(null);
  const [unsaved, setUnsaved] = useState<UnsavedRequest | null>(null);
  const [conflict, setConflict] = useState<ConflictRequest | null>(null);
  const [trash, setTrash] = useState<TrashRequestFields | null>(null);
  const warn = (error: unknown) => toast(messageOf(error), 'warning');
  const raiseFocus = () => setFocusKey((key) => key + 1);
  const selectedId = selected?.id ?? null;

  useEffect(() => documents.installEditorWatch(), [documents]);

  // A session shown for the first time reopens the tabs it had, then its graph tab when that was
  // open, activated when it was the active tab or no reopened tab is.
  const hydrated = runtime.getState().hydrated;
  useEffect(() => {
    if (!selected || !hydrated) return;
    const id = selected.id;
    const storedActive = selected.editor.activeId;
    const graph = selected.docgraph.restoreOpen;
    selected.docgraph.restoreOpen = false;
    const restoring = selected.editor.restoreTabs.length > 0 ? documents.restoreTabs(id).catch((error: unknown) => console.error('[terminais]', error)) : null;
    if (!graph) return;
    const reopen = () => {
      if (!runtime.getSession(id)) return;
      const activate = storedActive === docGraphTabId(id) || !runtime.getTabs(id).some((tab) => tab.id === storedActive);
      openDocGraphTab(runtime, id, { activate });
    };
    if (restoring) void restoring.then(reopen);
    else reopen();
  }, [documents, runtime, selected, hydrated]);

  const newFile = () => {
    if (!selectedId) {
      toast(t('terminal.session.openOneFirst'), 'info');
      openPicker();
      return;
    }
    documents.newUntitled(selectedId);
    raiseFocus();
  };
  const openFile = (path: string) => {
    if (!selectedId) return;
    documents.openFile(selectedId, path);
    raiseFocus();
  };

  const latest = useRef({ newFile });
  useLayoutEffect(() => {
    latest.current = { newFile };
  });
  useEffect(() => runtime.onNewFileRequest(() => latest.current.newFile()), [runtime]);

  const closeNow = (sessionId: string, tab: EditorTab) => {
    documents.closeTab(sessionId, tab);
    if (runtime.getTabs(sessionId).length === 0) focusTerminalSoon(runtime);
  };

  // The save of the dialogs and the banner: a notice on success, the conflict dialog on a conflict.
  const saveWithNotices = async (tab: FileTab, then: (() => void) | null, force = false) => {
    try {
      if (!(await documents.saveTab(tab, { force }))) return;
      toast(t('terminal.session.saved', { name: tab.name }), 'success');
      then?.();
    } catch (error) {
      if ((error as { code?: unknown }).code === 'conflict' || tab.conflict) {
        setConflict({ name: tab.name, conflict: tab.conflict ?? 'disk-changed', tab, then });
      } else warn(error);
    }
  };

  const graphActions: DocGraphActions = {
    openPath: openFile,
    previewPath: (path) => {
      if (!selectedId) return;
      const tab = documents.openFile(selectedId, path);
      if (tab && hasPreviewMode(tab.kind)) documents.setTabMode(tab, 'preview');
    },
    revealInExplorer: (path) => {
      if (!selectedId) return;
      columns.showExplorer();
      setReveal({ sessionId: selectedId, path, at: Date.now() });
    },
  };

  const editorActions: EditorActions = {
    activate: (tab) => {
      if (!tab.session) return;
      runtime.activateTab(tab.session.id, tab.id);
      raiseFocus();
    },
    close: (tab, { force = false } = {}) => {
      const sessionId = tab.session?.id;
      if (!sessionId) return;
      if (force || !isFileTab(tab) || !tab.dirty) closeNow(sessionId, tab);
      else setUnsaved({ name: tab.name, sessionId, tab });
    },
    setMode: (tab, mode) => documents.setTabMode(tab, mode),
    refreshPreview: (tab) => documents.refreshPreview(tab),
    reload: (tab) => documents.reloadTab(tab).catch(warn),
    keepMine: (tab) => documents.keepMine(tab),
    saveAgain: (tab) => void saveWithNotices(tab, null, true),
    openDefault: (tab) => tab.path && FilesApi.openDefault(tab.path).catch(warn),
    reveal: (tab) => tab.path && FilesApi.reveal(tab.path).catch(warn),
    reconvert: (tab) => void documents.reconvertTab(tab),
    viewAsPdf: (tab) => void documents.viewAsPdf(tab),
    renderOther: (tab) => renderBrowserTab(runtime, tab) ?? renderDocGraphTab(runtime, tab, graphActions),
  };

  const explorerCallbacks: ExplorerCallbacks = {
    openFile,
    openDiff: (root, path) => {
      if (selectedId) documents.openDiff(selectedId, root, path);
    },
    newSessionAt: openSessionAt,
    insertPath: (path) => {
      if (selectedId && !runtime.insertPaths(selectedId, [path])) toast(t('terminal.session.terminalClosed'), 'warning');
    },
    requestTrash: setTrash,
    retargetTabs: (from, to) => documents.retargetTabs(from, to),
    showInGraph: (path) => {
      if (selectedId) openDocGraphTab(runtime, selectedId, { focusPath: path });
    },
    notify: (message, tone) => toast(message, tone),
  };

  const trashNow = async (request: TrashRequestFields) => {
    try {
      await FilesApi.trash(request.path);
    } catch (error) {
      warn(error);
      return;
    }
    documents.closeTabsUnder(request.path);
    toast(t('terminal.session.trashed', { name: request.name }), 'success');
  };

  // The palette's entries follow the columns, focus mode and the language; the rest is read when
  // the palette opens.
  const palette = useRef({ selected, columns, openPicker, openSessionAt });
  useLayoutEffect(() => {
    palette.current = { selected, columns, openPicker, openSessionAt };
  });
  const { explorerCollapsed, sessionsCollapsed, focus } = columns;
  useEffect(
    () =>
      registerPaletteProvider(() => {
        const now = palette.current;
        const state = runtime.getState();
        return terminalPaletteEntries(
          {
            sessions: state.sessions,
            selected: state.selected,
            recent: runtime.getRecent(),
            needAttention: runtime.sessionsNeedingAttention().length,
            explorerCollapsed: now.columns.explorerCollapsed,
            sessionsCollapsed: now.columns.sessionsCollapsed,
            focus: now.columns.focus,
            platform: labelPlatform(platform().os),
            stateLabel: (session) => runtime.describe(session).label,
          },
          {
            newSession: () => now.openPicker(),
            newFile: () => latest.current.newFile(),
            goTo: (session) => {
              runtime.selectSession(session.id);
              window.setTimeout(() => runtime.focusTerminal(session.id), FOCUS_AFTER_GO_MS);
            },
            nextAttention: () => runtime.selectNextAttention(),
            openAt: (folder) => now.openSessionAt(folder),
            quickOpen: () => window.setTimeout(() => setQuickOpen(true), QUICK_OPEN_FROM_PALETTE_MS),
            toggleExplorer: () => now.columns.toggleColumn('explorer'),
            openDocGraph: (session) => openDocGraphTab(runtime, session.id),
            toggleSessions: () => now.columns.toggleColumn('sessions'),
            toggleFocus: () => now.columns.toggleFocusMode(),
            restart: (session) => runtime.restart(session.id).catch(warn),
          },
        );
      }),
    [runtime, explorerCollapsed, sessionsCollapsed, focus, t('terminal.palette.sessions')],
  );

  const openQuick = () => {
    if (!selected || selected.status === 'disconnected') return false;
    setQuickOpen(true);
    return true;
  };

  const element = (
    <>
      {quickOpen && selected && (
        <QuickOpen
          root={selected.explorer.root}
          onClose={() => {
            setQuickOpen(false);
            focusTerminalSoon(runtime);
          }}
          onChoose={(item) => {
            if (item.kind === 'dir') {
              columns.showExplorer();
              setReveal({ sessionId: selected.id, path: item.path, at: Date.now() });
            } else openFile(item.path);
          }}
        />
      )}
      <UnsavedChangesDialog
        request={unsaved}
        onCancel={() => setUnsaved(null)}
        onDiscard={(request) => {
          setUnsaved(null);
          closeNow(request.sessionId, request.tab);
        }}
        onSave={(request) => {
          setUnsaved(null);
          void saveWithNotices(request.tab, () => closeNow(request.sessionId, request.tab));
        }}
      />
      <SaveConflictDialog
        request={conflict}
        onCancel={() => setConflict(null)}
        onReload={(request) => {
          setConflict(null);
          documents.reloadTab(request.tab).then(() => request.then?.(), warn);
        }}
        onOverwrite={(request) => {
          setConflict(null);
          void saveWithNotices(request.tab, request.then, true);
        }}
      />
      <TrashDialog
        request={trash}
        onCancel={() => setTrash(null)}
        onConfirm={(request) => {
          setTrash(null);
          void trashNow(request);
        }}
      />
    </>
  );

  return { editorActions, explorerCallbacks, reveal, focusKey, openQuick, openFile, newFile, element };
}
