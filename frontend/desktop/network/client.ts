// The page's tunnel client: it starts the phone-access network once, keeps the latest network
// status, reserve and paired-device list from replies and "tunnel://" events, and offers the
// operations of the pairing dialog, the Devices view and the Preferences overlay. Every tunnel
// method goes through `tunnel_call`, or to the network demo when the address asks for it.
//
// The pairing code a `pair.begin` answers is handed to the caller and never kept here.

import { t } from '../../shared/locale';
import { createNetworkDemo, type DemoSwitches, type NetworkDemo } from './demo';
import {
  INITIAL_SNAPSHOT,
  isRecord,
  networkStateWord,
  normaliseDevice,
  normaliseDevices,
  normaliseDiagnostics,
  normaliseNetStatus,
  normaliseNetworkPreferences,
  normaliseTorStatus,
  type Diagnostics,
  type NetworkPreferences,
  type NetworkStateWord,
  type PairedDevice,
  type TunnelSnapshot,
} from './model';
import { tunnelErrorCode, tunnelErrorMessage } from './texts';

export const TUNNEL_EVENTS = ['tunnel://state', 'tunnel://pair', 'tunnel://devices'] as const;

// The computer's name on the network when the user gave none.
export const PRODUCT_NAME = 'Quenda';

// The pairing window of the dialog, which is also the longest life of one code.
export const PAIR_WINDOW_SECONDS = 600;
const DEMO_KEY_DELETE_MS = 200;

export type PairEventName = 'pair.requested' | 'pair.completed' | 'pair.failed';

export interface PairEvent {
  event: PairEventName;
  data: Readonly<Record<string, unknown>>;
}

export interface TunnelState {
  preferences: NetworkPreferences;
  snapshot: TunnelSnapshot;
  devices: readonly PairedDevice[];
  pairEvent: PairEvent | null;
  lastError: string;
  advancedOpen: boolean;
}

export interface DiagnosticsResult extends Diagnostics {
  checkedAt: number;
}

type Args = Readonly<Record<string, unknown>>;
type Unlisten = () => void;

export interface TunnelClientOptions {
  native: boolean;
  // The network demo's switches, or null for the real network.
  demo: DemoSwitches | null;
  invoke(command: string, args?: Args): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // Told each new network state word while the demo runs.
  recordState?(word: NetworkStateWord): void;
}

const PAIR_EVENTS = new Set<string>(['pair.requested', 'pair.completed', 'pair.failed']);

// A code's life in whole seconds, 1 to 600.
function pairSeconds(value: unknown): number {
  const seconds = typeof value === 'number' && Number.isFinite(value) ? Math.floor(value) : PAIR_WINDOW_SECONDS;
  return Math.min(PAIR_WINDOW_SECONDS, Math.max(1, seconds));
}

const desktopOnly = (): Error => new Error(t('desktop.tunnel.desktopOnly'));

export function createTunnelClient(options: TunnelClientOptions) {
  let state: TunnelState = {
    preferences: normaliseNetworkPreferences(undefined),
    snapshot: INITIAL_SNAPSHOT,
    devices: [],
    pairEvent: null,
    lastError: '',
    advancedOpen: false,
  };
  const listeners = new Set<() => void>();
  const unlisteners: Unlisten[] = [];
  let lastWord: NetworkStateWord = networkStateWord(state.snapshot);
  let started = false;
  let disposed = false;
  // Only the newest start may say how starting went.
  let startEpoch = 0;
  let restartSeen = false;
  // The demo's computer name as last put into the preferences, so a language change can follow it.
  let demoName: string | null = null;

  const update = (next: Partial<TunnelState>): void => {
    if (disposed) return;
    state = { ...state, ...next };
    const word = networkStateWord(state.snapshot);
    if (word !== lastWord) {
      lastWord = word;
      options.recordState?.(word);
    }
    for (const listener of [...listeners]) listener();
  };
  const withSnapshot = (next: Partial<TunnelSnapshot>): Partial<TunnelState> => ({ snapshot: { ...state.snapshot, ...next } });

  const receive = (payload: unknown): void => reduce(payload);
  const demo: NetworkDemo | null = options.demo ? createNetworkDemo(options.demo, receive) : null;

  // A status answer replaces the network status wholesale; its reserve, when it has one, also
  // becomes the reserve, else the last reserve stays.
  function takeStatus(answer: unknown): void {
    const net = normaliseNetStatus(answer);
    const tor = isRecord(answer) && isRecord(answer.tor) ? net.tor : state.snapshot.tor;
    update(withSnapshot({ net: { ...net, tor: tor ?? net.tor }, tor, startup: 'started' }));
  }

  function takeReserve(value: unknown): void {
    const tor = normaliseTorStatus(value);
    const net = state.snapshot.net;
    update(withSnapshot({ tor, net: net ? { ...net, tor } : null }));
  }

  const replaceDevices = (devices: readonly unknown[]): void => update({ devices: normaliseDevices(devices) });

  function patchDevice(id: string, change: (device: PairedDevice) => PairedDevice): void {
    update({ devices: state.devices.map((device) => (device.id === id ? change(device) : device)) });
  }

  const ignore = (): void => {};

  function sessionEvent(opened: boolean, data: Args): void {
    const id = data.deviceId;
    if (typeof id !== 'string' || !state.devices.some((device) => device.id === id)) {
      client.refreshDevices().catch(ignore);
      return;
    }
    const transport = data.transport;
    if (transport !== 'direct' && transport !== 'tor') return;
    patchDevice(id, (device) => {
      const sessions = { ...device.sessions, [transport]: Math.max(0, device.sessions[transport] + (opened ? 1 : -1)) };
      const seen = { lastSeenAt: new Date().toISOString() };
      const open = opened
        ? { lastTransport: transport, ...(typeof data.remoteAddr === 'string' ? { lastRemoteAddr: data.remoteAddr } : {}) }
        : {};
      return normaliseDevice({ ...device, ...seen, ...open, sessions });
    });
  }

  function reduce(payload: unknown): void {
    if (disposed || !isRecord(payload) || typeof payload.event !== 'string') return;
    const event = payload.event;
    const data: Args = isRecord(payload.data) ? payload.data : {};
    switch (event) {
      case 'net.state':
        takeStatus(data);
        return;
      case 'tor.state':
        takeReserve(data);
        return;
      case 'tunnel.state':
        if (typeof data.state === 'string') update(withSnapshot({ supervisor: data.state }));
        if (data.state === 'restarting') restartSeen = true;
        // A restarted tunnel program knows nothing of the network the page had started.
        if (data.state === 'running' && restartSeen) {
          restartSeen = false;
          client.startNetwork().catch(ignore);
        }
        return;
      case 'session.opened':
      case 'session.closed':
        sessionEvent(event === 'session.opened', data);
        return;
      case 'devices.changed': {
        const id = data.deviceId;
        if (typeof id === 'string' && data.revoked === true) {
          update({ devices: state.devices.filter((device) => device.id !== id) });
        } else if (typeof id === 'string' && typeof data.name === 'string') {
          const name = data.name;
          patchDevice(id, (device) => ({ ...device, name }));
        } else {
          client.refreshDevices().catch(ignore);
        }
        return;
      }
    }
    if (!PAIR_EVENTS.has(event)) return;
    update({ pairEvent: { event: event as PairEventName, data } });
    const device = data.device;
    if (event === 'pair.completed' && isRecord(device) && typeof device.id === 'string') {
      replaceDevices([...state.devices.filter((known) => known.id !== device.id), device]);
    }
  }

  async function listenAll(): Promise<void> {
    const results = await Promise.allSettled(TUNNEL_EVENTS.map((event) => options.listen(event, receive)));
    for (const result of results) if (result.status === 'fulfilled') unlisteners.push(result.value);
    if (disposed) unlisteners.splice(0).forEach((unlisten) => unlisten());
    const failed = results.find((result): result is PromiseRejectedResult => result.status === 'rejected');
    if (failed) throw failed.reason;
  }

  const client = {
    demo: demo !== null,
    native: options.native,
    getState: (): TunnelState => state,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },

    // Once per client. In the desktop window the start waits for the preferences and for the
    // listeners, so no event of the new network is missed. When either fails nothing is started:
    // without its preferences the page cannot tell whether phones need the user's approval.
    async start(): Promise<void> {
      if (started || disposed) return;
      started = true;
      if (demo) {
        const preferences = demo.preferences();
        demoName = preferences.desktopName;
        update({ preferences });
        await client.startNetwork().catch(ignore);
        return;
      }
      if (!options.native) return;
      const [stored, listening] = await Promise.allSettled([options.invoke('get_preferences'), listenAll()]);
      const failed = [listening, stored].find((result): result is PromiseRejectedResult => result.status === 'rejected');
      if (failed || stored.status === 'rejected') {
        update({ lastError: tunnelErrorMessage(failed?.reason), ...withSnapshot({ startup: 'failed' }) });
        return;
      }
      update({ preferences: normaliseNetworkPreferences(isRecord(stored.value) ? stored.value.network : undefined) });
      await client.startNetwork().catch(ignore);
    },

    dispose(): void {
      disposed = true;
      demo?.dispose();
      unlisteners.splice(0).forEach((unlisten) => unlisten());
      listeners.clear();
    },

    call(method: string, args: Args = {}): Promise<unknown> {
      if (demo) return demo.call(method, args);
      if (!options.native) return Promise.reject(desktopOnly());
      return options.invoke('tunnel_call', { command: method, args });
    },

    async startNetwork(preferences: NetworkPreferences = state.preferences): Promise<void> {
      const epoch = ++startEpoch;
      update({ lastError: '', ...withSnapshot({ startup: state.snapshot.startup === 'started' ? 'started' : 'starting' }) });
      const desktopName = preferences.desktopName ?? (demo ? t('desktop.demo.computerName') : PRODUCT_NAME);
      let answer: unknown;
      try {
        answer = await client.call('net.start', { desktopName, requireApproval: preferences.requireApproval });
      } catch (error) {
        if (epoch === startEpoch) update({ lastError: tunnelErrorMessage(error), ...withSnapshot({ startup: 'failed' }) });
        throw error;
      }
      if (epoch !== startEpoch) return;
      takeStatus(answer);
      await client.refreshDevices().catch(ignore);
    },

    // Outside the desktop window and the demo the preferences are kept and nothing is sent.
    async applyNetworkPreferences(value: unknown): Promise<void> {
      const preferences = normaliseNetworkPreferences(value);
      update({ preferences });
      if (demo || options.native) await client.startNetwork(preferences);
    },

    async refreshNetwork(): Promise<void> {
      takeStatus(await client.call('net.refresh'));
      await client.refreshDevices();
    },

    async refreshDevices(): Promise<void> {
      const answer = await client.call('devices.list');
      replaceDevices(isRecord(answer) && Array.isArray(answer.devices) ? answer.devices : []);
    },

    async beginPair({ ttlSeconds }: { ttlSeconds?: number } = {}): Promise<unknown> {
      client.clearPairEvent();
      const answer = await client.call('pair.begin', { ttlSeconds: pairSeconds(ttlSeconds) });
      if (isRecord(answer) && isRecord(answer.reserve)) takeReserve(answer.reserve);
      return answer;
    },

    // A pairing that already ended, or was used, needs no cancelling.
    async cancelPair(pairId: string | null | undefined): Promise<void> {
      client.clearPairEvent();
      if (!pairId) return;
      try {
        await client.call('pair.cancel', { pairId });
      } catch (error) {
        const code = tunnelErrorCode(error);
        if (code !== 'pair_unknown' && code !== 'pair_consumed') throw error;
      }
    },

    // Clears the request it answered; a completion that arrived before this reply stays.
    async decidePair(pairId: string, approve: boolean): Promise<void> {
      await client.call(approve ? 'pair.approve' : 'pair.deny', { pairId });
      const shown = state.pairEvent;
      if (shown?.event === 'pair.requested' && shown.data.pairId === pairId) update({ pairEvent: null });
    },

    clearPairEvent(): void {
      if (state.pairEvent !== null) update({ pairEvent: null });
    },

    async renameDevice(deviceId: string, name: string): Promise<unknown> {
      const answer = await client.call('devices.rename', { deviceId, name });
      patchDevice(deviceId, (device) => ({ ...device, name }));
      return answer;
    },

    async revokeDevice(deviceId: string): Promise<unknown> {
      const answer = await client.call('devices.revoke', { deviceId });
      update({ devices: state.devices.filter((device) => device.id !== deviceId) });
      return answer;
    },

    async runDiagnostics(): Promise<DiagnosticsResult> {
      const [diagnostics, status] = await Promise.all([client.call('diagnostics.run'), client.call('net.status')]);
      takeStatus(status);
      return { ...normaliseDiagnostics(diagnostics), checkedAt: Date.now() };
    },

    async deleteLegacyApiKey(): Promise<void> {
      if (demo) return demo.wait(DEMO_KEY_DELETE_MS);
      if (!options.native) throw desktopOnly();
      await options.invoke('tunnel_delete_api_key');
    },

    setAdvancedOpen(open: boolean): void {
      if (state.advancedOpen !== open) update({ advancedOpen: open });
    },

    // The demo phone scans the newest code.
    scan(): void {
      demo?.scan();
    },

    // The demo's own names follow the language; names the user gave stay.
    relocalise(): void {
      if (!demo) return;
      const preferences = demo.preferences();
      if (state.preferences.desktopName === demoName) {
        demoName = preferences.desktopName;
        update({ preferences: { ...state.preferences, desktopName: preferences.desktopName } });
      }
      if (state.snapshot.net) client.call('net.status').then(takeStatus, ignore);
      client.refreshDevices().catch(ignore);
    },

    receive,
  };
  return client;
}

export type TunnelClient = ReturnType<typeof createTunnelClient>;
