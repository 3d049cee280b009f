// A read-only look at a session's folder from the phone: the tree, opened one folder at a time,
// and a plain-text preview of one file. The desktop decides what a phone may see; the pane shows
// its listings and refusals as they come, and drops answers that come after the user moved on.

import { useEffect, useRef, useState } from 'react';
import ChevronRightOutlined from '@mui/icons-material/ChevronRightOutlined';
import DescriptionOutlined from '@mui/icons-material/DescriptionOutlined';
import FolderOpenOutlined from '@mui/icons-material/FolderOpenOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import VisibilityOutlined from '@mui/icons-material/VisibilityOutlined';
import { useLocaleState } from '../../shared/locale/react';
import { baseName, invoke } from '../../shared/native';
import { isRecord } from '../../shared/values';
import { messageOf } from '../workspace';

export interface PhoneFileEntry {
  name: string;
  path: string;
  kind: 'dir' | 'file';
  size: number;
}

export interface PhoneListing {
  path: string;
  entries: PhoneFileEntry[];
  truncated: boolean;
}

type Branch = { loading: true } | { value: PhoneListing } | { error: string };
type Preview = { path: string; content: string; size: number } | { path: string; error: string };

const MAX_DEPTH = 6;
const INDENT_BASE_PX = 6;
const INDENT_STEP_PX = 14;

function readListing(value: unknown): PhoneListing {
  const record = isRecord(value) ? value : {};
  const entries = Array.isArray(record.entries)
    ? record.entries.filter(isRecord).map((entry) => ({
        name: String(entry.name ?? ''),
        path: String(entry.path ?? entry.name ?? ''),
        kind: entry.kind === 'dir' ? ('dir' as const) : ('file' as const),
        size: typeof entry.size === 'number' ? entry.size : 0,
      }))
    : [];
  return { path: String(record.path ?? ''), entries, truncated: record.truncated === true };
}

export interface PhoneFilesPaneProps {
  // The live terminal's id; null when the session has none (the desktop then refuses).
  ptyId: number | null;
  folder: string;
  preview: boolean;
  path: string | null;
  onPreview(path: string): void;
}

export function PhoneFilesPane({ ptyId, folder, preview, path, onPreview }: PhoneFilesPaneProps) {
  const { t } = useLocaleState();
  return (
    <section className="phone-files" aria-label={t(preview ? 'terminal.phone.filePreview' : 'terminal.phone.directoryFiles')}>
      {preview ? <FilePreview ptyId={ptyId} path={path} /> : <FileTree ptyId={ptyId} folder={folder} onPreview={onPreview} />}
    </section>
  );
}

function ReadOnlyBar({ onRefresh }: { onRefresh?: () => void }) {
  const { t } = useLocaleState();
  return (
    <div className="phone-files__bar">
      <span className="phone-files__readonly">
        <VisibilityOutlined fontSize="inherit" aria-hidden="true" />
        {t('terminal.phone.readOnly')}
      </span>
      {onRefresh && (
        <button type="button" className="phone-files__refresh" aria-label={t('terminal.phone.refreshFiles')} title={t('terminal.phone.refreshFiles')} onClick={onRefresh}>
          <RefreshOutlined fontSize="inherit" />
        </button>
      )}
    </div>
  );
}

function FileTree({ ptyId, folder, onPreview }: { ptyId: number | null; folder: string; onPreview(path: string): void }) {
  const { t } = useLocaleState();
  const [branches, setBranches] = useState<ReadonlyMap<string, Branch>>(new Map());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set(['']));
  const [refreshes, setRefreshes] = useState(0);
  // Raised by every reload, change of terminal and unmount: older answers are dropped.
  const generation = useRef(0);
  const loading = useRef(new Set<string>());

  const list = (dir: string) => {
    const current = generation.current;
    loading.current.add(dir);
    setBranches((map) => new Map(map).set(dir, { loading: true }));
    invoke('pty_files_list', { id: ptyId, path: dir }).then(
      (answer) => {
        if (generation.current !== current) return;
        loading.current.delete(dir);
        setBranches((map) => new Map(map).set(dir, { value: readListing(answer) }));
      },
      (error: unknown) => {
        if (generation.current !== current) return;
        loading.current.delete(dir);
        setBranches((map) => new Map(map).set(dir, { error: messageOf(error) }));
      },
    );
  };

  useEffect(() => {
    generation.current++;
    loading.current = new Set();
    setBranches(new Map());
    list('');
    return () => {
      generation.current++;
    };
    // `list` reads the terminal id of this render.
  }, [ptyId, refreshes]);

  const toggle = (dir: string) => {
    const open = !expanded.has(dir);
    const next = new Set(expanded);
    if (open) next.add(dir);
    else next.delete(dir);
    setExpanded(next);
    const known = branches.get(dir);
    if (open && !loading.current.has(dir) && (!known || 'error' in known)) list(dir);
  };

  const refresh = () => {
    setExpanded(new Set(['']));
    setRefreshes((count) => count + 1);
  };

  const renderBranch = (dir: string, depth: number) => {
    const branch = branches.get(dir);
    const indent = { paddingInlineStart: `${INDENT_BASE_PX + INDENT_STEP_PX * Math.min(depth, MAX_DEPTH)}px` };
    if (!branch || 'loading' in branch) {
      return (
        <p className="phone-files__note" style={indent} role="status">
          {t('terminal.phone.loadingFiles')}
        </p>
      );
    }
    if ('error' in branch) {
      return (
        <p className="phone-files__note is-bad" style={indent} role="status">
          {branch.error}
        </p>
      );
    }
    const { entries, truncated } = branch.value;
    if (entries.length === 0) {
      return (
        <p className="phone-files__note" style={indent}>
          {t('terminal.phone.emptyFolder')}
        </p>
      );
    }
    return (
      <ul className="phone-files__list" role={depth === 0 ? 'tree' : 'group'}>
        {entries.map((entry) => {
          const isOpen = entry.kind === 'dir' && expanded.has(entry.path);
          return (
            <li key={entry.path} role="none">
              <button
                type="button"
                role="treeitem"
                className={`phone-files__row phone-files__row--${entry.kind}`}
                style={indent}
                aria-expanded={entry.kind === 'dir' ? isOpen : undefined}
                onClick={() => (entry.kind === 'dir' ? toggle(entry.path) : onPreview(entry.path))}
              >
                {entry.kind === 'dir' ? (
                  <>
                    <ChevronRightOutlined className={isOpen ? 'phone-files__chevron is-open' : 'phone-files__chevron'} fontSize="inherit" aria-hidden="true" />
                    {isOpen ? <FolderOpenOutlined fontSize="inherit" aria-hidden="true" /> : <FolderOutlined fontSize="inherit" aria-hidden="true" />}
                  </>
                ) : (
                  <DescriptionOutlined className="phone-files__file" fontSize="inherit" aria-hidden="true" />
                )}
                <span className="phone-files__name">{entry.name}</span>
              </button>
              {isOpen && renderBranch(entry.path, depth + 1)}
            </li>
          );
        })}
        {truncated && (
          <li role="none" className="phone-files__note" style={indent}>
            {t('terminal.phone.firstItems')}
          </li>
        )}
      </ul>
    );
  };

  return (
    <>
      <ReadOnlyBar onRefresh={refresh} />
      <h2 className="phone-files__folder">{baseName(folder) || folder}</h2>
      <div className="phone-files__tree">{renderBranch('', 0)}</div>
    </>
  );
}

function FilePreview({ ptyId, path }: { ptyId: number | null; path: string | null }) {
  const { t } = useLocaleState();
  const [answer, setAnswer] = useState<Preview | null>(null);

  useEffect(() => {
    if (path === null) return;
    let current = true;
    invoke('pty_file_read', { id: ptyId, path }).then(
      (value) => {
        if (!current) return;
        const record = isRecord(value) ? value : {};
        setAnswer({ path, content: typeof record.content === 'string' ? record.content : '', size: typeof record.size === 'number' ? record.size : 0 });
      },
      (error: unknown) => {
        if (current) setAnswer({ path, error: messageOf(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [ptyId, path]);

  const shown = answer && answer.path === path ? answer : null;
  return (
    <>
      <ReadOnlyBar />
      <p className="phone-files__path">{path}</p>
      {!shown ? (
        <p className="phone-files__note" role="status">
          {t('terminal.phone.loadingFile')}
        </p>
      ) : 'error' in shown ? (
        <p className="phone-files__note is-bad" role="status">
          {shown.error}
        </p>
      ) : (
        <pre className="phone-files__content" tabIndex={0} aria-label={t('terminal.phone.fileContent')}>
          {shown.content}
        </pre>
      )}
    </>
  );
}
