// The tunnel client as the desktop page's components meet it: one context around the shell, with
// the network state, the paired phones and the network operations. It also gives the toolbar and
// the sidebar their network state word.

import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { invoke, isNativeWindow, listen } from '../../shared/native';
import { t } from '../../shared/locale';
import { useLocaleState } from '../../shared/locale/react';
import { NetworkStatusContext, type NetworkStatus } from '../networkStatus';
import { createTunnelClient, type TunnelClient, type TunnelState } from './client';
import { demoSwitches } from './demo';
import type { DesktopIdentity, NetworkStateWord } from './model';
import { networkStatus } from './texts';

declare global {
  interface Window {
    // The network state words of the demo in the order they came, for the in-page network check.
    __quendaTunnelStates?: NetworkStateWord[];
  }
}

export interface TunnelContextValue extends TunnelState {
  client: TunnelClient;
  demo: boolean;
  native: boolean;
  desktop: DesktopIdentity | null;
  desktopName: string;
  status: NetworkStatus;
  call: TunnelClient['call'];
  startNetwork: TunnelClient['startNetwork'];
  applyNetworkPreferences: TunnelClient['applyNetworkPreferences'];
  refreshNetwork: TunnelClient['refreshNetwork'];
  refreshDevices: TunnelClient['refreshDevices'];
  beginPair: TunnelClient['beginPair'];
  cancelPair: TunnelClient['cancelPair'];
  decidePair: TunnelClient['decidePair'];
  clearPairEvent: TunnelClient['clearPairEvent'];
  renameDevice: TunnelClient['renameDevice'];
  revokeDevice: TunnelClient['revokeDevice'];
  runDiagnostics: TunnelClient['runDiagnostics'];
  deleteLegacyApiKey: TunnelClient['deleteLegacyApiKey'];
  setAdvancedOpen: TunnelClient['setAdvancedOpen'];
}

const TunnelContext = createContext<TunnelContextValue | null>(null);

export function useTunnel(): TunnelContextValue {
  const value = useContext(TunnelContext);
  if (!value) throw new Error('tunnel_provider_missing');
  return value;
}

function recordState(word: NetworkStateWord): void {
  try {
    (window.__quendaTunnelStates ??= []).push(word);
  } catch {
    // The log is only read by the network check; a page that refuses it still works.
  }
}

export function TunnelProvider({ children }: { children: ReactNode }) {
  const [client] = useState(() => {
    const demo = demoSwitches(location.search);
    return createTunnelClient({
      native: isNativeWindow(),
      demo,
      invoke: (command, args) => invoke(command, args),
      listen: (event, handler) => listen(event, (payload) => handler(payload)),
      ...(demo ? { recordState } : {}),
    });
  });
  const state = useSyncExternalStore(client.subscribe, client.getState);
  const { locale } = useLocaleState();

  useEffect(() => {
    void client.start();
    if (!client.demo) return () => client.dispose();
    const scan = () => client.scan();
    window.addEventListener('quenda:demo-phone-scan', scan);
    return () => {
      window.removeEventListener('quenda:demo-phone-scan', scan);
      client.dispose();
    };
  }, [client]);

  const shownLocale = useRef(locale);
  useEffect(() => {
    if (shownLocale.current === locale) return;
    shownLocale.current = locale;
    client.relocalise();
  }, [client, locale]);

  const status = useMemo(() => networkStatus(state.snapshot), [state.snapshot, locale]);
  const value = useMemo<TunnelContextValue>(() => {
    const desktop = state.snapshot.net?.desktop ?? null;
    const desktopName = desktop?.name || state.preferences.desktopName || (client.demo ? t('desktop.demo.computerName') : '');
    return {
      ...state,
      client,
      demo: client.demo,
      native: client.native,
      desktop,
      desktopName,
      status,
      call: client.call,
      startNetwork: client.startNetwork,
      applyNetworkPreferences: client.applyNetworkPreferences,
      refreshNetwork: client.refreshNetwork,
      refreshDevices: client.refreshDevices,
      beginPair: client.beginPair,
      cancelPair: client.cancelPair,
      decidePair: client.decidePair,
      clearPairEvent: client.clearPairEvent,
      renameDevice: client.renameDevice,
      revokeDevice: client.revokeDevice,
      runDiagnostics: client.runDiagnostics,
      deleteLegacyApiKey: client.deleteLegacyApiKey,
      setAdvancedOpen: client.setAdvancedOpen,
    };
  }, [client, state, status, locale]);

  return (
    <TunnelContext.Provider value={value}>
      <NetworkStatusContext.Provider value={status}>{children}</NetworkStatusContext.Provider>
    </TunnelContext.Provider>
  );
}
