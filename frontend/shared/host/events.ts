// Page-local event dispatch: the host sends every event to the page and the page picks
// listeners by name, so listening needs no call to the native side.

export interface HostEvent {
  event: string;
  id: number;
  payload: unknown;
}

export type EventHandler = (event: HostEvent) => void;

export class EventTable {
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor(private readonly report: (error: unknown) => void) {}

  // The returned function removes this one registration; calling it again does nothing.
  listen(event: string, handler: EventHandler): () => void {
    // Each registration gets its own entry, so a handler listened twice is called twice and each
    // unlisten removes one of them.
    const wrapped: EventHandler = (record) => handler(record);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(wrapped);
    return () => {
      const current = this.listeners.get(event);
      if (!current) return;
      current.delete(wrapped);
      if (current.size === 0) this.listeners.delete(event);
    };
  }

  dispatch(record: HostEvent): void {
    const set = this.listeners.get(record.event);
    if (!set) return;
    // Handlers may unlisten themselves or others while this runs: one removed meanwhile is
    // skipped, one added meanwhile waits for the next event.
    for (const handler of [...set]) {
      if (!set.has(handler)) continue;
      try {
        handler(record);
      } catch (error) {
        this.report(error);
      }
    }
  }
}
