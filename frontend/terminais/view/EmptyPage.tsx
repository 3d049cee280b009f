// The Terminals view without sessions: a way to open one, to pair a phone, and the folders of the
// latest sessions.

import { useLocaleState } from '../../shared/locale/react';
import { baseName } from '../../shared/native';
import { homePath } from '../workspace';

const RECENT_ON_EMPTY_PAGE = 6;

export interface EmptyPageProps {
  available: boolean;
  recent: readonly string[];
  onNew: () => void;
  onOpenAt: (folder: string) => void;
}

export function EmptyPage({ available, recent, onNew, onOpenAt }: EmptyPageProps) {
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
