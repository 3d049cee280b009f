// The desktop window's host binding, injected before any page script runs. Its presence is what
// tells the desktop window from a phone web view or a plain browser.

import type { HostApi } from '../host/api';

declare global {
  interface Window {
    __QUENDA_HOST__?: HostApi;
  }
}

export type { HostApi };

export function hostBinding(): HostApi | undefined {
  const host = typeof window === 'undefined' ? undefined : window.__QUENDA_HOST__;
  return typeof host?.invoke === 'function' ? host : undefined;
}

export function isNativeWindow(): boolean {
  return hostBinding() !== undefined;
}

// For code that runs only once `isNativeWindow` held.
export function requireHost(): HostApi {
  const host = hostBinding();
  if (!host) throw new Error('the desktop window host is not present on this page');
  return host;
}
