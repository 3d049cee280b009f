// The engine's view of the terminal runtime: sessions, their change events and the shared folder
// watches. Kept apart from the page host so it can be built over any runtime.

import type { TerminalRuntime } from '../terminais/runtime/runtime';
import type { DocGraphHost } from './host';

export type RuntimeParts = Pick<
  DocGraphHost,
  'getSession' | 'subscribe' | 'emitDocgraphEvent' | 'onSessionClosed' | 'watch' | 'unwatch' | 'subscribeChanges'
>;

// Sessions, their events and the shared watches, from the terminal runtime.
export function runtimeParts(runtime: TerminalRuntime): RuntimeParts {
  return {
    getSession: (id) => runtime.getSession(id),
    subscribe: (listener) => runtime.subscribe((event) => listener(event)),
    emitDocgraphEvent: (id) => runtime.emitDocgraphEvent(id),
    onSessionClosed: (handler) => runtime.registerDocgraphHooks({ sessionClosed: (session) => handler(session.id) }),
    watch: (owner, path) => runtime.watchPathAs(owner, path),
    unwatch: (owner, path) => runtime.unwatchPathAs(owner, path),
    subscribeChanges: (listener) => runtime.subscribeChanges(listener),
  };
}
