// The advanced network section of the Devices view: the computer's identity, the direct and
// reserve connections, the public networks in use, the tunnel's checks and the removal of a key
// that older versions kept. The last check result lives only while the section is open.

import { useState, type ReactNode } from 'react';
import { t } from '../../shared/locale';
import { useToast } from '../../shared/ui';
import { useShownReserve, ReserveValue } from '../network/AccessCard';
import type { DiagnosticsResult } from '../network/client';
import { PUBLIC_NETWORK_TONES, directState, publicNetworks } from '../network/model';
import { candidateLabel, checkLabel, directText, mappingLabel, publicNetworkText, shortTime, tunnelErrorMessage } from '../network/texts';
import { useTunnel } from '../network/TunnelProvider';

type Busy = 'diagnose' | 'refresh' | 'key' | null;

function Facts({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mac-advanced__card">
      <h3 className="mac-advanced__title">{title}</h3>
      <dl className="mac-advanced__facts">{children}</dl>
    </section>
  );
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  const empty = children === '' || children === null || children === undefined;
  return (
    <div className="mac-advanced__fact">
      <dt>{label}</dt>
      <dd>{empty ? t('desktop.common.unavailable') : children}</dd>
    </div>
  );
}

const PUBLIC_NETWORK_KEYS = {
  tor: ['desktop.access.publicTor', 'desktop.access.publicTorDescription'],
  stun: ['desktop.access.publicStun', 'desktop.access.publicStunDescription'],
  mdns: ['desktop.access.publicMdns', 'desktop.access.publicMdnsDescription'],
} as const;

export function AdvancedNetwork({ onError }: { onError(message: string): void }) {
  const { snapshot, desktop, desktopName, runDiagnostics, refreshNetwork, deleteLegacyApiKey } = useTunnel();
  const showToast = useToast();
  const [busy, setBusy] = useState<Busy>(null);
  const [result, setResult] = useState<DiagnosticsResult | null>(null);
  const reserve = useShownReserve();
  const net = snapshot.net;
  const tor = snapshot.tor ?? net?.tor ?? null;

  const run = async (action: Exclude<Busy, null>, work: () => Promise<unknown>) => {
    setBusy(action);
    onError('');
    try {
      await work();
    } catch (error) {
      onError(tunnelErrorMessage(error));
    } finally {
      setBusy(null);
    }
  };
  const diagnose = () =>
    run('diagnose', async () => {
      setResult(await runDiagnostics());
      showToast(t('desktop.devices.diagnosticUpdated'), 'success');
    });
  const refresh = () => run('refresh', refreshNetwork);
  const deleteKey = () =>
    run('key', async () => {
      await deleteLegacyApiKey();
      showToast(t('desktop.access.legacyKeyDeleted'), 'success');
    });

  return (
    <div className="mac-advanced__body">
      <div className="mac-advanced__grid">
        <Facts title={t('desktop.access.identity')}>
          <Fact label={t('desktop.access.computerName')}>{desktopName}</Fact>
          <Fact label={t('desktop.access.fingerprint')}>{desktop?.fingerprint && <code>{desktop.fingerprint}</code>}</Fact>
          <Fact label={t('desktop.access.identifier')}>{desktop?.id && <code>{desktop.id}</code>}</Fact>
        </Facts>
        <Facts title={t('desktop.access.direct')}>
          <Fact label={t('desktop.access.state')}>{directText(directState(snapshot))}</Fact>
          <Fact label={t('desktop.access.udpPort')}>{net?.direct.port ?? ''}</Fact>
          <Fact label={t('desktop.access.mapping')}>{mappingLabel(net?.direct.mapping.protocol ?? 'none')}</Fact>
          <Fact label={t('desktop.access.mappedAddress')}>{net?.direct.mapping.external && <code>{net.direct.mapping.external}</code>}</Fact>
          <div className="mac-advanced__fact mac-advanced__fact--wide">
            <dt>{t('desktop.access.candidates')}</dt>
            <dd>
              {net && net.direct.candidates.length > 0 ? (
                <ul className="mac-advanced__candidates">
                  {net.direct.candidates.map((candidate) => (
                    <li key={`${candidate.kind} ${candidate.addr}`}>
                      <span className="mac-chip">{candidateLabel(candidate.kind)}</span>
                      <code>{candidate.addr}</code>
                    </li>
                  ))}
                </ul>
              ) : (
                t('desktop.access.noCandidates')
              )}
            </dd>
          </div>
        </Facts>
        <Facts title={t('desktop.access.reserve')}>
          <Fact label={t('desktop.access.bootstrap')}>
            <ReserveValue reserve={reserve} />
          </Fact>
          <Fact label={t('desktop.access.publication')}>{t(tor?.published ? 'desktop.access.published' : 'desktop.access.notPublished')}</Fact>
          <Fact label={t('desktop.access.onion')}>{tor?.onion && <code className="mac-advanced__onion">{tor.onion}</code>}</Fact>
        </Facts>
        <section className="mac-advanced__card">
          <h3 className="mac-advanced__title">{t('desktop.access.publicNetworks')}</h3>
          <p className="mac-advanced__text">{t('desktop.access.publicNetworksDescription')}</p>
          <ul className="mac-advanced__networks">
            {publicNetworks(snapshot).map((network) => (
              <li key={network.id}>
                <div>
                  <strong>{t(PUBLIC_NETWORK_KEYS[network.id][0])}</strong>
                  <span className="mac-advanced__text">{t(PUBLIC_NETWORK_KEYS[network.id][1])}</span>
                </div>
                <span className={`mac-chip is-${PUBLIC_NETWORK_TONES[network.state]}`}>{publicNetworkText(network.state)}</span>
              </li>
            ))}
          </ul>
        </section>
      </div>

      <section className="mac-advanced__checks">
        <div className="mac-advanced__checks-head">
          <div>
            <h3 className="mac-advanced__title">{t('desktop.access.checks')}</h3>
            {result ? (
              <div className={result.ok ? 'mac-advanced__verdict is-ok' : 'mac-advanced__verdict is-warn'}>
                <strong>{t(result.ok ? 'desktop.access.checksOk' : 'desktop.access.checksWarn')}</strong>
                <span>{t('desktop.access.checkedAt', { time: shortTime(result.checkedAt) })}</span>
              </div>
            ) : (
              <p className="mac-advanced__text">{t('desktop.access.checksDescription')}</p>
            )}
          </div>
          <div className="mac-advanced__actions">
            <button type="button" className="btn btn-primary" disabled={busy !== null} onClick={() => void diagnose()}>
              {t(busy === 'diagnose' ? 'desktop.access.running' : 'desktop.devices.runDiagnostic')}
            </button>
            <button type="button" className="btn btn-secondary" disabled={busy !== null} onClick={() => void refresh()}>
              {t('desktop.access.refreshNetwork')}
            </button>
          </div>
        </div>
        {result && (
          <ul className="mac-advanced__check-list">
            {result.checks.map((check) => (
              <li key={check.id} className={check.ok ? 'is-ok' : 'is-warn'}>
                <span className={`mac-dot is-${check.ok ? 'ok' : 'bad'}`} aria-hidden="true" />
                <span className="mac-advanced__check-label">{checkLabel(check.id)}</span>
                {check.detail !== '' && <code className="mac-advanced__check-detail">{check.detail}</code>}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="mac-advanced__legacy">
        <div>
          <h3 className="mac-advanced__title">{t('desktop.access.legacyKey')}</h3>
          <p className="mac-advanced__text">{t('desktop.access.legacyKeyDescription')}</p>
        </div>
        <button type="button" className="btn btn-secondary" disabled={busy !== null} onClick={() => void deleteKey()}>
          {t('desktop.access.legacyKeyDelete')}
        </button>
      </section>
    </div>
  );
}
