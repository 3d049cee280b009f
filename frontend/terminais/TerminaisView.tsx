// The Terminals view: the sessions column, the work pane of the selected session and the files
// column beside it, with the keys, menus and confirmations that act on sessions. The sessions
// themselves belong to the page's terminal runtime; this view decides what is shown and where,
// and turns the user's gestures into runtime calls.

import AddOutlined from '@mui/icons-material/AddOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type CSSProperties, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { useLocaleState } from '../shared/locale/react';
import { baseName, hasBridge, invoke, isPhoneFormFactor, platform } from '../shared/native';
import { StateView, shellInterface, useToast } from '../shared/ui';
import { labelPlatform, shortcutLabel } from '../shared/ui/shortcut';
import { LAYOUT_BOUNDS, terminalRuntime, type TerminalRuntime, type TerminalSession } from './runtime';
import { messageOf } from './runtime/link';
import type { XtermSurface } from './surface/xterm-surface';
import { callWorkspace, homePath } from './workspace';
import { readProfiles, type AgentProfileInfo } from './view/AgentProfilePicker';
import { copyText, readClipboardText } from './view/clipboard';
import { ContextMenu, type MenuAnchor, type MenuItem } from './view/ContextMenu';
import { CloseSessionDialog, TextPrompt, type CloseSessionRequest, type TextPromptRequest } from './view/dialogs';
import { EdgeRail } from './view/EdgeRail';
import { FolderPicker, type PickerAnchor } from './view/FolderPicker';
import { followSessionEvents } from './view/follow';
import {
  FocusMode,
  NO_AUTO_COLLAPSE,
  WIDTH_PROPERTY,
  collapseForWidth,
  columnChange,
  defaultWidth,
  draggedWidth,
  isCollapsed,
  parseWidth,
  steppedWidth,
  toggleWantsShown,
  widthChange,
  widthOf,
  withShown,
  type AutoCollapse,
  type Panel,
} from './view/layout';
import { runningLabel } from './view/running';
import { colorMenuItems, profileMenuItems, sessionMenuItems, type SessionMenuActions } from './view/sessionMenus';
import { SessionsPane, type MenuAnchor as CardMenuAnchor } from './view/SessionsPane';
import {
  DELETE_LINE,
  NEW_SESSION_SHORTCUT,
  SHELL_SHORTCUTS,
  SHORTCUT_OF,
  focusInTerminal,
  terminalKeyOf,
  viewActionOf,
  type TerminalKey,
  type ViewAction,
} from './view/shortcuts';
import { Splitter } from './view/Splitter';
import { WorkPane } from './view/WorkPane';

const FOCUS_AFTER_SELECT_MS = 30;
const FOCUS_AFTER_FOCUS_MODE_MS = 50;
const RECENT_ON_EMPTY_PAGE = 6;
// Where the folder picker opens when the toolbar button cannot be measured.
const PICKER_FALLBACK = { top: 52, right: 16 };

// The places of the explorer, the quick open, the development browser and the document graph
// come with those panels; until then their shortcuts stay with whoever else wants the keys.
const OFFERED_ACTIONS: ReadonlySet<ViewAction> = new Set<ViewAction>([
  'toggle-explorer',
  'toggle-sessions',
  'next-session',
  'previous-session',
  'find',
  'font-increase',
  'font-decrease',
  'font-reset',
]);
const WITHHELD_FROM_TERMINAL = [...[...OFFERED_ACTIONS].map((action) => SHORTCUT_OF[action]), ...SHELL_SHORTCUTS];

const FONT_STEP: Partial<Record<ViewAction, number>> = { 'font-increase': 1, 'font-decrease': -1 };

const keyPlatform = () => labelPlatform(platform().os);
const shortcut = (text: string) => shortcutLabel(text, keyPlatform());
const themeName = () => (document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light');

type ProfileMenuRequest = { session: TerminalSession; anchor: MenuAnchor };
type OpenMenu = { anchor: MenuAnchor; items: MenuItem[]; label?: string };
type SubtitlePrompt = TextPromptRequest & { sessionId: string };

function xtermOf(session: TerminalSession) {
  return (session.surface as Partial<XtermSurface>).term ?? null;
}

function useLayout(runtime: TerminalRuntime) {
  return useSyncExternalStore(
    useCallback((changed: () => void) => runtime.subscribeLayout(changed), [runtime]),
    () => runtime.getLayout(),
  );
}

// The toolbar's new-session button lives in the desktop shell's slot, when the shell has one.
function useToolbarSlot(): HTMLElement | null {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => setSlot(document.getElementById('mac-toolbar-slot')), []);
  return slot;
}

// Narrow windows fold the columns away; the record follows the view's width. The view keeps one
// root element through loading, the empty page and the columns, so one observer serves them all.
function useAutoCollapse(root: RefObject<HTMLDivElement | null>) {
  const [auto, setAuto] = useState<AutoCollapse>(NO_AUTO_COLLAPSE);
  useEffect(() => {
    const element = root.current;
    if (!element) return;
    const observer = new ResizeObserver((entries) => {
      const width = entries[0]?.contentRect.width ?? element.clientWidth;
      setAuto((current) => collapseForWidth(current, width));
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [root]);
  return [auto, setAuto] as const;
}

// The selected terminal's own key handling, kept on whichever terminal is selected after each
// commit; a terminal that is no longer selected gets every key again.
function useSelectedTerminalKeys(runtime: TerminalRuntime, selectedId: string | null, run: (session: TerminalSession, key: Exclude<TerminalKey, 'pass' | 'withhold'>) => void) {
  const installed = useRef<{ session: TerminalSession; stop: () => void } | null>(null);
  const runKey = useRef(run);
  runKey.current = run;
  useEffect(() => {
    const session = runtime.getSession(selectedId);
    if (installed.current?.session === session) return;
    installed.current?.stop();
    installed.current = null;
    const term = session ? xtermOf(session) : null;
    if (!session || !term) return;
    const handle = (event: KeyboardEvent) => {
      const key = terminalKeyOf(event, keyPlatform(), session.activity?.foreground != null, WITHHELD_FROM_TERMINAL);
      if (key === 'pass') return true;
      if (key !== 'withhold' && event.type === 'keydown') {
        event.preventDefault();
        runKey.current(session, key);
      }
      return false;
    };
    term.attachCustomKeyEventHandler(handle);
    // A reset of the emulator (a new process attached to the session) drops its key handler; the
    // runtime tells of it with an event about the session, and the handler goes back on.
    const unsubscribe = runtime.subscribe((event) => {
      if (!session.closed && (!('id' in event) || event.id === session.id)) term.attachCustomKeyEventHandler(handle);
    });
    installed.current = {
      session,
      stop: () => {
        unsubscribe();
        if (!session.closed) term.attachCustomKeyEventHandler(() => true);
      },
    };
  });
  useEffect(
    () => () => {
      installed.current?.stop();
      installed.current = null;
    },
    [],
  );
}

export default function TerminaisView() {
  // The phone form of the view comes with the phone panes.
  if (isPhoneFormFactor()) {
    return <PhonePlaceholder />;
  }
  return <DesktopTerminais runtime={terminalRuntime()} />;
}

function PhonePlaceholder() {
  const { t } = useLocaleState();
  return (
    <div id="view-terminais" className="view active terminais-page">
      <StateView type="empty" message={t('desktop.common.unavailable')} />
    </div>
  );
}

function DesktopTerminais({ runtime }: { runtime: TerminalRuntime }) {
  const { t } = useLocaleState();
  const toast = useToast();
  followSessionEvents(['sessions']);
  const layout = useLayout(runtime);
  const root = useRef<HTMLDivElement>(null);
  const toolbarButton = useRef<HTMLButtonElement>(null);
  const slot = useToolbarSlot();
  const focusMode = useMemo(() => new FocusMode(shellInterface, runtime), [runtime]);

  const [picker, setPicker] = useState<{ anchor: PickerAnchor } | null>(null);
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [closeRequest, setCloseRequest] = useState<CloseSessionRequest | null>(null);
  const [prompt, setPrompt] = useState<SubtitlePrompt | null>(null);
  const [findOpen, setFindOpen] = useState(false);

  const { sessions: all, selected, hydrated } = runtime.getState();
  const sessions = runtime.orderedSessions();
  const [auto, setAuto] = useAutoCollapse(root);
  const demo = runtime.isDemo();
  const available = hasBridge() || demo;

  const warn = (error: unknown) => toast(messageOf(error), 'warning');
  const focusSelectedSoon = (delay: number) => window.setTimeout(() => runtime.focusTerminal(), delay);

  // Operations.

  const openNewSession = () => {
    if (!available) {
      toast(t('terminal.common.desktopOnly'), 'warning');
      return;
    }
    const box = toolbarButton.current?.getBoundingClientRect();
    const measured = box && box.width > 0 ? { top: box.bottom, right: box.right } : null;
    setPicker({ anchor: measured ?? { top: PICKER_FALLBACK.top, right: window.innerWidth - PICKER_FALLBACK.right } });
  };

  const selectSession = (id: string) => {
    runtime.selectSession(id);
    runtime.clearAttention(id);
    focusSelectedSoon(FOCUS_AFTER_SELECT_MS);
  };

  const closeSession = (session: TerminalSession) => {
    const dirtyTabs = session.editor.tabs.filter((tab) => tab.dirty === true).length;
    const busy = session.status === 'running' && session.activity?.foreground != null;
    if (!busy && dirtyTabs === 0) {
      void runtime.closeSession(session.id);
      return;
    }
    // Only a program that runs is named; unsaved files alone are not "a process in execution".
    const running = busy ? runningLabel(runtime, session)?.text || t('terminal.session.processFallback') : null;
    setCloseRequest({ id: session.id, name: session.name, running, dirtyTabs });
  };

  const changeFolder = (session: TerminalSession) => {
    runtime.changeDirectory(session.id).catch(warn);
  };

  const openSessionAt = (folder: string, name?: string) => {
    runtime.openSession(folder, { name }).catch(warn);
  };

  const toggleFocusMode = () => {
    focusMode.toggle();
    focusSelectedSoon(FOCUS_AFTER_FOCUS_MODE_MS);
  };

  const leaveFocusMode = () => {
    if (!runtime.getLayout().focus) return;
    focusMode.leave();
    focusSelectedSoon(FOCUS_AFTER_FOCUS_MODE_MS);
  };

  const setColumn = (panel: Panel, show: boolean) => {
    const change = columnChange(panel, show, runtime.getLayout());
    runtime.updateLayout(change.layout);
    if (change.notice) {
      const notice = panel === 'sessions' ? 'terminal.work.sessionsHidden' : 'terminal.work.filesHidden';
      toast(t(notice, { shortcut: shortcut(panel === 'sessions' ? SHORTCUT_OF['toggle-sessions'] : SHORTCUT_OF['toggle-explorer']) }), 'info');
    }
    setAuto((current) => withShown(current, panel, show));
  };

  const toggleColumn = (panel: Panel) => setColumn(panel, toggleWantsShown(panel, runtime.getLayout(), auto));

  // The header's sessions toggle and the left rail also end focus mode.
  const showSessionsLeavingFocus = () => {
    leaveFocusMode();
    setColumn('sessions', true);
  };
  const toggleSessionsFromHeader = () => {
    const show = isCollapsed('sessions', runtime.getLayout(), auto);
    leaveFocusMode();
    setColumn('sessions', show);
  };
  const showExplorerLeavingFocus = () => {
    leaveFocusMode();
    setColumn('explorer', true);
  };

  const openMenuLater = (open: () => void) => window.setTimeout(open, 0);

  const openProfileMenu = async ({ session, anchor }: ProfileMenuRequest) => {
    let profiles: AgentProfileInfo[];
    try {
      profiles = readProfiles(await invoke('agent_profiles'));
    } catch (error) {
      warn(error);
      return;
    }
    if (profiles.length === 0) {
      toast(t('terminal.profiles.none'), 'warning');
      return;
    }
    const launch = (profile: AgentProfileInfo) => {
      if (session.ptyId === null) {
        toast(t('terminal.session.terminalClosed'), 'warning');
        return;
      }
      invoke('pty_launch_agent', { id: session.ptyId, agent: profile.agent, profile: profile.id }).catch(warn);
    };
    setMenu({ anchor, items: profileMenuItems(profiles, launch), label: t('terminal.profiles.launchHere') });
  };

  const menuActions = (anchor: MenuAnchor): SessionMenuActions => ({
    rename: (session) => setRenamingId(session.id),
    editSubtitle: (session) =>
      setPrompt({
        sessionId: session.id,
        title: t('terminal.menu.subtitleTitle'),
        description: t('terminal.menu.subtitleDescription'),
        placeholder: t('terminal.menu.subtitlePlaceholder'),
        confirmLabel: t('terminal.common.save'),
        initial: session.subtitle,
        required: false,
      }),
    openColorMenu: (session) =>
      openMenuLater(() =>
        setMenu({
          anchor,
          items: colorMenuItems(session, themeName(), (color) => runtime.setSessionColor(session.id, color)),
          label: t('terminal.menu.sessionColor'),
        }),
      ),
    togglePinned: (session) => runtime.togglePinned(session.id),
    move: (session, delta) => runtime.moveSessionBy(session.id, delta),
    copyPath: (session) =>
      void copyText(session.cwd).then((copied) =>
        copied ? toast(t('terminal.common.pathCopied'), 'success') : toast(t('terminal.common.copyFailed'), 'warning'),
      ),
    revealFolder: (session) => callWorkspace('fs_reveal', { path: session.cwd }).catch(warn),
    openSessionHere: (session) => openSessionAt(session.cwd),
    openProfileMenu: (session) => openMenuLater(() => void openProfileMenu({ session, anchor })),
    changeFolder,
    restart: (session) => runtime.restart(session.id).catch(warn),
    close: closeSession,
  });

  const openSessionMenu = (session: TerminalSession, at: CardMenuAnchor) => {
    if ('touch' in at) return;
    const anchor: MenuAnchor = { x: at.x, y: at.y, align: at.align, flipOffset: at.flipOffset ?? 0 };
    const state = {
      canMoveUp: runtime.canMoveSession(session.id, -1),
      canMoveDown: runtime.canMoveSession(session.id, 1),
      platform: keyPlatform(),
    };
    setMenu({ anchor, items: sessionMenuItems(session, state, menuActions(anchor)), label: t('terminal.session.actionsFor', { name: session.name }) });
  };

  const runViewAction = (action: ViewAction, inTerminal: boolean): boolean => {
    switch (action) {
      case 'toggle-explorer':
        toggleColumn('explorer');
        return true;
      case 'toggle-sessions':
        toggleColumn('sessions');
        return true;
      case 'next-session':
      case 'previous-session':
        runtime.selectNext(action === 'next-session' ? 1 : -1);
        return true;
      case 'find':
        if (!inTerminal) return false;
        setFindOpen(true);
        return true;
      case 'font-increase':
      case 'font-decrease':
      case 'font-reset':
        if (!inTerminal) return false;
        runtime.updateLayout({ fontSize: action === 'font-reset' ? LAYOUT_BOUNDS.fontSize.fallback : runtime.getLayout().fontSize + (FONT_STEP[action] ?? 0) });
        return true;
      default:
        return false;
    }
  };

  const runTerminalKey = (session: TerminalSession, key: Exclude<TerminalKey, 'pass' | 'withhold'>) => {
    switch (key) {
      case 'newline':
        void runtime.insertText(session.id, '\n');
        return;
      case 'delete-line':
        void runtime.insertText(session.id, DELETE_LINE);
        return;
      case 'copy': {
        const selection = xtermOf(session)?.getSelection() ?? '';
        if (selection === '') {
          toast(t('terminal.common.nothingSelected'), 'info');
          return;
        }
        void copyText(selection).then((copied) =>
          copied ? toast(t('terminal.common.selectionCopied'), 'success') : toast(t('terminal.common.copyFailed'), 'warning'),
        );
        return;
      }
      case 'paste':
        void readClipboardText().then((text) => {
          if (text === null) toast(t('terminal.common.pasteFailed'), 'warning');
          else if (text !== '') runtime.pasteText(session.id, text);
        });
    }
  };

  // Listeners installed once reach the latest render's operations through this.
  const latest = useRef({ runViewAction, runTerminalKey, openNewSession, closeSession, toast });
  useLayoutEffect(() => {
    latest.current = { runViewAction, runTerminalKey, openNewSession, closeSession, toast };
  });

  // Mounting, in order: the store, the mounted flag, the store's notices, its request hooks, and
  // the window focus that gives the keyboard back to the terminal.
  useEffect(() => {
    runtime.hydrate().catch((error: unknown) => console.error('[terminais]', error));
    runtime.setViewMounted(true);
    const unsubscribe = runtime.subscribe((event) => {
      if (event.type === 'error') latest.current.toast(event.message, 'warning');
      else if (event.type === 'notify') latest.current.toast(event.message, 'info');
    });
    const stopNewTerminal = runtime.onNewTerminalRequest(() => latest.current.openNewSession());
    const stopClose = runtime.onCloseRequest(() => {
      const session = runtime.getSession(runtime.selectedId);
      if (!session) return false;
      latest.current.closeSession(session);
      return true;
    });
    const windowFocused = () => {
      if (document.activeElement === document.body) runtime.focusTerminal();
    };
    window.addEventListener('focus', windowFocused);
    return () => {
      window.removeEventListener('focus', windowFocused);
      stopClose();
      stopNewTerminal();
      unsubscribe();
      focusMode.leave();
      runtime.setViewMounted(false);
    };
  }, [runtime, focusMode]);

  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      const inTerminal = focusInTerminal();
      const action = viewActionOf(event, OFFERED_ACTIONS, keyPlatform(), inTerminal);
      if (action && latest.current.runViewAction(action, inTerminal)) event.preventDefault();
    };
    window.addEventListener('keydown', keydown);
    return () => window.removeEventListener('keydown', keydown);
  }, []);

  const selectedId = selected?.id ?? null;
  useSelectedTerminalKeys(runtime, selectedId, (session, key) => latest.current.runTerminalKey(session, key));

  const findFor = useRef(selectedId);
  useEffect(() => {
    if (findFor.current === selectedId) return;
    findFor.current = selectedId;
    setFindOpen(false);
  });

  // Drawing.

  const sessionsCollapsed = isCollapsed('sessions', layout, auto);
  const explorerCollapsed = isCollapsed('explorer', layout, auto);
  const widths = { [WIDTH_PROPERTY.sessions]: `${layout.sessionsWidth}px`, [WIDTH_PROPERTY.explorer]: `${layout.explorerWidth}px` } as CSSProperties;

  const toolbarPortal =
    slot &&
    createPortal(
      <button
        ref={toolbarButton}
        type="button"
        className="mac-tool terminais-toolbar__new"
        aria-label={t('terminal.session.new')}
        title={t('terminal.session.openFolderShortcut', { shortcut: shortcut(NEW_SESSION_SHORTCUT) })}
        disabled={!available}
        onClick={openNewSession}
      >
        <AddOutlined fontSize="inherit" />
      </button>,
      slot,
    );

  const overlays = (
    <>
      {picker && (
        <FolderPicker
          anchor={picker.anchor}
          onClose={() => setPicker(null)}
          onPick={(path, name) => {
            setPicker(null);
            openSessionAt(path, name);
          }}
          onBrowse={(name) => {
            setPicker(null);
            runtime.pickAndOpen(undefined, { name }).catch(warn);
          }}
        />
      )}
      {menu && <ContextMenu anchor={menu.anchor} items={menu.items} label={menu.label} onClose={() => setMenu(null)} />}
      <CloseSessionDialog
        request={closeRequest}
        onCancel={() => setCloseRequest(null)}
        onConfirm={(request) => {
          setCloseRequest(null);
          void runtime.closeSession(request.id);
        }}
      />
      <TextPrompt
        request={prompt}
        onCancel={() => setPrompt(null)}
        onConfirm={(text, request) => {
          setPrompt(null);
          runtime.setSessionSubtitle(request.sessionId, text);
        }}
      />
    </>
  );

  if (!hydrated) {
    return (
      <div id="view-terminais" ref={root} className="view active terminais-page">
        {toolbarPortal}
      </div>
    );
  }

  if (all.length === 0) {
    return (
      <div id="view-terminais" ref={root} className="view active terminais-page page terminais-page--empty">
        {toolbarPortal}
        <EmptyPage available={available} onNew={openNewSession} onOpenAt={(folder) => openSessionAt(folder)} recent={runtime.getRecent()} />
        {overlays}
      </div>
    );
  }

  const classes = [
    'view active terminais-page',
    sessionsCollapsed && 'is-sessions-collapsed',
    explorerCollapsed && 'is-explorer-collapsed',
    layout.focus && 'is-focus',
  ].filter(Boolean);
  const attention = runtime.sessionsNeedingAttention().length;

  return (
    <div id="view-terminais" ref={root} className={classes.join(' ')} style={widths}>
      {toolbarPortal}
      {sessionsCollapsed ? (
        <EdgeRail
          side="left"
          label={t('terminal.work.showSessions')}
          title={t('terminal.work.showSessionsShortcut', { shortcut: shortcut(SHORTCUT_OF['toggle-sessions']) })}
          count={all.length}
          badge={attention}
          controls="terminais-sessions"
          onShow={showSessionsLeavingFocus}
        />
      ) : (
        <>
          <SessionsPane
            sessions={sessions}
            selectedId={selectedId}
            renamingId={renamingId}
            attentionCount={attention}
            disconnectedCount={all.filter((session) => session.status === 'disconnected').length}
            onSelect={selectSession}
            onNew={openNewSession}
            onMenu={openSessionMenu}
            onRename={(session) => setRenamingId(session.id)}
            onRenameDone={(text) => {
              if (renamingId && text !== null) runtime.renameSession(renamingId, text);
              setRenamingId(null);
              focusSelectedSoon(FOCUS_AFTER_SELECT_MS);
            }}
            onJumpAttention={() => {
              if (runtime.selectNextAttention()) focusSelectedSoon(FOCUS_AFTER_SELECT_MS);
            }}
            onReopenAll={() => {
              for (const session of all) if (session.status === 'disconnected') runtime.reopen(session.id).catch(warn);
            }}
            onCollapse={() => setColumn('sessions', false)}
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
          onCloseSession={closeSession}
          onChangeFolder={changeFolder}
          onToggleFocus={toggleFocusMode}
          findOpen={findOpen}
          onCloseFind={() => {
            setFindOpen(false);
            runtime.focusTerminal();
          }}
          panels={{
            sessionsCollapsed,
            explorerCollapsed,
            toggleSessions: toggleSessionsFromHeader,
            toggleExplorer: () => toggleColumn('explorer'),
          }}
        />
      ) : (
        <div className="terminais-work" />
      )}
      {selected && !explorerCollapsed ? (
        <>
          <ColumnSplitter panel="explorer" runtime={runtime} root={root} label={t('terminal.work.explorerWidth')} />
          <ExplorerPlace session={selected} onCollapse={() => setColumn('explorer', false)} />
        </>
      ) : (
        <EdgeRail
          side="right"
          label={t('terminal.work.showFiles')}
          title={t('terminal.work.showFilesShortcut', { shortcut: shortcut(SHORTCUT_OF['toggle-explorer']) })}
          count={null}
          controls="terminais-explorer"
          onShow={showExplorerLeavingFocus}
        />
      )}
      {overlays}
    </div>
  );
}

// A column splitter: the drag changes only the live width on the view root; the store takes the
// final width once, on release.
function ColumnSplitter({ panel, runtime, root, label }: { panel: Panel; runtime: TerminalRuntime; root: RefObject<HTMLDivElement | null>; label: string }) {
  const start = useRef<number | null>(null);
  const onDrag = (offset: number | null) => {
    const element = root.current;
    if (offset === null) {
      const live = element ? parseWidth(element.style.getPropertyValue(WIDTH_PROPERTY[panel])) : null;
      start.current = null;
      runtime.updateLayout(widthChange(panel, live ?? widthOf(panel, runtime.getLayout())));
      return;
    }
    start.current ??= widthOf(panel, runtime.getLayout());
    element?.style.setProperty(WIDTH_PROPERTY[panel], `${draggedWidth(panel, start.current, offset)}px`);
  };
  return (
    <Splitter
      orientation="vertical"
      label={label}
      onDrag={onDrag}
      onStep={(delta) => runtime.updateLayout(steppedWidth(panel, runtime.getLayout(), delta))}
      onReset={() => runtime.updateLayout(defaultWidth(panel))}
    />
  );
}

// The files column's place; the explorer panel fills it.
function ExplorerPlace({ session, onCollapse }: { session: TerminalSession; onCollapse: () => void }) {
  const { t } = useLocaleState();
  return (
    <aside id="terminais-explorer" className="terminais-explorer" aria-label={t('terminal.explorer.filesOf', { name: session.name })}>
      <header className="terminais-explorer__head">
        <span className="terminais-explorer__title">{t('terminal.explorer.files')}</span>
        <button
          type="button"
          className="mac-tool terminais-explorer__collapse"
          aria-label={t('terminal.explorer.collapseFiles')}
          title={t('terminal.explorer.collapseFilesShortcut', { shortcut: shortcut(SHORTCUT_OF['toggle-explorer']) })}
          onClick={onCollapse}
        >
          <ViewSidebarOutlined fontSize="inherit" />
        </button>
      </header>
    </aside>
  );
}

interface EmptyPageProps {
  available: boolean;
  recent: readonly string[];
  onNew: () => void;
  onOpenAt: (folder: string) => void;
}

function EmptyPage({ available, recent, onNew, onOpenAt }: EmptyPageProps) {
  const { t } = useLocaleState();
  return (
    <section className="terminais-empty">
      <h2 className="terminais-empty__title page-empty__title">{t('terminal.session.noneOpen')}</h2>
      <p className="terminais-empty__text page-empty__text">{t(available ? 'terminal.session.emptyDescription' : 'terminal.common.desktopOnly')}</p>
      {available && (
        <div className="terminais-empty__actions">
          <button type="button" className="btn btn-primary" onClick={onNew}>
            {t('terminal.session.new')}
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => window.dispatchEvent(new Event('quenda:pair-device'))}>
            {t('terminal.session.pairPhone')}
          </button>
        </div>
      )}
      {available && recent.length > 0 && (
        <ul className="terminais-empty__recent">
          {recent.slice(0, RECENT_ON_EMPTY_PAGE).map((folder) => (
            <li key={folder}>
              <button type="button" className="terminais-empty__folder" title={homePath(folder)} onClick={() => onOpenAt(folder)}>
                {baseName(folder) || folder}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
