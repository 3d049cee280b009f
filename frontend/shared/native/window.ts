// The desktop window itself: its buttons, its maximised and full-screen states, its theme. Outside
// the desktop window each of these does nothing.

import { hostBinding } from './host';
import type { Unlisten } from './facade';

export type WindowTheme = 'light' | 'dark' | null;

function quietly(run: () => Promise<unknown> | undefined): Promise<void> {
  return Promise.resolve(run()).then(
    () => undefined,
    () => undefined,
  );
}

// Reads the state once now, then again on every resize, telling the handler only of changes.
function followState(read: () => Promise<unknown>, handler: (value: boolean) => void): Unlisten {
  let last: boolean | undefined;
  let stopped = false;
  const check = (): void => {
    read().then(
      (value) => {
        const state = value === true;
        if (stopped || state === last) return;
        last = state;
        handler(state);
      },
      () => {},
    );
  };
  check();
  window.addEventListener('resize', check);
  return () => {
    stopped = true;
    window.removeEventListener('resize', check);
  };
}

export const windowControls = {
  minimize: (): Promise<void> => quietly(() => hostBinding()?.window.minimize()),
  toggleMaximize: (): Promise<void> => quietly(() => hostBinding()?.window.toggleMaximize()),
  close: (): Promise<void> => quietly(() => hostBinding()?.window.close()),
  async isMaximized(): Promise<boolean> {
    const host = hostBinding();
    return host ? (await host.window.isMaximized()) === true : false;
  },
  onMaximizedChange(handler: (maximized: boolean) => void): Unlisten {
    const host = hostBinding();
    return host ? followState(() => host.window.isMaximized(), handler) : () => {};
  },
};

export function onFullscreenChange(handler: (fullscreen: boolean) => void): Unlisten {
  const host = hostBinding();
  return host ? followState(() => host.window.isFullscreen(), handler) : () => {};
}

// Whether the desktop window has the keyboard: read once now, then told by the window on every
// change. Outside the desktop window it never calls the handler.
export function onWindowFocusChange(handler: (focused: boolean) => void): Unlisten {
  const host = hostBinding();
  if (!host) return () => {};
  let stopped = false;
  let told = false;
  const unlisten = host.window.onFocusChanged((record) => {
    const focused = (record.payload as { focused?: unknown } | null)?.focused;
    if (stopped || typeof focused !== 'boolean') return;
    told = true;
    handler(focused);
  });
  host.window.isFocused().then(
    (focused) => {
      // An event that came meanwhile is newer than this answer.
      if (!stopped && !told && typeof focused === 'boolean') handler(focused);
    },
    () => {},
  );
  return () => {
    stopped = true;
    void unlisten.then((stop) => stop(), () => {});
  };
}

export function setWindowTheme(theme: WindowTheme): Promise<void> {
  return quietly(() => hostBinding()?.window.setTheme(theme));
}

export function closeWindow(): Promise<void> {
  return windowControls.close();
}
