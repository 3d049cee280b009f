// Said once at start when the data folder cannot be written: the terminals' histories, the open
// sessions and the page's own settings would be lost at the next start, and the user should know
// that before relying on them.

import { useEffect, useState } from 'react';
import CloseOutlined from '@mui/icons-material/CloseOutlined';
import WarningAmberOutlined from '@mui/icons-material/WarningAmberOutlined';
import { t } from '../shared/locale';
import { invoke, isNativeWindow } from '../shared/native';

export interface DataFolderState {
  path: string;
  writable: boolean;
  reason: string | null;
}

// The answer of `app_data_folder`, or null when it says nothing usable.
export function readDataFolder(answer: unknown): DataFolderState | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const { path, writable, reason } = answer as Record<string, unknown>;
  if (typeof path !== 'string' || typeof writable !== 'boolean') return null;
  return { path, writable, reason: typeof reason === 'string' ? reason : null };
}

function useUnwritableDataFolder(): DataFolderState | null {
  const [state, setState] = useState<DataFolderState | null>(null);
  useEffect(() => {
    if (!isNativeWindow()) return;
    let alive = true;
    invoke('app_data_folder').then(
      (answer) => {
        const read = readDataFolder(answer);
        if (alive && read && !read.writable) setState(read);
      },
      (error: unknown) => console.error('[platform]', error),
    );
    return () => {
      alive = false;
    };
  }, []);
  return state;
}

export function DataFolderBanner({ onShown }: { onShown(shown: boolean): void }) {
  const folder = useUnwritableDataFolder();
  const [dismissed, setDismissed] = useState(false);
  const shown = folder !== null && !dismissed;
  useEffect(() => onShown(shown), [onShown, shown]);
  if (!shown) return null;
  return (
    <div className="mac-data-banner" role="alert">
      <WarningAmberOutlined className="mac-data-banner__icon" fontSize="inherit" aria-hidden="true" />
      <span className="mac-data-banner__text">
        {t('desktop.dataFolder.unwritable', { folder: folder.path, reason: folder.reason ?? '' })}
      </span>
      <button type="button" className="mac-tool mac-data-banner__close" title={t('shared.action.close')} aria-label={t('shared.action.close')} onClick={() => setDismissed(true)}>
        <CloseOutlined fontSize="inherit" />
      </button>
    </div>
  );
}
