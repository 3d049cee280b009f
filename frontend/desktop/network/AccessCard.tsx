// The summary of phone access (state, direct and reserve connections, connected phones) and the
// small values it is made of, shared by the pairing dialog, the Devices view and Preferences.

import DevicesOutlined from '@mui/icons-material/DevicesOutlined';
import { t } from '../../shared/locale';
import { DIRECT_TONES, RESERVE_TONES, connectedPhones, directState, reserveState, snapshotReserve, type ReserveState, type TorStatus } from './model';
import { directText, reserveText } from './texts';
import { useTunnel } from './TunnelProvider';

export function ReserveValue({ reserve }: { reserve: ReserveState }) {
  const tone = RESERVE_TONES[reserve.state];
  return (
    <span className="mac-reserve">
      <span className="mac-reserve__state">
        <span className={`mac-dot is-${tone}`} aria-hidden="true" />
        {reserveText(reserve)}
      </span>
      {reserve.state === 'preparing' && (
        <span
          className="mac-reserve__bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={reserve.progress}
          aria-label={t('desktop.access.reserve')}
        >
          <span className="mac-reserve__fill" style={{ width: `${reserve.progress}%` }} />
        </span>
      )}
    </span>
  );
}

export function DirectValue() {
  const { snapshot } = useTunnel();
  const direct = directState(snapshot);
  return (
    <span className="mac-direct">
      <span className={`mac-dot is-${DIRECT_TONES[direct]}`} aria-hidden="true" />
      {directText(direct)}
    </span>
  );
}

// The reserve as the snapshot knows it, else as a pairing answer brought it.
export function useShownReserve(fallback: TorStatus | null = null): ReserveState {
  const { snapshot } = useTunnel();
  return reserveState(snapshotReserve(snapshot) ?? fallback);
}

export interface AccessCardProps {
  onPair?: () => void;
  onDiagnostics?: () => void;
  heading?: boolean;
}

export function AccessCard({ onPair, onDiagnostics, heading = true }: AccessCardProps) {
  const { desktopName, status, devices, lastError } = useTunnel();
  const reserve = useShownReserve();
  return (
    <section className="mac-access" aria-label={t('desktop.access.title')}>
      <header className="mac-access__header">
        <span className="mac-access__icon" aria-hidden="true">
          <DevicesOutlined fontSize="inherit" />
        </span>
        <div className="mac-access__titles">
          {heading && <h2 className="mac-access__title">{t('desktop.access.title')}</h2>}
          <div className="mac-access__name">{desktopName || t('desktop.access.thisComputer')}</div>
        </div>
        <span className={`mac-network-badge is-${status.tone}`} role="status">
          <span className={`mac-dot is-${status.tone}`} aria-hidden="true" />
          {status.label}
        </span>
      </header>
      <dl className="mac-access__rows">
        <div className="mac-access__row">
          <dt>{t('desktop.access.direct')}</dt>
          <dd>
            <DirectValue />
          </dd>
        </div>
        <div className="mac-access__row">
          <dt>{t('desktop.access.reserve')}</dt>
          <dd>
            <ReserveValue reserve={reserve} />
          </dd>
        </div>
        <div className="mac-access__row">
          <dt>{t('desktop.access.connectedPhones')}</dt>
          <dd className="mac-access__count">{connectedPhones(devices)}</dd>
        </div>
      </dl>
      {lastError !== '' && (
        <p className="mac-access__error" role="alert">
          {lastError}
        </p>
      )}
      {(onPair || onDiagnostics) && (
        <div className="mac-access__actions">
          {onPair && (
            <button type="button" className="btn btn-primary" onClick={onPair}>
              {t('desktop.action.pairPhone')}
            </button>
          )}
          {onDiagnostics && (
            <button type="button" className="btn btn-quiet" onClick={onDiagnostics}>
              {t('desktop.access.advanced')}
            </button>
          )}
        </div>
      )}
    </section>
  );
}
