// The updater panel's state: what the last check found, where a download stands, and the status
// line. Kept apart from the panel's drawing so its rules can be checked against a fake updater.

import { hostBinding } from '../../shared/native/host';

export type UpdaterStatusKind = 'idle' | 'checking' | 'current' | 'available' | 'error' | 'downloading' | 'installed';

export interface UpdaterStatus {
  kind: UpdaterStatusKind;
  message: string;
}

export interface UpdaterProgress {
  received: number;
  total: number;
}

// A download's progress events, as the updater tells them.
export type UpdaterEvent =
  | { event: 'Started'; data?: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface AvailableUpdate {
  version: string;
  downloadAndInstall(onEvent: (event: UpdaterEvent) => void): Promise<unknown>;
}

// What the panel drives: the desktop window's updater and relaunch, or a fake in tests.
export interface UpdaterFacility {
  version(): Promise<string>;
  check(): Promise<AvailableUpdate | null>;
  relaunch(): Promise<unknown>;
}

export const isBusy = (kind: UpdaterStatusKind): boolean => kind === 'checking' || kind === 'downloading' || kind === 'installed';

// The percentage of a download; none while its size is unknown.
export function progressPercent(progress: UpdaterProgress | null): number | null {
  if (!progress || progress.total === 0) return null;
  return Math.min(100, Math.round((progress.received / progress.total) * 100));
}

// The next progress after one event; `Finished` leaves it as it is.
export function nextProgress(progress: UpdaterProgress | null, event: UpdaterEvent): UpdaterProgress {
  const current = progress ?? { received: 0, total: 0 };
  if (event.event === 'Started') {
    const length = event.data?.contentLength;
    return { received: 0, total: typeof length === 'number' && length > 0 ? length : 0 };
  }
  if (event.event === 'Progress') {
    const chunk = event.data?.chunkLength;
    return { ...current, received: current.received + (typeof chunk === 'number' && chunk > 0 ? chunk : 0) };
  }
  return current;
}

interface CheckAnswer {
  version?: unknown;
}

// The desktop window's facility; null outside it.
export function hostUpdater(): UpdaterFacility | null {
  const host = hostBinding();
  if (!host) return null;
  return {
    version: () => host.app.getVersion(),
    async check() {
      const answer = (await host.updater.check()) as CheckAnswer | null;
      if (!answer || typeof answer.version !== 'string') return null;
      return {
        version: answer.version,
        downloadAndInstall: (onEvent) => host.updater.downloadAndInstall((message) => onEvent(message as UpdaterEvent)),
      };
    },
    relaunch: () => host.process.relaunch(),
  };
}

export interface UpdaterState {
  version: string;
  update: AvailableUpdate | null;
  status: UpdaterStatus;
  progress: UpdaterProgress | null;
}

type Translate = (key: string, values?: Record<string, string | number>) => string;

// The panel's steps over a facility; `onChange` hears every new state. Calls made after `dispose`
// change nothing, so answers that arrive once the panel is gone are dropped.
export function createUpdaterController(facility: UpdaterFacility | null, t: Translate, onChange: (state: UpdaterState) => void) {
  let state: UpdaterState = {
    version: facility ? t('desktop.common.loading') : t('desktop.updater.browserPreview'),
    update: null,
    status: { kind: 'idle', message: '' },
    progress: null,
  };
  let live = true;
  const set = (next: Partial<UpdaterState>) => {
    if (!live) return;
    state = { ...state, ...next };
    onChange(state);
  };
  const failure = (error: unknown) => {
    const record = typeof error === 'object' && error !== null ? (error as { message?: unknown }) : null;
    const text = typeof record?.message === 'string' && record.message !== '' ? record.message : error == null ? '' : String(error);
    return text === '' ? t('desktop.common.unknownError') : text;
  };

  return {
    state: () => state,
    dispose() {
      live = false;
    },
    async loadVersion() {
      if (!facility) return;
      try {
        set({ version: await facility.version() });
      } catch {
        set({ version: t('desktop.common.unavailable') });
      }
    },
    async check() {
      if (!facility || isBusy(state.status.kind)) return;
      set({ update: null, progress: null, status: { kind: 'checking', message: t('desktop.updater.checking') } });
      try {
        const update = await facility.check();
        if (!update) set({ status: { kind: 'current', message: t('desktop.updater.current') } });
        else set({ update, status: { kind: 'available', message: t('desktop.updater.available', { version: update.version }) } });
      } catch (error) {
        set({ status: { kind: 'error', message: t('desktop.updater.checkError', { error: failure(error) }) } });
      }
    },
    async install() {
      const update = state.update;
      if (!facility || !update || isBusy(state.status.kind)) return;
      let progress: UpdaterProgress = { received: 0, total: 0 };
      set({ progress, status: { kind: 'downloading', message: t('desktop.updater.downloading', { version: update.version }) } });
      const installed = () => set({ status: { kind: 'installed', message: t('desktop.updater.installed') } });
      try {
        await update.downloadAndInstall((event) => {
          if (event.event === 'Finished') return installed();
          progress = nextProgress(progress, event);
          set({ progress });
        });
        // The last progress messages travel apart from the answer; the answer alone means done.
        if (state.status.kind !== 'installed') installed();
        await facility.relaunch();
      } catch (error) {
        set({ status: { kind: 'error', message: t('desktop.updater.installError', { error: failure(error) }) } });
      }
    },
  };
}

export interface UpdaterView {
  statusText: string;
  isError: boolean;
  // null: no bar; else its value, its maximum (null for an indeterminate bar) and its text.
  bar: { value: number; max: number | null; text: string } | null;
  install: { label: string; disabled: boolean } | null;
  check: { disabled: boolean };
}

// What the panel shows for a state.
export function updaterView(state: UpdaterState, native: boolean, t: Translate): UpdaterView {
  const busy = isBusy(state.status.kind);
  const percent = progressPercent(state.progress);
  return {
    statusText: native ? state.status.message || t('desktop.updater.idle') : t('desktop.updater.installedOnly'),
    isError: state.status.kind === 'error',
    bar: state.progress
      ? {
          value: state.progress.received,
          max: state.progress.total === 0 ? null : state.progress.total,
          text: percent === null ? t('desktop.updater.downloadingShort') : `${percent}%`,
        }
      : null,
    install: state.update ? { label: t('desktop.updater.install', { version: state.update.version }), disabled: busy } : null,
    check: { disabled: !native || busy },
  };
}
