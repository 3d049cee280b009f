// The middle column of the Terminals view for the selected session: a header saying what the
// session is, with its tool buttons, over a body that stacks the editor over the terminal. The
// composition builds one per selected session and builds a new one when the selection changes.

import CenterFocusStrongOutlined from '@mui/icons-material/CenterFocusStrongOutlined';
import CloseFullscreenOutlined from '@mui/icons-material/CloseFullscreenOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import OpenInFullOutlined from '@mui/icons-material/OpenInFullOutlined';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import TextDecreaseOutlined from '@mui/icons-material/TextDecreaseOutlined';
import TextIncreaseOutlined from '@mui/icons-material/TextIncreaseOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import PreviewOutlined from '@mui/icons-material/PreviewOutlined';
import { useEffect, useReducer, useRef, useState, type CSSProperties, type PointerEvent, type ReactNode, type RefObject } from 'react';
import { getLocale, t } from '../../shared/locale';
import { platform } from '../../shared/native';
import { labelPlatform, shortcutLabel } from '../../shared/ui';
import type { TerminalLayout, TerminalRuntime, TerminalSession } from '../runtime';
import type { EditorTab } from '../runtime/session';
import { EditorPanel, type EditorActions } from '../editor/EditorPanel';
import { hasPreviewMode } from '../editor/kinds';
import { isFileTab } from '../editor/tab';
import { FilesApi } from '../workspace';
import { readStat } from '../workspace/answers';
import { onPointerDrag, pointInside } from './drag';
import { dropPathsOf, useFileDrops } from './useFileDrops';
import { Splitter } from './Splitter';
import { TerminalArea } from './TerminalArea';
import { BrowserTool } from './browserEntries';
import { DocGraphTool } from './docgraphEntries';
import { runningLabel } from './running';
import { bodyParts, ratioAt, ratioInUse, RESET_RATIO, shownPath, steppedRatio } from './work-rules';

// The columns beside the work pane, as the composition decides them.
export interface PanelRecord {
  sessionsCollapsed: boolean;
  explorerCollapsed: boolean;
  toggleSessions: () => void;
  toggleExplorer: () => void;
}

export interface WorkPaneProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  layout: TerminalLayout;
  tabs: readonly EditorTab[];
  editorActions: EditorActions;
  focusKey: number;
  onOpenFile: (path: string) => void;
  onCloseSession: (session: TerminalSession) => void;
  onChangeFolder: (session: TerminalSession) => void;
  onToggleFocus: () => void;
  findOpen: boolean;
  onCloseFind: () => void;
  panels?: PanelRecord;
}

const shortcut = (text: string) => shortcutLabel(text, labelPlatform(platform().os));

// Redraws for the runtime's changes to this one session; the composition redraws for the rest. Of
// the explorer the pane shows only the git status and the root (an HTML preview's folder), so the
// tree's own changes (a folder listed, a row focused) leave it alone.
function useSessionChanges(runtime: TerminalRuntime, session: TerminalSession): void {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const drawn = useRef({ git: session.explorer.git, root: session.explorer.root });
  drawn.current = { git: session.explorer.git, root: session.explorer.root };
  const id = session.id;
  useEffect(
    () =>
      runtime.subscribe((event) => {
        if (event.type === 'explorer') {
          const explorer = runtime.getSession(id)?.explorer;
          if (event.id === id && (explorer?.git !== drawn.current.git || explorer?.root !== drawn.current.root)) redraw();
        } else if (event.type === 'sessions' || event.type === 'theme' || ('id' in event && event.id === id)) redraw();
      }),
    [runtime, id],
  );
}

interface ToolProps {
  label: string;
  title?: string;
  pressed?: boolean;
  className?: string;
  controls?: string;
  onClick: () => void;
  children: ReactNode;
}

function Tool({ label, title = label, pressed, className = '', controls, onClick, children }: ToolProps) {
  return (
    <button
      type="button"
      className={`mac-tool terminais-work__tool ${className}${pressed ? ' is-on' : ''}`}
      aria-label={label}
      aria-pressed={pressed}
      aria-controls={controls}
      title={title}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

// Files dragged from the explorer or dropped from the operating system onto the editor open in
// tabs; folders and what cannot be read are left alone.
function useEditorDrops(body: RefObject<HTMLDivElement | null>, shown: boolean, open: (path: string) => void): boolean {
  const [dropping, setDropping] = useState(false);
  const latest = useRef({ shown, open });
  latest.current = { shown, open };
  const editorAt = (x: number, y: number) => latest.current.shown && pointInside(body.current?.querySelector('.terminais-editor'), x, y);
  useEffect(
    () =>
      onPointerDrag((event) => {
        if (event.kind !== 'path' || !event.path) return;
        const over = !event.dir && editorAt(event.x, event.y);
        if (event.type === 'move') setDropping(over);
        else if (event.type === 'drop' && over) latest.current.open(event.path);
        if (event.type === 'end' || event.type === 'cancel' || event.type === 'drop') setDropping(false);
      }),
    [],
  );
  useFileDrops((payload) => {
    if (payload.type !== 'drop' || !payload.position || !editorAt(payload.position.x, payload.position.y)) return;
    void (async () => {
      for (const path of dropPathsOf(payload)) {
        const stat = readStat(await FilesApi.stat(path).catch(() => null));
        if (stat.exists && stat.kind !== 'dir') latest.current.open(path);
      }
    })();
  });
  return dropping;
}

export function WorkPane({
  runtime,
  session,
  layout,
  tabs,
  editorActions,
  focusKey,
  onOpenFile,
  onCloseSession,
  onChangeFolder,
  onToggleFocus,
  findOpen,
  onCloseFind,
  panels,
}: WorkPaneProps) {
  useSessionChanges(runtime, session);
  const body = useRef<HTMLDivElement>(null);
  const dropping = useEditorDrops(body, bodyParts(session).editor, onOpenFile);
  const parts = bodyParts(session);
  const ratio = ratioInUse(session, layout.editorRatio);
  const status = runtime.describe(session);
  const running = runningLabel(runtime, session);
  const accent = runtime.sessionAccent(session);
  const maximized = session.editor.maximized;
  const git = session.explorer.git;
  const changes = git?.changes.length ?? 0;
  const activeTab = tabs.find((tab) => tab.id === session.editor.activeId);
  const previewTab = activeTab && isFileTab(activeTab) && hasPreviewMode(activeTab.kind) && activeTab.view ? activeTab : null;

  const rootStyle = (accent ? { '--terminais-accent-light': accent.light, '--terminais-accent-dark': accent.dark } : {}) as CSSProperties;
  const bodyStyle = { '--terminais-ratio': String(ratio) } as CSSProperties;

  // The drag moves only the custom property and the in-memory ratio; the store hears once, at the end.
  const dragEditor = (offset: number | null, event: PointerEvent<HTMLDivElement>) => {
    const element = body.current;
    if (offset === null) {
      const final = session.editor.ratio ?? layout.editorRatio;
      runtime.setEditorRatio(session.id, final);
      runtime.updateLayout({ editorRatio: final });
      return;
    }
    if (!element) return;
    const box = element.getBoundingClientRect();
    const next = ratioAt(event.clientY, box.top, box.height);
    session.editor.ratio = next;
    element.style.setProperty('--terminais-ratio', String(next));
  };

  // The layout keeps the size within its bounds.
  const setFont = (step: number) => runtime.updateLayout({ fontSize: layout.fontSize + step });
  const sessionsShown = panels ? !panels.sessionsCollapsed : false;
  const explorerShown = panels ? !panels.explorerCollapsed : false;

  return (
    <section className="terminais-work" aria-label={t('terminal.work.sessionLabel')} style={rootStyle}>
      <header className="terminais-work__header">
        {panels && (
          <Tool
            className="terminais-work__sessions-toggle"
            label={t(sessionsShown ? 'terminal.session.collapse' : 'terminal.work.showSessions')}
            title={t(sessionsShown ? 'terminal.session.collapseShortcut' : 'terminal.work.showSessionsShortcut', { shortcut: shortcut('Mod+Shift+J') })}
            pressed={sessionsShown}
            controls="terminais-sessions"
            onClick={panels.toggleSessions}
          >
            <ViewSidebarOutlined fontSize="inherit" />
          </Tool>
        )}
        <span
          className={`dot terminais-work__dot terminais-work__dot--${status.tone}${status.animated ? ' is-working' : ''}`}
          title={status.label}
          aria-hidden="true"
        />
        <div className="terminais-work__titles">
          <span className="terminais-work__name">{session.name}</span>
          {session.subtitle && <span className="terminais-work__subtitle">{session.subtitle}</span>}
          <span className="terminais-work__path" title={session.cwd}>
            {shownPath(session)}
          </span>
        </div>
        {git?.isRepo && (
          <span
            className="terminais-work__git"
            title={changes === 0 ? t('terminal.work.noChanges') : changes === 1 ? t('terminal.work.changedFile') : t('terminal.work.changedFiles', { count: changes.toLocaleString(getLocale()) })}
          >
            {git.detached ? t('terminal.work.detachedHead') : git.branch}
            {changes > 0 && <span className="terminais-work__git-count">{changes.toLocaleString(getLocale())}</span>}
          </span>
        )}
        {running?.text && <span className={`terminais-work__running${running.agent ? ' is-agent' : ''}`}>{running.text}</span>}
        <div className="terminais-work__tools">
          <BrowserTool session={session} />
          <DocGraphTool runtime={runtime} session={session} />
          {previewTab && (
            <Tool
              className="terminais-work__preview"
              label={t('terminal.editor.preview')}
              title={t(
                previewTab.mode === 'preview'
                  ? 'terminal.editor.backToCode'
                  : previewTab.kind === 'html'
                    ? 'terminal.editor.previewHtml'
                    : previewTab.kind === 'csv'
                      ? 'terminal.editor.previewTable'
                      : 'terminal.editor.previewMarkdown',
              )}
              pressed={previewTab.mode === 'preview'}
              onClick={() => editorActions.setMode(previewTab, previewTab.mode === 'preview' ? 'edit' : 'preview')}
            >
              <PreviewOutlined fontSize="inherit" />
            </Tool>
          )}
          {tabs.length > 0 && (
            <>
              <Tool
                label={t(maximized === 'editor' ? 'terminal.editor.backToSplit' : 'terminal.editor.maximize')}
                pressed={maximized === 'editor'}
                onClick={() => runtime.setMaximized(session.id, 'editor')}
              >
                {maximized === 'editor' ? <CloseFullscreenOutlined fontSize="inherit" /> : <OpenInFullOutlined fontSize="inherit" />}
              </Tool>
              <Tool
                label={t(maximized === 'terminal' ? 'terminal.editor.backToSplit' : 'terminal.work.maximizeTerminal')}
                pressed={maximized === 'terminal'}
                onClick={() => runtime.setMaximized(session.id, 'terminal')}
              >
                <TerminalOutlined fontSize="inherit" />
              </Tool>
            </>
          )}
          <Tool
            className="terminais-work__font-down"
            label={t('terminal.work.decreaseFont')}
            title={t('terminal.work.decreaseFontShortcut', { shortcut: shortcut('Mod+Minus') })}
            onClick={() => setFont(-1)}
          >
            <TextDecreaseOutlined fontSize="inherit" />
          </Tool>
          <span className="terminais-work__font-size" aria-live="polite">
            {layout.fontSize.toLocaleString(getLocale())}
          </span>
          <Tool
            className="terminais-work__font-up"
            label={t('terminal.work.increaseFont')}
            title={t('terminal.work.increaseFontShortcut', { shortcut: shortcut('Mod+Equal') })}
            onClick={() => setFont(1)}
          >
            <TextIncreaseOutlined fontSize="inherit" />
          </Tool>
          <Tool
            className="terminais-work__focus"
            label={t('terminal.work.focusMode')}
            title={t(layout.focus ? 'terminal.work.exitFocus' : 'terminal.work.focusMode')}
            pressed={layout.focus}
            onClick={onToggleFocus}
          >
            <CenterFocusStrongOutlined fontSize="inherit" />
          </Tool>
          {panels && (
            <Tool
              className="terminais-work__files-toggle"
              label={t(explorerShown ? 'terminal.explorer.collapseFiles' : 'terminal.work.showFiles')}
              title={t(explorerShown ? 'terminal.explorer.collapseFilesShortcut' : 'terminal.work.showFilesShortcut', { shortcut: shortcut('Mod+Shift+E') })}
              pressed={explorerShown}
              onClick={panels.toggleExplorer}
            >
              <FolderOutlined fontSize="inherit" />
            </Tool>
          )}
        </div>
      </header>
      <div ref={body} className={parts.className} style={bodyStyle}>
        {parts.editor && <EditorPanel session={session} actions={editorActions} focusKey={focusKey} dropping={dropping} />}
        {parts.editor && parts.terminal && (
          <Splitter
            orientation="horizontal"
            label={t('terminal.editor.height')}
            onDrag={dragEditor}
            onStep={(delta) => runtime.setEditorRatio(session.id, steppedRatio(ratio, delta))}
            onReset={() => runtime.setEditorRatio(session.id, RESET_RATIO)}
          />
        )}
        {parts.terminal && (
          <TerminalArea
            runtime={runtime}
            session={session}
            findOpen={findOpen}
            onCloseFind={onCloseFind}
            onCloseSession={() => onCloseSession(session)}
            onChangeFolder={() => onChangeFolder(session)}
          />
        )}
      </div>
    </section>
  );
}
