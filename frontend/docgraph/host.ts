// What the document graph engine needs from the page: the sessions and their change events, the
// shared folder watches, the scan commands, storage, timers and the page's visibility. The page
// host wires these to the terminal runtime and the browser; tests give their own.

import type { StorageArea } from './persist';

export { prefersReducedMotion } from './motion';

export interface FocusRequest {
  path: string;
  at: number;
}

// The parts of a session record the engine reads.
export interface GraphSession {
  id: string;
  name: string;
  explorer: { root: string };
  docgraph: { focusRequest?: FocusRequest | null };
}

export interface FileChangeEvent {
  path: string;
  kind: string;
}

export interface DocGraphHost {
  readonly demo: boolean;
  readonly storage: StorageArea | null;
  getSession(id: string): GraphSession | null;
  // The store's change events; the engine reads those of kind "explorer" and "docgraph".
  subscribe(listener: (event: { type: string; id?: string }) => void): () => void;
  emitDocgraphEvent(id: string): void;
  onSessionClosed(handler: (id: string) => void): void;
  watch(owner: string, path: string): void;
  unwatch(owner: string, path: string): void;
  subscribeChanges(listener: (change: FileChangeEvent) => void): () => void;
  scan(key: string, token: string, root: string): Promise<unknown>;
  cancel(key: string, token: string): Promise<unknown>;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  // Wall clock (epoch ms) and the page's monotonic clock.
  now(): number;
  clock(): number;
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  documentVisible(): boolean;
  onWindowFocus(listener: () => void): () => void;
  onVisibilityChange(listener: (visible: boolean) => void): () => void;
  reducedMotion(): boolean;
}
