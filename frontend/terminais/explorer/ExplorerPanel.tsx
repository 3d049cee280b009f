// The files column of the Terminals view: a live tree of the session's explorer root with git
// marks, inline create and rename, a name search, the entry menu, keyboard navigation, and drags
// within the tree and from the operating system.

import CloseOutlined from '@mui/icons-material/CloseOutlined';
import CreateNewFolderOutlined from '@mui/icons-material/CreateNewFolderOutlined';
import NoteAddOutlined from '@mui/icons-material/NoteAddOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import SearchOutlined from '@mui/icons-material/SearchOutlined';
import UnfoldLessOutlined from '@mui/icons-material/UnfoldLessOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import { memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { getLocale, t } from '../../shared/locale';
import { baseName, parentPath, platform } from '../../shared/native';
import { labelPlatform, shortcutLabel } from '../../shared/ui/shortcut';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { FilesApi, GitApi, messageOf, relativeInside, shortPath } from '../workspace';
import type { FindItem } from '../workspace/answers';
import { copyText } from '../view/clipboard';
import { ContextMenu, anchorFromPointer, type MenuAnchor, type MenuItem } from '../view/ContextMenu';
import { draggedOutPath, justDragged, onPointerDrag, pointInside, startPointerDrag } from '../view/drag';
import { dropPathsOf, useFileDrops } from '../view/useFileDrops';
import { ExplorerActions, type Notice } from './actions';
import { buildRows, foldersDownTo, gitMarks, groupRows, newRowPaths, renameSelection, runsOf, statusLetter, type EditState, type Row, type RowGroup } from './model';
import { drawRun, rowLook, sameRun, type DrawnRun, type EntryRowModel, type RowDecor, type RowLook } from './rows';
import { browserTimers, ExplorerTree } from './tree';
import { useSequencedFind } from './useSequencedFind';

export const HOVER_EXPAND_MS = 700;
export const NAME_SEARCH_MS = 140;
export const NAME_SEARCH_LIMIT = 80;
const REVEAL_SCROLL_MS = 200;
const NONE_NEW: ReadonlyMap<string, number> = new Map();
const EDIT_SELECT_MS = 10;

export interface RevealRequest {
  sessionId: string;
  path: string;
  at: number;
}

export interface TrashRequestFields {
  path: string;
  name: string;
  kind: 'dir' | 'file';
  parent: string | null;
}

export interface ExplorerCallbacks {
  openFile(path: string): void;
  openDiff(root: string, path: string): void;
  newSessionAt(folder: string): void;
  insertPath(path: string): void;
  requestTrash(request: TrashRequestFields): void;
  retargetTabs(from: string, to: string): void;
  // Opens the session's document graph on the path.
  showInGraph(path: string): void;
  notify: Notice;
}

export interface ExplorerPanelProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  callbacks: ExplorerCallbacks;
  reveal: RevealRequest | null;
  onCollapse(): void;
}

const shortcut = (text: string) => shortcutLabel(text, labelPlatform(platform().os));
export const folderPart = (relative: string): string => (relative.includes('/') ? relative.slice(0, relative.lastIndexOf('/')) : '');
const isMac = () => platform().os === 'macos';
const isDeleteKey = (event: KeyboardEvent) =>
  isMac() ? event.metaKey && event.key === 'Backspace' : event.key === 'Delete' || (event.ctrlKey && event.shiftKey && event.key === 'Backspace');

function useExplorerRedraw(runtime: TerminalRuntime, id: string): void {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  useEffect(() => runtime.subscribe((event) => event.type === 'explorer' && event.id === id && redraw()), [runtime, id]);
}

function Tool({ label, title = label, pressed, disabled, onClick, children }: { label: string; title?: string; pressed?: boolean; disabled?: boolean; onClick(): void; children: ReactNode }) {
  return (
    <button type="button" className={`mac-tool terminais-explorer__tool${pressed ? ' is-on' : ''}`} aria-label={label} title={title} aria-pressed={pressed} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

interface SearchState {
  open: boolean;
  query: string;
}

export function ExplorerPanel({ runtime, session, callbacks, reveal, onCollapse }: ExplorerPanelProps) {
  useExplorerRedraw(runtime, session.id);
  const explorer = session.explorer;
  const treeElement = useRef<HTMLDivElement>(null);
  const latest = useRef(callbacks);
  latest.current = callbacks;
  const [focused, setFocused] = useState<string | null>(null);
  const [edit, setEdit] = useState<EditState | null>(null);
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; items: MenuItem[] } | null>(null);
  const [drop, setDropState] = useState<{ dir: string; copy: boolean } | null>(null);
  // A drag reports every move of the pointer; the tree is drawn again only when the mark moves.
  const setDrop = (next: { dir: string; copy: boolean } | null) =>
    setDropState((now) => (now?.dir === next?.dir && now?.copy === next?.copy ? now : next));
  const [search, setSearch] = useState<SearchState>({ open: false, query: '' });
  const previousPaths = useRef<Set<string>>(new Set());
  const hover = useRef<{ path: string; timer: number } | null>(null);

  const tree = useMemo(
    () =>
      new ExplorerTree(session, {
        listDir: (path) => FilesApi.listDir(path),
        gitStatus: (dir) => GitApi.status(dir),
        watch: (owner, path) => runtime.watchPathAs(owner, path),
        unwatch: (owner, path) => runtime.unwatchPathAs(owner, path),
        subscribeChanges: (listener) => runtime.subscribeChanges(listener),
        changed: () => runtime.markExplorerChanged(session.id),
        timers: browserTimers,
        attended: () => document.visibilityState !== 'hidden' && document.hasFocus(),
      }),
    // One tree per session and root: the composition rebuilds the panel when either changes.
    [runtime, session, explorer.root],
  );

  const actions = useMemo(
    () =>
      new ExplorerActions({
        session,
        tree,
        notify: (message, tone) => latest.current.notify(message, tone),
        focus: (path) => setFocused(path),
        openFile: (path) => latest.current.openFile(path),
        retargetTabs: (from, to) => latest.current.retargetTabs(from, to),
        explorerChanged: () => {
          runtime.markExplorerChanged(session.id);
          runtime.persist();
        },
      }),
    [runtime, session, tree],
  );

  useEffect(() => {
    tree.mount();
    const refresh = () => tree.refreshAll();
    const shown = () => document.visibilityState !== 'hidden' && tree.refreshAll();
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', shown);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', shown);
      tree.dispose();
    };
  }, [tree]);

  // Every paint may have shown or hidden folders.
  useEffect(() => tree.syncVisible());

  // A folder opened is listed at once, not after the paint that shows it loading.
  const setExpanded = (next: Set<string>) => {
    explorer.expanded = next;
    tree.syncVisible();
    runtime.markExplorerChanged(session.id);
    runtime.persist();
  };
  const toggle = (path: string, open = !explorer.expanded.has(path)) => {
    const next = new Set(explorer.expanded);
    if (open) next.add(path);
    else next.delete(path);
    setExpanded(next);
  };
  const expandTo = (path: string, inclusive: boolean) => setExpanded(new Set([...explorer.expanded, ...foldersDownTo(explorer.root, path), ...(inclusive ? [path] : [])]));

  // A reveal for this session opens the folders down to the path and brings its row to the middle.
  useEffect(() => {
    if (!reveal || reveal.sessionId !== session.id || relativeInside(explorer.root, reveal.path) === null) return;
    expandTo(reveal.path, false);
    setFocused(reveal.path);
    const timer = window.setTimeout(() => {
      treeElement.current?.querySelector<HTMLElement>(`[data-path="${CSS.escape(reveal.path)}"]`)?.scrollIntoView({ block: 'center' });
    }, REVEAL_SCROLL_MS);
    return () => window.clearTimeout(timer);
  }, [reveal]);

  const rows = buildRows(explorer, edit);
  const marks = useMemo(() => gitMarks(explorer.git), [explorer.git]);
  const fresh = newRowPaths(rows, previousPaths.current);
  const freshOrder = fresh.size === 0 ? NONE_NEW : new Map([...fresh].map((path, order) => [path, order]));
  useLayoutEffect(() => {
    previousPaths.current = new Set(rows.flatMap((row) => (row.type === 'entry' ? [row.path] : [])));
  });
  const entryRows = rows.filter((row): row is Extract<Row, { type: 'entry' }> => row.type === 'entry');

  // Drags inside the page: the folder under the pointer takes the drop.
  const dropFolderAt = (x: number, y: number): string | null => {
    if (!pointInside(treeElement.current, x, y)) return null;
    const row = document.elementFromPoint(x, y)?.closest<HTMLElement>('.terminais-row[data-path]');
    if (!row) return explorer.root;
    const path = row.dataset.path!;
    return row.dataset.kind === 'dir' ? path : (parentPath(path) ?? explorer.root);
  };
  const clearHover = () => {
    if (hover.current) window.clearTimeout(hover.current.timer);
    hover.current = null;
  };
  const hoverOver = (folder: string) => {
    if (hover.current?.path === folder) return;
    clearHover();
    if (folder === explorer.root || explorer.expanded.has(folder)) return;
    hover.current = { path: folder, timer: window.setTimeout(() => toggle(folder, true), HOVER_EXPAND_MS) };
  };

  const latestDrop = useRef({ dropFolderAt, hoverOver, clearHover, actions });
  latestDrop.current = { dropFolderAt, hoverOver, clearHover, actions };
  useEffect(
    () =>
      onPointerDrag((event) => {
        const here = latestDrop.current;
        if (event.kind !== 'path' || !event.path) return;
        if (event.type === 'end' || event.type === 'cancel') {
          here.clearHover();
          setDrop(null);
          return;
        }
        const folder = here.dropFolderAt(event.x, event.y);
        if (event.type === 'move') {
          setDrop(folder ? { dir: folder, copy: event.alt } : null);
          if (folder) here.hoverOver(folder);
          else here.clearHover();
        } else if (event.type === 'drop' && folder) {
          void here.actions.moveInto(event.path, folder, event.alt);
        }
      }),
    [],
  );
  useFileDrops((payload) => {
    const position = payload.position;
    const folder = position ? latestDrop.current.dropFolderAt(position.x, position.y) : null;
    const paths = dropPathsOf(payload);
    const own = draggedOutPath();
    if (payload.type === 'drop') {
      setDrop(null);
      if (folder && paths.length > 0) void latestDrop.current.actions.dropFromSystem(paths, folder, own);
    } else if (payload.type === 'leave' || !folder) {
      setDrop(null);
    } else {
      setDrop({ dir: folder, copy: !(paths.length === 1 && paths[0] === own) });
    }
  });

  const notify = callbacks.notify;
  const copy = (text: string) =>
    void copyText(text).then((done) => (done ? notify(t('terminal.common.pathCopied'), 'success') : notify(t('terminal.common.copyFailed'), 'warning')));
  const startEdit = (next: EditState) => {
    if (next.kind !== 'rename') toggle(next.parent, true);
    setEdit(next);
  };
  const openEntry = (path: string, dir: boolean) => (dir ? toggle(path) : callbacks.openFile(path));
  const trash = (path: string, dir: boolean) => callbacks.requestTrash({ path, name: baseName(path), kind: dir ? 'dir' : 'file', parent: parentPath(path) });

  const menuFor = (path: string, dir: boolean): MenuItem[] => {
    const status = marks.files.get(path);
    const items: (MenuItem | null)[] = [
      dir
        ? { id: 'toggle', label: t(explorer.expanded.has(path) ? 'terminal.explorer.collapse' : 'terminal.explorer.expand'), run: () => toggle(path) }
        : { id: 'open', label: t('terminal.explorer.openEditor'), run: () => callbacks.openFile(path) },
      { id: 'default', label: t('terminal.common.openDefault'), run: () => void FilesApi.openDefault(path).catch((error: unknown) => notify(messageOf(error), 'warning')) },
      { id: 'reveal', label: t('terminal.common.reveal'), run: () => void FilesApi.reveal(path).catch((error: unknown) => notify(messageOf(error), 'warning')) },
      !dir && status && explorer.git?.root ? { id: 'diff', label: t('terminal.explorer.compareChanges'), run: () => callbacks.openDiff(explorer.git!.root!, path) } : null,
      { separator: true },
      dir ? { id: 'session', label: t('terminal.explorer.newSessionHere'), run: () => callbacks.newSessionAt(path) } : null,
      dir || /\.md$/i.test(path) ? { id: 'docgraph', label: t('terminal.docgraph.showInGraph'), run: () => callbacks.showInGraph(path) } : null,
      { id: 'insert', label: t('terminal.explorer.insertPath'), run: () => callbacks.insertPath(path) },
      { id: 'copy', label: t('terminal.explorer.copyPath'), run: () => copy(path) },
      { id: 'copy-rel', label: t('terminal.explorer.copyRelativePath'), run: () => copy(relativeInside(explorer.root, path) ?? path) },
      { separator: true },
      { id: 'duplicate', label: t('terminal.explorer.duplicate'), run: () => void actions.duplicate(path) },
      dir ? { id: 'new-file', label: t('terminal.explorer.newFile'), run: () => startEdit({ kind: 'new-file', parent: path, value: '' }) } : null,
      dir ? { id: 'new-dir', label: t('terminal.explorer.newFolder'), run: () => startEdit({ kind: 'new-dir', parent: path, value: '' }) } : null,
      { id: 'rename', label: t('terminal.explorer.rename'), run: () => startEdit({ kind: 'rename', path, value: baseName(path) }) },
      { id: 'delete', label: t('terminal.explorer.moveTrash'), danger: true, run: () => trash(path, dir) },
    ];
    return items.filter((item): item is MenuItem => item !== null);
  };
  const openMenu = (event: MouseEvent, path: string, dir: boolean) => {
    event.preventDefault();
    setFocused(path);
    setMenu({ anchor: anchorFromPointer(event), items: menuFor(path, dir) });
  };

  const onTreeKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (edit || entryRows.length === 0 || (event.target as HTMLElement).closest('input')) return;
    const index = Math.max(0, entryRows.findIndex((row) => row.path === focused));
    const row = entryRows[index]!;
    const focusRow = (next: Row | undefined) => {
      if (next?.type !== 'entry') return;
      setFocused(next.path);
      treeElement.current?.querySelector<HTMLElement>(`[data-path="${CSS.escape(next.path)}"]`)?.scrollIntoView({ block: 'nearest' });
    };
    if (event.key === 'ArrowDown') focusRow(entryRows[Math.min(index + 1, entryRows.length - 1)]);
    else if (event.key === 'ArrowUp') focusRow(entryRows[Math.max(index - 1, 0)]);
    else if (event.key === 'ArrowRight') {
      if (row.dir && !row.expanded) toggle(row.path, true);
    } else if (event.key === 'ArrowLeft') {
      if (row.dir && row.expanded) toggle(row.path, false);
      else focusRow(entryRows.find((other) => other.path === parentPath(row.path)));
    } else if (event.key === 'Enter') openEntry(row.path, row.dir);
    else if (isDeleteKey(event)) trash(row.path, row.dir);
    else return;
    event.preventDefault();
  };

  // The tree takes the presses, clicks and menus of all its entry rows: the row under the pointer
  // gives its path and kind. The row being renamed is left to its field.
  const editingPath = edit?.kind === 'rename' ? edit.path : null;
  const entryAt = (target: EventTarget): { path: string; dir: boolean } | null => {
    const row = target instanceof Element ? target.closest<HTMLElement>('.terminais-row[data-path]') : null;
    if (!row || !treeElement.current?.contains(row)) return null;
    return { path: row.dataset.path!, dir: row.dataset.kind === 'dir' };
  };
  const pressTree = (event: MouseEvent) => {
    const hit = entryAt(event.target);
    if (!hit || hit.path === editingPath || event.button !== 0) return;
    setFocused(hit.path);
    startPointerDrag(event, { label: baseName(hit.path), kind: 'path', path: hit.path, dir: hit.dir });
  };
  const clickTree = (event: MouseEvent) => {
    const hit = entryAt(event.target);
    if (hit && hit.path !== editingPath && !justDragged()) openEntry(hit.path, hit.dir);
  };
  const menuOnTree = (event: MouseEvent) => {
    const hit = entryAt(event.target);
    if (hit) openMenu(event, hit.path, hit.dir);
  };
  const editDone = (value: string | null) => {
    const current = edit;
    setEdit(null);
    if (!current || value === null) return;
    if (current.kind === 'rename') void actions.rename(current.path, value);
    else void actions.create(current.kind, current.parent, value);
  };

  const locale = getLocale();
  const dropDir = drop && drop.dir !== explorer.root ? drop.dir : null;
  const decor = useMemo<RowDecor>(() => ({ focused, marks, dropDir, fresh: freshOrder }), [focused, marks, dropDir, freshOrder]);
  const renderItems = (items: (Row | RowGroup)[], groupKey: string): ReactNode[] =>
    runsOf(items, groupKey, editingPath).map((item) => {
      if (item.type === 'group') {
        return (
          <div key={item.key} className="terminais-tree__group" role="none" style={{ '--depth': String(item.depth) } as CSSProperties}>
            {renderItems(item.items, item.key)}
          </div>
        );
      }
      if (item.type === 'run') return <DrawnRows key={item.key} rows={item.rows} decor={decor} locale={locale} />;
      if (item.type === 'edit') return <EditRow key={item.key} edit={item.edit} onDone={editDone} />;
      if (item.type === 'entry') return <RenamedRow key={item.key} row={item} look={rowLook(item, decor)} edit={edit!} onDone={editDone} />;
      return <NoteRow key={item.key} row={item} />;
    });

  const git = explorer.git;
  const shell = session.activity?.shellCwd ?? null;
  const showShellBar = (shell !== null && shell !== explorer.root) || explorer.followCwd;
  const count = (value: number) => value.toLocaleString(getLocale());

  return (
    <aside id="terminais-explorer" className="terminais-explorer" aria-label={t('terminal.explorer.filesOf', { name: session.name })}>
      <header className="terminais-explorer__head">
        <div className="terminais-explorer__titles">
          <span className="terminais-explorer__title">{t('terminal.explorer.files')}</span>
          <span className="terminais-explorer__root" title={explorer.root}>
            {baseName(explorer.root) || explorer.root}
          </span>
        </div>
        <div className="terminais-explorer__tools">
          <Tool label={t('terminal.explorer.newFile')} onClick={() => startEdit({ kind: 'new-file', parent: explorer.root, value: '' })}>
            <NoteAddOutlined fontSize="inherit" />
          </Tool>
          <Tool label={t('terminal.explorer.newFolder')} onClick={() => startEdit({ kind: 'new-dir', parent: explorer.root, value: '' })}>
            <CreateNewFolderOutlined fontSize="inherit" />
          </Tool>
          <Tool label={t('terminal.explorer.refresh')} title={t('terminal.explorer.refreshTitle')} onClick={() => tree.refreshAll()}>
            <RefreshOutlined fontSize="inherit" />
          </Tool>
          <Tool
            label={t('terminal.explorer.collapseAll')}
            disabled={explorer.expanded.size <= 1}
            onClick={() => {
              setExpanded(new Set([explorer.root]));
              setFocused(null);
            }}
          >
            <UnfoldLessOutlined fontSize="inherit" />
          </Tool>
          <Tool label={t('terminal.explorer.searchByName')} pressed={search.open} onClick={() => setSearch({ open: !search.open, query: '' })}>
            <SearchOutlined fontSize="inherit" />
          </Tool>
          <Tool
            label={t('terminal.explorer.collapseFiles')}
            title={t('terminal.explorer.collapseFilesShortcut', { shortcut: shortcut('Mod+Shift+E') })}
            onClick={onCollapse}
          >
            <ViewSidebarOutlined fontSize="inherit" />
          </Tool>
        </div>
      </header>
      {git?.isRepo && (
        <div className="terminais-explorer__git" title={git.upstream ? t('terminal.explorer.tracks', { upstream: git.upstream }) : t('terminal.explorer.noRemote')}>
          <span className="terminais-explorer__branch">{git.detached ? t('terminal.explorer.detachedHead') : git.branch}</span>
          {git.ahead > 0 && <span className="terminais-explorer__ahead">↑{count(git.ahead)}</span>}
          {git.behind > 0 && <span className="terminais-explorer__behind">↓{count(git.behind)}</span>}
          <span className="terminais-explorer__changes">
            {git.changes.length === 0
              ? t('terminal.explorer.clean')
              : git.changes.length === 1
                ? t('terminal.explorer.oneChange')
                : t('terminal.explorer.manyChanges', { count: count(git.changes.length) })}
          </span>
        </div>
      )}
      {showShellBar && (
        <div className={`terminais-explorer__shell${explorer.followCwd ? ' is-following' : ''}`}>
          <span className="terminais-explorer__shell-text">
            {t('terminal.explorer.terminalAt')} <span title={shell ?? ''}>{shortPath(shell ?? explorer.root)}</span>
          </span>
          {shell !== null && shell !== explorer.root && (
            <button type="button" className="terminais-explorer__link" onClick={() => runtime.setExplorerRoot(session.id, shell)}>
              {t('terminal.explorer.goCurrentDirectory')}
            </button>
          )}
          <button
            type="button"
            className={`terminais-explorer__link${explorer.followCwd ? ' is-on' : ''}`}
            aria-pressed={explorer.followCwd}
            title={t(explorer.followCwd ? 'terminal.explorer.stopFollowing' : 'terminal.explorer.follow')}
            onClick={() => runtime.setFollowCwd(session.id, !explorer.followCwd)}
          >
            {t('terminal.explorer.followCurrent')}
          </button>
        </div>
      )}
      {search.open && (
        <NameSearch
          root={explorer.root}
          query={search.query}
          onQuery={(query) => setSearch({ open: true, query })}
          onClose={() => setSearch({ open: false, query: '' })}
          onChoose={(item) => {
            if (item.kind === 'dir') {
              expandTo(item.path, true);
              setSearch({ open: false, query: '' });
              setFocused(item.path);
            } else callbacks.openFile(item.path);
          }}
          onMenu={(event, item) => openMenu(event, item.path, item.kind === 'dir')}
        />
      )}
      <div
        ref={treeElement}
        role="tree"
        tabIndex={0}
        aria-label={t('terminal.explorer.projectFiles')}
        className={`terminais-tree${drop?.dir === explorer.root ? ' is-drop-root is-drop' : ''}`}
        onKeyDown={onTreeKey}
        onMouseDown={pressTree}
        onClick={clickTree}
        onContextMenu={menuOnTree}
      >
        {renderItems(groupRows(rows), 'root')}
      </div>
      {menu && <ContextMenu anchor={menu.anchor} items={menu.items} label={t('terminal.explorer.fileActions')} onClose={() => setMenu(null)} />}
    </aside>
  );
}

// A run of entry rows, drawn by hand into its holder: React keeps the holder, the rows are the
// run's own. A paint that changed neither the run's entries nor what the rows show passes it by.
const DrawnRows = memo(
  function DrawnRows({ rows, decor, locale }: { rows: EntryRowModel[]; decor: RowDecor; locale: string }) {
    const holder = useRef<HTMLDivElement>(null);
    const drawn = useRef<DrawnRun | null>(null);
    useLayoutEffect(() => {
      drawn.current = drawRun(holder.current!, rows, decor, locale, drawn.current);
    });
    return <div ref={holder} className="terminais-tree__run" role="none" />;
  },
  (before, after) => before.decor === after.decor && before.locale === after.locale && sameRun(before.rows, after.rows),
);

// The row being renamed: the drawn rows' look, with the name field in place of the name.
function RenamedRow({ row, look, edit, onDone }: { row: EntryRowModel; look: RowLook; edit: EditState; onDone(value: string | null): void }) {
  return (
    <div
      className={look.className}
      style={look.newIndex === undefined ? undefined : ({ '--i': String(look.newIndex) } as CSSProperties)}
      role="treeitem"
      aria-expanded={look.expanded}
      aria-selected={look.selected}
      data-path={row.path}
      data-kind={look.kind}
      title={look.title}
    >
      <NameField edit={edit} onDone={onDone} />
      {look.status && <span className={`terminais-row__git terminais-row__git--${look.status}`}>{statusLetter(look.status)}</span>}
      {!look.status && look.changedInside && <span className="terminais-row__dot" title={t('terminal.explorer.containsChanges')} />}
    </div>
  );
}

function EditRow({ edit, onDone }: { edit: EditState; onDone(value: string | null): void }) {
  return (
    <div className="terminais-row terminais-row--edit" role="none">
      <NameField edit={edit} onDone={onDone} />
    </div>
  );
}

function NoteRow({ row }: { row: Exclude<Row, { type: 'entry' | 'edit' }> }) {
  const text =
    row.type === 'more'
      ? t('terminal.explorer.showingEntries', { shown: row.shown.toLocaleString(getLocale()), total: row.total.toLocaleString(getLocale()) })
      : row.type === 'error'
        ? row.message
        : t(row.type === 'loading' ? 'terminal.explorer.loading' : 'terminal.explorer.emptyFolder');
  return (
    <div className={`terminais-row terminais-row--note terminais-row--${row.type}`} role="none">
      {text}
    </div>
  );
}

// The inline name field: Enter or leaving with a name commits, Escape or leaving blank cancels,
// once.
function NameField({ edit, onDone }: { edit: EditState; onDone(value: string | null): void }) {
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  useEffect(() => {
    const timer = window.setTimeout(() => {
      const input = field.current;
      if (!input) return;
      input.focus();
      const [from, to] = edit.kind === 'rename' ? renameSelection(edit.value) : [0, 0];
      input.setSelectionRange(from, to);
    }, EDIT_SELECT_MS);
    return () => window.clearTimeout(timer);
  }, [edit]);
  return (
    <input
      ref={field}
      className="terminais-row__field"
      defaultValue={edit.value}
      aria-label={t(edit.kind === 'new-dir' ? 'terminal.explorer.folderName' : 'terminal.explorer.fileName')}
      spellCheck={false}
      onMouseDown={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === 'Enter') finish(event.currentTarget.value.trim() === '' ? null : event.currentTarget.value);
        else if (event.key === 'Escape') finish(null);
      }}
      onBlur={(event) => finish(event.currentTarget.value.trim() === '' ? null : event.currentTarget.value)}
    />
  );
}

interface NameSearchProps {
  root: string;
  query: string;
  onQuery(query: string): void;
  onClose(): void;
  onChoose(item: FindItem): void;
  onMenu(event: MouseEvent, item: FindItem): void;
}

function NameSearch({ root, query, onQuery, onClose, onChoose, onMenu }: NameSearchProps) {
  const result = useSequencedFind(root, query, NAME_SEARCH_MS, NAME_SEARCH_LIMIT);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const items = result.items;
  return (
    <div className="terminais-explorer__search">
      <div className="terminais-explorer__search-bar">
        <input
          ref={field}
          className="terminais-explorer__search-field"
          value={query}
          placeholder={t('terminal.explorer.searchName')}
          aria-label={t('terminal.explorer.searchName')}
          spellCheck={false}
          onChange={(event) => onQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              onClose();
            } else if (event.key === 'Enter' && items[0]) {
              event.preventDefault();
              onChoose(items[0]);
            }
          }}
        />
        <button type="button" className="mac-tool terminais-explorer__tool" aria-label={t('terminal.explorer.closeSearch')} onClick={onClose}>
          <CloseOutlined fontSize="inherit" />
        </button>
      </div>
      {result.error ? (
        <p className="terminais-explorer__note">{result.error}</p>
      ) : items.length === 0 ? (
        <p className="terminais-explorer__note">{t(query.trim() ? 'terminal.explorer.nothingFound' : 'terminal.explorer.typeToSearch')}</p>
      ) : (
        <ul className="terminais-explorer__results">
          {items.map((item) => (
            <li
              key={item.path}
              className="terminais-explorer__result"
              data-path={item.path}
              onMouseDown={(event) => event.button === 0 && startPointerDrag(event, { label: baseName(item.path), kind: 'path', path: item.path, dir: item.kind === 'dir' })}
              onClick={() => !justDragged() && onChoose(item)}
              onContextMenu={(event) => {
                event.preventDefault();
                onMenu(event, item);
              }}
            >
              <span className="terminais-explorer__result-name">{baseName(item.relative) || item.relative}</span>
              <span className="terminais-explorer__result-folder">{folderPart(item.relative)}</span>
            </li>
          ))}
        </ul>
      )}
      {result.truncated && <p className="terminais-explorer__note">{t('terminal.explorer.largeProject')}</p>}
    </div>
  );
}

