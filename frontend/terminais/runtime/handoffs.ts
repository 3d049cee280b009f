// What passes between the runtime and the features built over it: the hooks a feature registers
// to hear of a session's end, a change of folder or the view's visibility, and the requests (new
// terminal, new file, close) that one part of the page makes and the view that can serve them
// answers, also when the request came before the view was there.

import type { TimerApi } from './events';
import type { BrowserHooks, DocgraphHooks } from './link';
import type { TerminalSession } from './session';

type Request = 'terminal' | 'file' | 'close';

export class FeatureHooks {
  private readonly browser: BrowserHooks = {};
  private readonly docgraph: DocgraphHooks = {};

  registerBrowser(hooks: BrowserHooks): void {
    Object.assign(this.browser, hooks);
  }

  registerDocgraph(hooks: DocgraphHooks): void {
    Object.assign(this.docgraph, hooks);
  }

  visibility(visible: boolean): void {
    call(this.browser.visibility, visible);
  }

  directoryChanged(session: TerminalSession): void {
    call(this.browser.directoryChanged, session);
  }

  sessionClosed(session: TerminalSession): void {
    call(this.browser.sessionClosed, session);
    call(this.docgraph.sessionClosed, session);
  }
}

// A feature's hook failing must not stop the runtime's own step.
function call<T>(hook: ((value: T) => void) | undefined, value: T): void {
  try {
    hook?.(value);
  } catch {
    // Ignored on purpose.
  }
}

export class HandOffs {
  private readonly slots: Record<Request, { handler: (() => unknown) | null; pending: boolean }> = {
    terminal: { handler: null, pending: false },
    file: { handler: null, pending: false },
    close: { handler: null, pending: false },
  };

  constructor(private readonly timers: TimerApi) {}

  // A request that found no handler is kept, and the next handler serves it on a 0 ms timer.
  request(kind: 'terminal' | 'file'): void {
    const slot = this.slots[kind];
    if (slot.handler) slot.handler();
    else slot.pending = true;
  }

  register(kind: 'terminal' | 'file', handler: () => unknown): () => void {
    const slot = this.slots[kind];
    if (slot.pending) {
      slot.pending = false;
      this.timers.setTimeout(() => slot.handler?.(), 0);
    }
    return this.hold(kind, handler);
  }

  onClose(handler: () => unknown): () => void {
    return this.hold('close', handler);
  }

  closeActive(): unknown {
    const handler = this.slots.close.handler;
    return handler ? handler() : false;
  }

  private hold(kind: Request, handler: () => unknown): () => void {
    const slot = this.slots[kind];
    slot.handler = handler;
    return () => {
      if (slot.handler === handler) slot.handler = null;
    };
  }
}
