// The emulator that draws the page's terminals, loaded as a module of its own: the phone's first
// screen is the session list, which draws none, so the list comes up without it and the phone's
// terminals wait for it (see DeferredSurface); the desktop waits for it before making any.

import { DeferredSurface } from './deferred';
import type { SurfaceEvents, TerminalSurface } from './surface';
import type { SurfaceSettings } from './xterm-surface';

type Emulator = typeof import('./xterm-surface');

let loaded: Emulator | null = null;
let loading: Promise<Emulator> | null = null;

// Loads the emulator once; a load that failed is tried again by the next call.
export function loadEmulator(): Promise<Emulator> {
  loading ??= import('./xterm-surface').then(
    (module) => (loaded = module),
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

// A session's terminal: the emulator's own once it is loaded, else one that waits for it.
export function emulatorSurface(events: SurfaceEvents, settings: SurfaceSettings): TerminalSurface {
  if (loaded) return new loaded.XtermSurface(events, settings);
  return new DeferredSurface(events, () => loadEmulator().then((module) => new module.XtermSurface(events, settings)));
}
