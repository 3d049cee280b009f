// The pairing dialog: the current pairing code as a QR code with its two countdowns, how ready
// the direct and the reserve connections are, the approval of a phone that scanned the code, and
// the success view once a phone is paired.

import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from 'react';
import CheckCircleOutlined from '@mui/icons-material/CheckCircleOutlined';
import ErrorOutline from '@mui/icons-material/ErrorOutlineOutlined';
import PhoneIphoneOutlined from '@mui/icons-material/PhoneIphoneOutlined';
import { t } from '../../shared/locale';
import { DialogFrame } from '../../shared/ui';
import { DirectValue, ReserveValue, useShownReserve } from './AccessCard';
import { PAIR_WINDOW_SECONDS } from './client';
import { canPair, isRecord } from './model';
import { QR_SIZE_PX, createPairingWindow, formatCountdown, type PairingView } from './pairing';
import { useTunnel } from './TunnelProvider';

const QR_DARK = '#241321';
const QR_LIGHT = '#ffffff';

// Draws the code at the screen's own pixel density, shown 280 pixels wide.
async function drawCode(canvas: HTMLCanvasElement, code: string): Promise<void> {
  const { toCanvas } = await import('qrcode');
  const density = Math.max(1, Math.round(window.devicePixelRatio || 1));
  await toCanvas(canvas, code, { errorCorrectionLevel: 'M', margin: 2, width: QR_SIZE_PX * density, color: { dark: QR_DARK, light: QR_LIGHT } });
  canvas.style.width = `${QR_SIZE_PX}px`;
  canvas.style.height = `${QR_SIZE_PX}px`;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

function Approval({ view, onDecide }: { view: PairingView; onDecide(approve: boolean): void }) {
  const device = isRecord(view.event?.data.device) ? view.event.data.device : {};
  const busy = view.phase === 'loading';
  return (
    <div className="mac-pair__approval">
      <div className="mac-pair__approval-copy">
        <strong className="mac-pair__approval-name">{text(device.name) || t('desktop.pair.newPhone')}</strong>
        <span>{t('desktop.pair.confirmCode')}</span>
      </div>
      <output className="mac-pair__approval-code" aria-label={t('desktop.pair.approvalCode')}>
        {text(view.event?.data.code)}
      </output>
      <div className="mac-pair__approval-actions">
        <button type="button" className="btn btn-secondary" disabled={busy} onClick={() => onDecide(false)}>
          {t('desktop.pair.deny')}
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => onDecide(true)}>
          {t('desktop.pair.authorize')}
        </button>
      </div>
    </div>
  );
}

function Success({ name, onOpenDevices }: { name: string; onOpenDevices(): void }) {
  return (
    <div className="mac-pair__success">
      <span className="mac-pair__success-icon" aria-hidden="true">
        <CheckCircleOutlined fontSize="inherit" />
      </span>
      <span className="mac-pair__eyebrow">{t('desktop.pair.completed')}</span>
      <h2 className="mac-pair__heading">{t('desktop.pair.linked', { name })}</h2>
      <p className="mac-pair__text">{t('desktop.pair.completedDescription')}</p>
      <button type="button" className="btn btn-primary" onClick={onOpenDevices}>
        {t('desktop.pair.openDevices')}
      </button>
    </div>
  );
}

export interface PairDialogProps {
  open: boolean;
  onClose(): void;
  onDevices(): void;
}

export function PairDialog({ open, onClose, onDevices }: PairDialogProps) {
  const tunnel = useTunnel();
  const [pairing] = useState(() => createPairingWindow(tunnel.client));
  const view = useSyncExternalStore(pairing.subscribe, pairing.view);
  const canvas = useRef<HTMLCanvasElement>(null);
  const reserve = useShownReserve(view.reserve);

  useEffect(() => pairing.setOpen(open), [pairing, open]);
  useEffect(() => () => pairing.dispose(), [pairing]);

  const expired = view.phase === 'expired';
  const showCode = view.hasCode && !expired;
  useLayoutEffect(() => {
    const code = pairing.payload();
    if (!showCode || !canvas.current || code === null) return;
    let current = true;
    drawCode(canvas.current, code).catch((failure: unknown) => current && pairing.drawFailed(failure));
    return () => {
      current = false;
    };
  }, [pairing, showCode, view.codeVersion]);

  const device = view.completed && isRecord(view.event?.data.device) ? view.event.data.device : null;
  const failed = view.event?.event === 'pair.failed';
  const rotation = view.rotation;
  const progress = Math.min(1, Math.max(0, view.countdown.rotationSeconds / rotation)) * 360;
  const qrClasses = ['mac-pair__qr', view.phase === 'loading' && 'is-loading', expired && 'is-expired'].filter(Boolean).join(' ');
  const placeholder = expired
    ? t('desktop.pair.expired')
    : view.phase === 'error'
      ? ''
      : canPair(tunnel.snapshot)
        ? t('desktop.pair.generating')
        : t('desktop.pair.waitingNetwork');

  return (
    <DialogFrame open={open} onClose={onClose} title={t('desktop.action.pairPhone')} maxWidth="md">
      <div className="mac-pair" data-overlay="pair">
        {device ? (
          <Success
            name={text(device.name) || t('desktop.pair.newPhone')}
            onOpenDevices={() => {
              onClose();
              onDevices();
            }}
          />
        ) : (
          <>
            <div className="mac-pair__main">
              <div className="mac-pair__copy">
                <span className="mac-pair__picture" aria-hidden="true">
                  <PhoneIphoneOutlined fontSize="inherit" />
                </span>
                <span className="mac-pair__eyebrow">{tunnel.desktopName || t('desktop.access.thisComputer')}</span>
                <h2 className="mac-pair__heading">{t('desktop.action.pairPhone')}</h2>
                <p className="mac-pair__text">{t('desktop.pair.instructions')}</p>
                <dl className="mac-pair__reserve">
                  <div className="mac-pair__line">
                    <dt>{t('desktop.access.direct')}</dt>
                    <dd>
                      <DirectValue />
                    </dd>
                  </div>
                  <div className="mac-pair__line">
                    <dt>{t('desktop.access.reserve')}</dt>
                    <dd>
                      <ReserveValue reserve={reserve} />
                    </dd>
                  </div>
                </dl>
                {reserve.state !== 'ready' && <p className="mac-pair__notice">{t('desktop.pair.reserveNotice')}</p>}
              </div>
              <div className="mac-pair__visual">
                <div className={qrClasses} style={{ '--pair-progress': `${progress}deg` } as CSSProperties}>
                  {showCode ? (
                    <canvas ref={canvas} className="mac-pair__canvas" width={QR_SIZE_PX} height={QR_SIZE_PX} role="img" aria-label={t('desktop.pair.qrLabel')} />
                  ) : (
                    <div className="mac-pair__qr-placeholder" role="status">
                      {view.phase === 'error' && !expired ? <ErrorOutline fontSize="inherit" aria-hidden="true" /> : placeholder}
                    </div>
                  )}
                </div>
                {!expired && view.inWindow && (
                  <>
                    <div className="mac-pair__timers">
                      <div className="mac-pair__timer">
                        <span>{t('desktop.pair.newCodeIn')}</span>
                        <strong>{formatCountdown(Math.min(view.countdown.rotationSeconds, view.countdown.expirySeconds))}</strong>
                      </div>
                      <div className="mac-pair__timer">
                        <span>{t('desktop.pair.remaining')}</span>
                        <strong>{formatCountdown(view.countdown.expirySeconds)}</strong>
                      </div>
                    </div>
                    <p className="mac-pair__hint">{t('desktop.pair.timersHint', { seconds: rotation, minutes: PAIR_WINDOW_SECONDS / 60 })}</p>
                  </>
                )}
              </div>
            </div>
            {view.event?.event === 'pair.requested' && <Approval view={view} onDecide={(approve) => void pairing.decide(approve)} />}
            {failed && (
              <p className="mac-pair__failed" role="alert">
                {t('desktop.pair.failed')}
              </p>
            )}
            {view.phase === 'error' && view.error !== '' && (
              <p className="mac-pair__error" role="alert">
                {view.error}
              </p>
            )}
            {(view.phase === 'error' || failed || expired) && (
              <div className="mac-pair__actions">
                <button
                  type="button"
                  className={expired ? 'btn btn-primary' : 'btn btn-secondary'}
                  onClick={() => void pairing.generateAnother()}
                >
                  {t('desktop.pair.generateAnother')}
                </button>
              </div>
            )}
          </>
        )}
      </div>
    </DialogFrame>
  );
}
