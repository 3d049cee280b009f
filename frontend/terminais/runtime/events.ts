// Change notifications of the runtime. Card and pane changes are coalesced: an event whose kind
// and session are already queued replaces the queued one in its place, and the queue is delivered
// on a 0 ms timer, so a burst of changes redraws a view once. Notices are delivered at once.

import { guarded } from '../../shared/guarded';

export type CoalescedEvent =
  | { type: 'sessions' }
  | { type: 'editor' | 'explorer' | 'activity' | 'browser' | 'docgraph' | 'viewport'; id: string };

export type ImmediateEvent =
  | { type: 'notify'; message: string; sessionId?: string }
  | { type: 'error'; message: string }
  | { type: 'theme' };

export type SessionEvent = CoalescedEvent | ImmediateEvent;
export type SessionListener = (event: SessionEvent) => void;

export interface TimerApi {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: TimerApi = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class EventHub {
  // How many events were delivered so far: a view drawn before it subscribed tells by this whether
  // it missed one.
  delivered = 0;
  private readonly listeners = new Set<SessionListener>();
  private readonly queue = new Map<string, CoalescedEvent>();
  private flushTimer: unknown = null;

  constructor(private readonly timers: TimerApi = realTimers) {}

  subscribe(listener: SessionListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  emit(event: SessionEvent): void {
    if (event.type === 'notify' || event.type === 'error' || event.type === 'theme') {
      this.deliver(event);
      return;
    }
    const key = `${event.type}:${'id' in event ? event.id : ''}`;
    // Map.set on an existing key keeps the key's place in the order.
    this.queue.set(key, event);
    if (this.flushTimer === null) this.flushTimer = this.timers.setTimeout(() => this.flush(), 0);
  }

  private flush(): void {
    this.flushTimer = null;
    const events = [...this.queue.values()];
    this.queue.clear();
    for (const event of events) this.deliver(event);
  }

  private deliver(event: SessionEvent): void {
    this.delivered++;
    for (const listener of [...this.listeners]) guarded('[terminais]', () => listener(event));
  }
}
