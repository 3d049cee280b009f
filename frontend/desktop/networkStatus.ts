// The one network state word that the toolbar and the sidebar show. The tunnel client provides
// it; outside its provider both show the network as being prepared.

import { createContext, useContext } from 'react';
import { t } from '../shared/locale';

export type NetworkTone = 'ok' | 'busy' | 'bad' | 'idle';

export interface NetworkStatus {
  state: string;
  tone: NetworkTone;
  label: string;
}

export const NetworkStatusContext = createContext<NetworkStatus | null>(null);

export function useShownNetworkStatus(): NetworkStatus {
  return useContext(NetworkStatusContext) ?? { state: 'starting', tone: 'idle', label: t('desktop.tunnel.starting') };
}
