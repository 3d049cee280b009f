// The Devices view: phone access at a glance, the paired phones with rename and revoke, and the
// advanced network section. Everything on it comes from the tunnel client.

import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../../shared/locale';
import { DialogFrame, StateView, useToast } from '../../shared/ui';
import { AccessCard } from '../network/AccessCard';
import type { PairedDevice } from '../network/model';
import { tunnelErrorMessage } from '../network/texts';
import { useTunnel } from '../network/TunnelProvider';
import { AdvancedNetwork } from './AdvancedNetwork';
import { DeviceRow } from './DeviceRow';

const pairDevice = () => window.dispatchEvent(new CustomEvent('quenda:pair-device'));

function RevokeDialog({ device, onDone, onError }: { device: PairedDevice; onDone(): void; onError(message: string): void }) {
  const { revokeDevice } = useTunnel();
  const showToast = useToast();
  const [running, setRunning] = useState(false);
  const revoke = async () => {
    setRunning(true);
    onError('');
    try {
      await revokeDevice(device.id);
      showToast(t('desktop.devices.revoked'), 'success');
      onDone();
    } catch (error) {
      onError(tunnelErrorMessage(error));
      setRunning(false);
    }
  };
  // While the revocation runs the dialog stays, whatever closes it.
  const close = () => {
    if (!running) onDone();
  };
  return (
    <DialogFrame
      open
      onClose={close}
      title={t('desktop.devices.revokeTitle')}
      maxWidth="xs"
      footer={
        <>
          <button type="button" className="btn btn-secondary" disabled={running} onClick={close}>
            {t('desktop.action.cancel')}
          </button>
          <button type="button" className="btn btn-danger" disabled={running} onClick={() => void revoke()}>
            {t(running ? 'desktop.devices.revoking' : 'desktop.devices.revokeAccess')}
          </button>
        </>
      }
    >
      <p className="mac-devices__revoke-text">{t('desktop.devices.revokeDescription', { name: device.name })}</p>
    </DialogFrame>
  );
}

export default function DevicesView() {
  const { devices, snapshot, native, demo, advancedOpen, setAdvancedOpen, refreshDevices } = useTunnel();
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [revoking, setRevoking] = useState<PairedDevice | null>(null);
  const advanced = useRef<HTMLDetailsElement>(null);
  const reachable = native || demo;
  const started = snapshot.startup === 'started';

  const load = useCallback(async () => {
    if (!reachable) return;
    setLoading(true);
    setError('');
    try {
      await refreshDevices();
    } catch (failure) {
      setError(tunnelErrorMessage(failure));
    } finally {
      setLoading(false);
    }
  }, [reachable, refreshDevices]);

  useEffect(() => {
    if (started) void load();
  }, [started, load]);

  // The section opens at the top of the view, however it was opened.
  useEffect(() => {
    if (!advancedOpen) return;
    const frame = requestAnimationFrame(() => {
      const still = document.documentElement.dataset.motion === 'none' || matchMedia('(prefers-reduced-motion: reduce)').matches;
      advanced.current?.scrollIntoView({ block: 'start', behavior: still ? 'auto' : 'smooth' });
    });
    return () => cancelAnimationFrame(frame);
  }, [advancedOpen]);

  return (
    <div id="view-dispositivos" className="view active page mac-devices">
      <header className="mac-devices__header">
        <span className="mac-devices__eyebrow">{t('desktop.access.title')}</span>
        <h1 className="mac-devices__heading">{t('desktop.view.devices.label')}</h1>
        <p className="mac-devices__description">{t('desktop.devices.description')}</p>
      </header>

      <AccessCard heading={false} onPair={pairDevice} onDiagnostics={() => setAdvancedOpen(true)} />

      <section className="mac-devices__paired">
        <div className="mac-devices__section-head">
          <div>
            <h2 className="mac-devices__title">{t('desktop.devices.pairedPhones')}</h2>
            <span className="mac-devices__count">{t(devices.length === 1 ? 'desktop.devices.authorizedOne' : 'desktop.devices.authorizedMany', { count: devices.length })}</span>
          </div>
          <button type="button" className="btn btn-secondary btn-sm" disabled={loading} onClick={() => void load()}>
            {t('desktop.action.refresh')}
          </button>
        </div>
        {devices.length === 0 ? (
          loading ? (
            <StateView type="loading" message={t('desktop.devices.loading')} />
          ) : (
            <StateView
              type="empty"
              message={t('desktop.devices.empty')}
              action={
                <button type="button" className="btn btn-primary" onClick={pairDevice}>
                  {t('desktop.pair.generate')}
                </button>
              }
            />
          )
        ) : (
          <ul className="mac-device-list">
            {devices.map((device) => (
              <DeviceRow key={device.id} device={device} onRevoke={setRevoking} onError={setError} />
            ))}
          </ul>
        )}
      </section>

      <details
        ref={advanced}
        className="mac-advanced"
        open={advancedOpen}
        onToggle={(event) => setAdvancedOpen(event.currentTarget.open)}
      >
        <summary className="mac-advanced__summary">
          <span className="mac-advanced__summary-title">{t('desktop.access.advanced')}</span>
          <span className="mac-advanced__text">{t('desktop.access.advancedDescription')}</span>
        </summary>
        {advancedOpen && <AdvancedNetwork onError={setError} />}
      </details>

      {error !== '' && (
        <p className="mac-devices__error" role="alert">
          {error}
        </p>
      )}
      {revoking && <RevokeDialog device={revoking} onDone={() => setRevoking(null)} onError={setError} />}
    </div>
  );
}
