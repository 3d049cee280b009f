// The engine's host on the page: the terminal runtime's sessions, events and shared watches, the
// scan commands through the workspace facade, local storage (never in demo mode), the page's
// timers and visibility.

import { terminalRuntime } from '../terminais/runtime';
import { runtimeParts } from './runtime-parts';
import { DocgraphApi, isDemoPage } from '../terminais/workspace';
import { prefersReducedMotion, type DocGraphHost } from './host';
import type { StorageArea } from './persist';

function pageStorage(): StorageArea | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function pageHost(): DocGraphHost {
  const demo = isDemoPage();
  return {
    ...runtimeParts(terminalRuntime()),
    demo,
    storage: demo ? null : pageStorage(),
    scan: (key, token, root) => DocgraphApi.scan(key, token, root),
    cancel: (key, token) => DocgraphApi.cancel(key, token),
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    clock: () => performance.now(),
    requestFrame: (callback) => requestAnimationFrame(() => callback()),
    cancelFrame: (handle) => cancelAnimationFrame(handle as number),
    documentVisible: () => document.visibilityState !== 'hidden',
    onWindowFocus: (listener) => {
      window.addEventListener('focus', listener);
      return () => window.removeEventListener('focus', listener);
    },
    onVisibilityChange: (listener) => {
      const changed = () => listener(document.visibilityState !== 'hidden');
      document.addEventListener('visibilitychange', changed);
      return () => document.removeEventListener('visibilitychange', changed);
    },
    reducedMotion: prefersReducedMotion,
  };
}
