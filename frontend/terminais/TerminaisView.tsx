// The Terminals view: the sessions column, the work pane of the selected session and the files
// column beside it, with the keys, menus and confirmations that act on sessions. The sessions
// themselves belong to the page's terminal runtime; this view decides what is shown and where,
// and turns the user's gestures into runtime calls through its hooks.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useLocaleState } from '../shared/locale/react';
import { isPhoneFormFactor, platform } from '../shared/native';
import { useToast, viewOnDemand } from '../shared/ui';
import { labelPlatform, shortcutLabel } from '../shared/ui/shortcut';
import { ExplorerPanel } from './explorer/ExplorerPanel';
import { terminalRuntime, type TerminalRuntime, type TerminalSession } from './runtime';
import { messageOf } from './workspace';
import { ColumnSplitter } from './view/ColumnSplitter';
import { useBrowserEntryPoints } from './view/browserEntries';
import { useDocGraphShortcut } from './view/docgraphEntries';
import { EdgeRail } from './view/EdgeRail';
import { EmptyPage } from './view/EmptyPage';
import { followSessionEvents } from './view/follow';
import { SessionsPane } from './view/SessionsPane';
import { SHORTCUT_OF } from './view/shortcuts';
import { useColumns } from './view/useColumns';
import { useFiles } from './view/useFiles';
import { useNewSession } from './view/useNewSession';
import { useSessionDialogs } from './view/useSessionDialogs';
import { useViewKeys } from './view/useViewKeys';
import { useViewMount } from './view/useViewMount';
import { WorkPane } from './view/WorkPane';

const FOCUS_AFTER_SELECT_MS = 30;

// The phone form is a module of its own, so neither form loads the other's parts.
const PhoneTerminais = viewOnDemand(() => import('./phone/PhoneTerminais'));

const shortcut = (text: string) => shortcutLabel(text, labelPlatform(platform().os));

export default function TerminaisView() {
  if (isPhoneFormFactor()) return <PhoneTerminais />;
  return <DesktopTerminais runtime={terminalRuntime()} />;
}

// The find bar is open for one session: selecting another closes it.
function useFindOpen(selectedId: string | null) {
  const [open, setOpen] = useState(false);
  const openedFor = useRef(selectedId);
  useEffect(() => {
    if (openedFor.current === selectedId) return;
    openedFor.current = selectedId;
    setOpen(false);
  });
  return [open, setOpen] as const;
}

function DesktopTerminais({ runtime }: { runtime: TerminalRuntime }) {
  const { t } = useLocaleState();
  const toast = useToast();
  followSessionEvents(['sessions']);
  const root = useRef<HTMLDivElement>(null);
  const { sessions: all, selected, hydrated } = runtime.getState();
  const selectedId = selected?.id ?? null;
  const warn = (error: unknown) => toast(messageOf(error), 'warning');
  const focusSelectedSoon = () => window.setTimeout(() => runtime.focusTerminal(), FOCUS_AFTER_SELECT_MS);

  const columns = useColumns(runtime, root);
  const newSession = useNewSession(runtime);
  const dialogs = useSessionDialogs(runtime, (folder) => newSession.openAt(folder));
  useViewMount(runtime, { openNewSession: newSession.open, closeSession: dialogs.closeSession });
  const [findOpen, setFindOpen] = useFindOpen(selectedId);
  const files = useFiles(
    runtime,
    selected,
    {
      explorerCollapsed: columns.explorerCollapsed,
      sessionsCollapsed: columns.sessionsCollapsed,
      focus: columns.layout.focus,
      toggleColumn: columns.toggleColumn,
      toggleFocusMode: columns.toggleFocusMode,
      showExplorer: () => columns.showLeavingFocus('explorer'),
    },
    newSession.open,
    (folder) => newSession.openAt(folder),
  );
  useViewKeys(runtime, selectedId, { toggleColumn: columns.toggleColumn, openFind: () => setFindOpen(true), openQuick: files.openQuick });
  useBrowserEntryPoints(runtime, selected, hydrated);
  useDocGraphShortcut(runtime, selectedId, () => {
    toast(t('terminal.docgraph.needSession'), 'info');
    newSession.open();
  });
  const changedFiles = useChangedFiles(runtime, selected);

  const selectSession = (id: string) => {
    runtime.selectSession(id);
    runtime.clearAttention(id);
    focusSelectedSoon();
  };

  if (!hydrated) {
    return (
      <div id="view-terminais" ref={root} className="view active terminais-page">
        {newSession.toolbar}
      </div>
    );
  }

  const overlays = (
    <>
      {newSession.picker}
      {dialogs.element}
      {files.element}
    </>
  );

  if (all.length === 0) {
    return (
      <div id="view-terminais" ref={root} className="view active terminais-page page terminais-page--empty">
        {newSession.toolbar}
        <EmptyPage available={newSession.available} onNew={newSession.open} onOpenAt={(folder) => newSession.openAt(folder)} recent={runtime.getRecent()} />
        {overlays}
      </div>
    );
  }

  const { layout, sessionsCollapsed, explorerCollapsed } = columns;
  const classes = [
    'view active terminais-page',
    sessionsCollapsed && 'is-sessions-collapsed',
    explorerCollapsed && 'is-explorer-collapsed',
    layout.focus && 'is-focus',
  ].filter(Boolean);
  const attention = runtime.sessionsNeedingAttention().length;

  return (
    <div id="view-terminais" ref={root} className={classes.join(' ')} style={columns.widths}>
      {newSession.toolbar}
      {sessionsCollapsed ? (
        <EdgeRail
          side="left"
          label={t('terminal.work.showSessions')}
          title={t('terminal.work.showSessionsShortcut', { shortcut: shortcut(SHORTCUT_OF['toggle-sessions']) })}
          count={all.length}
          badge={attention}
          controls="terminais-sessions"
          onShow={() => columns.showLeavingFocus('sessions')}
        />
      ) : (
        <>
          <SessionsPane
            sessions={runtime.orderedSessions()}
            selectedId={selectedId}
            renamingId={dialogs.renamingId}
            attentionCount={attention}
            disconnectedCount={all.filter((session) => session.status === 'disconnected').length}
            onSelect={selectSession}
            onNew={newSession.open}
            onMenu={dialogs.openSessionMenu}
            onRename={dialogs.startRename}
            onRenameDone={(text) => {
              dialogs.finishRename(text);
              focusSelectedSoon();
            }}
            onJumpAttention={() => {
              if (runtime.selectNextAttention()) focusSelectedSoon();
            }}
            onReopenAll={() => {
              for (const session of all) if (session.status === 'disconnected') runtime.reopen(session.id).catch(warn);
            }}
            onCollapse={() => columns.setColumn('sessions', false)}
          />
          <ColumnSplitter panel="sessions" runtime={runtime} root={root} label={t('terminal.work.sessionsWidth')} />
        </>
      )}
      {selected ? (
        <WorkPane
          key={selected.id}
          runtime={runtime}
          session={selected}
          layout={layout}
          tabs={selected.editor.tabs}
          editorActions={files.editorActions}
          focusKey={files.focusKey}
          onOpenFile={files.openFile}
          onCloseSession={dialogs.closeSession}
          onChangeFolder={dialogs.changeFolder}
          onToggleFocus={columns.toggleFocusMode}
          findOpen={findOpen}
          onCloseFind={() => {
            setFindOpen(false);
            runtime.focusTerminal();
          }}
          panels={{
            sessionsCollapsed,
            explorerCollapsed,
            toggleSessions: columns.toggleSessionsLeavingFocus,
            toggleExplorer: () => columns.toggleColumn('explorer'),
          }}
        />
      ) : (
        <div className="terminais-work" />
      )}
      {selected && !explorerCollapsed ? (
        <>
          <ColumnSplitter panel="explorer" runtime={runtime} root={root} label={t('terminal.work.explorerWidth')} />
          <ExplorerPanel
            key={`${selected.id}|${selected.explorer.root}`}
            runtime={runtime}
            session={selected}
            callbacks={files.explorerCallbacks}
            reveal={files.reveal}
            onCollapse={() => columns.setColumn('explorer', false)}
          />
        </>
      ) : (
        <EdgeRail
          side="right"
          label={t('terminal.work.showFiles')}
          title={t('terminal.work.showFilesShortcut', { shortcut: shortcut(SHORTCUT_OF['toggle-explorer']) })}
          count={changedFiles}
          controls="terminais-explorer"
          onShow={() => columns.showLeavingFocus('explorer')}
        />
      )}
      {overlays}
    </div>
  );
}

// The selected session's changed files, as its explorer last read them, for the right rail. The
// view is drawn again only when the count changes, not on every listing the explorer reads.
function useChangedFiles(runtime: TerminalRuntime, session: TerminalSession | null): number | null {
  const id = session?.id ?? null;
  const subscribe = useCallback(
    (listener: () => void) => runtime.subscribe((event) => event.type === 'explorer' && event.id === id && listener()),
    [runtime, id],
  );
  return useSyncExternalStore(subscribe, () => {
    const changes = session?.explorer.git?.changes.length ?? 0;
    return changes > 0 ? changes : null;
  });
}
