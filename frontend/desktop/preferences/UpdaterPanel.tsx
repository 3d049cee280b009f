// The last section of Preferences: the running version, a check of the update feed, and the
// download and install of a newer version with its progress, then a relaunch.

import { useEffect, useMemo, useState } from 'react';
import { useLocaleState } from '../../shared/locale/react';
import { createUpdaterController, hostUpdater, updaterView, type UpdaterFacility, type UpdaterState } from './updater';

// `facility` stands in for the desktop window's updater (tests); it is read once per panel.
export function UpdaterPanel({ facility: given }: { facility?: UpdaterFacility | null }) {
  const { t } = useLocaleState();
  const [facility] = useState(() => (given === undefined ? hostUpdater() : given));
  const [state, setState] = useState<UpdaterState | null>(null);
  const controller = useMemo(() => createUpdaterController(facility, t, setState), [facility]);
  useEffect(() => {
    void controller.loadVersion();
    return () => controller.dispose();
  }, [controller]);
  const current = state ?? controller.state();
  const view = updaterView(current, facility !== null, t);

  return (
    <div className="mac-updater">
      <div className="mac-prefs__row">
        <div className="mac-prefs__text">
          <div className="mac-prefs__title">{t('desktop.updater.currentVersion')}</div>
        </div>
        <div className="mac-updater__version">{current.version}</div>
      </div>
      <p className={view.isError ? 'mac-updater__status is-error' : 'mac-updater__status'} role="status" aria-live="polite">
        {view.statusText}
      </p>
      {view.bar && (
        <div className="mac-updater__progress">
          {/* Without a maximum (or a value) the bar is indeterminate. */}
          {view.bar.max === null ? (
            <progress aria-label={t('desktop.updater.progress')} />
          ) : (
            <progress aria-label={t('desktop.updater.progress')} value={view.bar.value} max={view.bar.max} />
          )}
          <span>{view.bar.text}</span>
        </div>
      )}
      <div className="mac-updater__actions">
        {view.install && (
          <button type="button" className="mac-button mac-button--primary" disabled={view.install.disabled} onClick={() => void controller.install()}>
            {view.install.label}
          </button>
        )}
        <button type="button" className="mac-button" disabled={view.check.disabled} onClick={() => void controller.check()}>
          {t('desktop.updater.check')}
        </button>
      </div>
    </div>
  );
}
