// The boot of the desktop page behind its splash: tell the native side the page is up, restore
// the saved terminal sessions, grow the window out of its small opening size, then let the splash
// fade. Every wait has a bound, so a silent native side never leaves the splash up.

export type BootPhase = 'splash' | 'grow' | 'ready';
export type RuntimeStatus = 'loading' | 'ready' | 'error';

export const SPLASH_READY_DELAY_MS = 40;
export const RESTORE_LIMIT_MS = 1500;
export const GROW_LIMIT_MS = 1600;
export const SPLASH_FADE_MS = 420;

export interface RestoringRuntime {
  hydrate(): Promise<unknown>;
}

export type Timer = (run: () => void, ms: number) => () => void;

export interface BootHooks {
  invoke(command: 'splash_ready' | 'window_grow'): Promise<unknown>;
  // Loads the terminal runtime's module; none means there are no saved sessions to restore.
  loadRuntime?: () => Promise<RestoringRuntime>;
  // The `boot=splash` switch: the page stays on its splash.
  splashOnly: boolean;
  onPhase(phase: BootPhase): void;
  onStatus(status: RuntimeStatus): void;
  onSplashGone(): void;
  timer?: Timer;
}

const windowTimer: Timer = (run, ms) => {
  const id = setTimeout(run, ms);
  return () => clearTimeout(id);
};

// Starts the boot; the answer stops it (pending timers cleared, later answers ignored).
export function startBoot(hooks: BootHooks): () => void {
  const timer = hooks.timer ?? windowTimer;
  const cancels = new Set<() => void>();
  let stopped = false;
  const after = (ms: number, run: () => void): void => {
    const cancel = timer(() => {
      cancels.delete(cancel);
      if (!stopped) run();
    }, ms);
    cancels.add(cancel);
  };
  const live = <A extends unknown[]>(run: (...args: A) => void) => (...args: A) => {
    if (!stopped) run(...args);
  };

  // The window must be shown before it is grown: growth waits for splash_ready to have gone out.
  let splashReadySent = false;
  let growWanted = false;

  const ready = (): void => {
    hooks.onPhase('ready');
    after(SPLASH_FADE_MS, () => hooks.onSplashGone());
  };

  const grow = (): void => {
    hooks.onPhase('grow');
    let answered = false;
    const finish = live(() => {
      if (answered) return;
      answered = true;
      ready();
    });
    after(GROW_LIMIT_MS, finish);
    hooks.invoke('window_grow').then(finish, finish);
  };

  const restored = (status: RuntimeStatus): void => {
    hooks.onStatus(status);
    growWanted = true;
    if (splashReadySent) grow();
  };

  hooks.onPhase('splash');
  hooks.onStatus('loading');
  after(SPLASH_READY_DELAY_MS, () => {
    splashReadySent = true;
    hooks.invoke('splash_ready').catch(() => {});
    if (growWanted) grow();
  });

  if (!hooks.splashOnly) {
    // The limit runs from the start of loading, but loading itself is never cut short: once the
    // module is there, whichever of its restore and the limit ends first lets the boot go on.
    let limitPassed = false;
    let loaded = false;
    let settled = false;
    const settle = live((status: RuntimeStatus) => {
      if (settled) return;
      settled = true;
      restored(status);
    });
    after(RESTORE_LIMIT_MS, () => {
      limitPassed = true;
      if (loaded) settle('ready');
    });
    const load = hooks.loadRuntime;
    if (!load) {
      settle('ready');
    } else {
      Promise.resolve()
        .then(load)
        .then(
          (runtime) => {
            loaded = true;
            if (limitPassed) settle('ready');
            Promise.resolve()
              .then(() => runtime.hydrate())
              .then(
                () => settle('ready'),
                () => settle('error'),
              );
          },
          () => settle('error'),
        );
    }
  }

  return () => {
    stopped = true;
    for (const cancel of cancels) cancel();
    cancels.clear();
  };
}
