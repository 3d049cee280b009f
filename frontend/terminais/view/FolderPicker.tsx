// The floating panel a new session's folder is chosen in: recent and project folders filtered
// while typing, a typed path and the folders under the starting points that match the text, and a
// browser of the folder tree from the native side's starting points.

import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import ArrowUpwardOutlined from '@mui/icons-material/ArrowUpwardOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import { useLocaleState } from '../../shared/locale/react';
import { hasBridge, invoke, isNativeWindow, isPhoneFormFactor, platform } from '../../shared/native';
import { terminalRuntime } from '../runtime';
import { homePath } from '../workspace';
import { isDemoPage } from '../workspace/call';
import {
  buildFolderGroups,
  flatEntries,
  FolderBrowser,
  FolderScan,
  NO_REPOS,
  parentName,
  readRepoListing,
  typedFolderPath,
  typedFolders,
  type BrowseState,
  type DirEntry,
  type RepoListing,
} from './folders';

export interface PickerAnchor {
  top: number;
  right: number;
}

export interface FolderPickerProps {
  anchor?: PickerAnchor | null;
  onClose: () => void;
  onPick: (path: string, name: string) => void;
  onBrowse?: (name: string) => void;
  startPath?: string | null;
  title?: string | null;
  confirmLabel?: string | null;
  // The session store's recent folders, newest first; read from the page's runtime when absent.
  recent?: readonly string[];
}

const FOCUS_DELAY_MS = 20;

const listFolder = (path: string | null) => askFolders('list_dirs', { path });

// The folders the search text adds: those a typed path names, and those found under the starting
// points (scanned once, the first time a text is typed that is no path).
function useSearchedFolders(query: string) {
  // The folders of the typed path `for`, once the native side has answered for it.
  const [typed, setTyped] = useState<{ for: string; folders: DirEntry[] } | null>(null);
  const [found, setFound] = useState<readonly DirEntry[]>([]);
  const [scan] = useState(() => new FolderScan(listFolder, setFound));
  const reachable = isDemoPage() || hasBridge();
  const path = typedFolderPath(query, platform().home);

  useEffect(() => () => scan.stop(), [scan]);
  useEffect(() => {
    if (reachable && path === null && query.trim() !== '') scan.start();
  }, [reachable, path, query, scan]);
  useEffect(() => {
    if (!reachable || path === null) return;
    let current = true;
    void typedFolders(path, listFolder).then((folders) => {
      if (current) setTyped({ for: path, folders });
    });
    return () => {
      current = false;
    };
  }, [reachable, path]);
  // A path the answer has not come for yet lists nothing of its own.
  const shownTyped = path !== null && typed?.for === path ? typed.folders : [];
  // The typed path's first folder, waiting for its answer when it has not come yet.
  const firstTyped = async (): Promise<DirEntry | null> => {
    if (path === null || !reachable) return null;
    return (typed?.for === path ? typed.folders : await typedFolders(path, listFolder))[0] ?? null;
  };
  return { typed: shownTyped, found, path, firstTyped };
}

async function askFolders(command: string, args: Record<string, unknown>): Promise<unknown> {
  if (isDemoPage()) {
    const { demoAnswer } = await import('../workspace/demo');
    return demoAnswer(command, args);
  }
  return invoke(command, args);
}

async function loadRepos(): Promise<RepoListing> {
  if (!isDemoPage() && !hasBridge()) return NO_REPOS;
  try {
    return readRepoListing(await askFolders('list_repo_dirs', {}));
  } catch {
    // Without project roots the recent folders are still a useful list; nothing to tell the user.
    return NO_REPOS;
  }
}

function placement(anchor: PickerAnchor | null | undefined): CSSProperties {
  const top = anchor ? anchor.top + 6 : 58;
  const right = anchor ? Math.max(8, window.innerWidth - anchor.right) : 16;
  return { '--terminais-pop-top': `${top}px`, '--terminais-pop-right': `${right}px` } as CSSProperties;
}

const fieldProps = { spellCheck: false, autoCorrect: 'off', autoComplete: 'off' } as const;

export function FolderPicker({ anchor, onClose, onPick, onBrowse, startPath = null, title = null, confirmLabel = null, recent }: FolderPickerProps) {
  const { locale, t } = useLocaleState();
  const [query, setQuery] = useState('');
  const [name, setName] = useState('');
  const [repos, setRepos] = useState<RepoListing | null>(null);
  const [active, setActive] = useState(0);
  const [browse, setBrowse] = useState<BrowseState | null>(null);
  const [browser] = useState(() => new FolderBrowser(listFolder, setBrowse));
  const [recentFolders] = useState(() => recent ?? terminalRuntime().getRecent());
  const panel = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    let alive = true;
    void loadRepos().then((answer) => {
      if (alive) setRepos(answer);
    });
    return () => {
      alive = false;
      browser.stop();
    };
  }, [browser]);

  useEffect(() => {
    if (isPhoneFormFactor()) return;
    const timer = setTimeout(() => search.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    const pressed = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !panel.current?.contains(event.target)) closeRef.current();
    };
    document.addEventListener('pointerdown', pressed, true);
    return () => document.removeEventListener('pointerdown', pressed, true);
  }, []);

  const searched = useSearchedFolders(query);
  // The locale is a dependency because the groups carry translated labels.
  const groups = useMemo(
    () =>
      buildFolderGroups(recentFolders, repos, query, t('terminal.session.recent'), {
        home: platform().home,
        typed: { label: t('terminal.session.typedFolder'), folders: searched.typed },
        found: { label: t('terminal.session.foundFolders'), folders: searched.found },
      }),
    [recentFolders, repos, query, searched.typed, searched.found, locale, t],
  );
  const entries = useMemo(() => flatEntries(groups), [groups]);
  const canBrowseSystem = onBrowse !== undefined && isNativeWindow();

  useEffect(() => {
    list.current?.querySelector('.terminais-pop__option.is-active')?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  const changeQuery = (text: string) => {
    setQuery(text);
    setActive(0);
  };

  const keyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setActive((index) => Math.max(0, Math.min(entries.length - 1, index + 1)));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((index) => Math.max(0, index - 1));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const chosen = entries[active];
      const chosenName = name.trim();
      if (searched.path !== null && active === 0 && searched.typed.length === 0) {
        // A typed path is taken as soon as the native side has said it is a folder it allows.
        void searched.firstTyped().then((folder) => {
          if (folder) onPick(folder.path, chosenName);
          else if (chosen) onPick(chosen.path, chosenName);
          else if (canBrowseSystem) onBrowse(chosenName);
        });
      } else if (chosen) onPick(chosen.path, chosenName);
      else if (entries.length === 0 && canBrowseSystem) onBrowse(chosenName);
    }
  };

  const heading = title ?? t('terminal.session.new');
  const label = browse ? t('terminal.session.browseFolders') : heading;
  let index = 0;

  return createPortal(
    <div ref={panel} className="terminais-pop" role="dialog" aria-label={label} style={placement(anchor)}>
      {browse ? (
        <BrowsePane
          state={browse}
          onOpen={(path) => browser.open(path)}
          onBack={() => browser.stop()}
          onConfirm={(path) => onPick(path, name.trim())}
          confirmLabel={confirmLabel ?? t('terminal.session.useThisFolder')}
        />
      ) : (
        <>
          <div className="terminais-pop__head">
            <input
              ref={search}
              className="terminais-pop__field"
              type="text"
              value={query}
              placeholder={t('terminal.session.searchFolder')}
              aria-label={t('terminal.session.searchFolder')}
              autoCapitalize="off"
              {...fieldProps}
              onChange={(event) => changeQuery(event.target.value)}
              onKeyDown={keyDown}
            />
          </div>
          <div ref={list} className="terminais-pop__list" role="listbox" aria-label={heading}>
            {groups.length === 0 && (
              <div className="terminais-pop__empty">{t(repos ? 'terminal.session.noFolder' : 'terminal.session.loadingFolders')}</div>
            )}
            {groups.map((group) => (
              <div key={group.label} className="terminais-pop__group" role="group" aria-label={group.label}>
                <div className="terminais-pop__grouplabel">{group.label}</div>
                {group.items.map((entry) => {
                  const position = index++;
                  const selected = position === active;
                  return (
                    <button
                      key={`${entry.self ? 'root' : 'folder'}:${entry.path}`}
                      type="button"
                      role="option"
                      aria-selected={selected}
                      className={selected ? 'terminais-pop__option is-active' : 'terminais-pop__option'}
                      title={homePath(entry.path)}
                      onMouseMove={() => setActive(position)}
                      onClick={() => onPick(entry.path, name.trim())}
                    >
                      <FolderOutlined className="terminais-pop__glyph" fontSize="inherit" />
                      <span className="terminais-pop__name">{entry.name}</span>
                      {group.showParent && <span className="terminais-pop__parent">{parentName(entry.path)}</span>}
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
          <div className="terminais-pop__body">
            <input
              className="terminais-pop__field"
              type="text"
              value={name}
              placeholder={t('terminal.session.optionalName')}
              aria-label={t('terminal.session.name')}
              {...fieldProps}
              onChange={(event) => setName(event.target.value)}
              onKeyDown={keyDown}
            />
          </div>
          <div className="terminais-pop__foot">
            <button type="button" className="btn btn-quiet btn-sm" onClick={() => browser.open(startPath)}>
              {t('terminal.session.browseFolders')}
            </button>
            {canBrowseSystem && (
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => onBrowse(name.trim())}>
                {t('terminal.session.chooseFolder')}
              </button>
            )}
          </div>
        </>
      )}
    </div>,
    document.body,
  );
}

interface BrowsePaneProps {
  state: BrowseState;
  onOpen: (path: string | null) => void;
  onBack: () => void;
  onConfirm: (path: string) => void;
  confirmLabel: string;
}

function BrowsePane({ state, onOpen, onBack, onConfirm, confirmLabel }: BrowsePaneProps) {
  const { t } = useLocaleState();
  const { listing, loading, error } = state;
  const atStart = listing.path === '';
  let notice: string | null = null;
  if (loading) notice = t('terminal.session.loadingFolders');
  else if (error !== null) notice = error;
  else if (listing.entries.length === 0) notice = t('terminal.session.noSubfolder');
  return (
    <>
      <div className="terminais-pop__trail">
        <button
          type="button"
          className="mac-tool terminais-pop__up"
          title={t('terminal.session.folderUp')}
          aria-label={t('terminal.session.folderUp')}
          disabled={listing.parent === null && atStart}
          onClick={() => onOpen(listing.parent)}
        >
          <ArrowUpwardOutlined fontSize="inherit" />
        </button>
        <span className="terminais-pop__crumb" title={atStart ? undefined : listing.path}>
          {atStart ? t('terminal.session.startingPoints') : homePath(listing.path)}
        </span>
      </div>
      <div className="terminais-pop__list" role="listbox" aria-label={t('terminal.session.browseFolders')} aria-busy={loading}>
        {notice !== null && <div className={error !== null && !loading ? 'terminais-pop__empty is-error' : 'terminais-pop__empty'}>{notice}</div>}
        {listing.entries.map((entry) => (
          <button
            key={entry.path}
            type="button"
            role="option"
            aria-selected={false}
            className="terminais-pop__option"
            title={homePath(entry.path)}
            onClick={() => onOpen(entry.path)}
          >
            <FolderOutlined className="terminais-pop__glyph" fontSize="inherit" />
            <span className="terminais-pop__name">{entry.name}</span>
          </button>
        ))}
        {listing.truncated && <div className="terminais-pop__note">{t('terminal.session.tooManyFolders')}</div>}
      </div>
      <div className="terminais-pop__foot">
        <button type="button" className="btn btn-quiet btn-sm" onClick={onBack}>
          {t('terminal.session.backToList')}
        </button>
        <button type="button" className="btn btn-primary btn-sm" disabled={atStart} onClick={() => onConfirm(listing.path)}>
          {confirmLabel}
        </button>
      </div>
    </>
  );
}
