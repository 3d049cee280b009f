// Views that draw from the session store and redraw when it says something changed: for all
// sessions, or for one session (events about every session count too).

import { useEffect, useReducer, useRef } from 'react';
import { terminalRuntime, type SessionEvent } from '../runtime';

type EventType = SessionEvent['type'];

function concerns(event: SessionEvent, types: readonly EventType[], sessionId: string | null | undefined): boolean {
  if (!types.includes(event.type)) return false;
  const id = 'id' in event ? event.id : undefined;
  return id === undefined || sessionId == null || id === sessionId;
}

// Draws the calling view again after every event of the given types about the session, and once
// more if any event came between its drawing and its subscription (the runtime works on its own,
// the phone's hydration among it).
export function followSessionEvents(types: readonly EventType[], sessionId?: string | null): void {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const drawnAt = terminalRuntime().eventsDelivered;
  const key = types.join(' ');
  useEffect(() => {
    const wanted = key.split(' ') as EventType[];
    const stop = terminalRuntime().subscribe((event) => {
      if (concerns(event, wanted, sessionId)) redraw();
    });
    if (terminalRuntime().eventsDelivered !== drawnAt) redraw();
    return stop;
  }, [key, sessionId]);
}

// The value `read` gives, read again after every such event; the view is drawn again only when
// the value is another one than before.
export function watchSessionValue<T>(types: readonly EventType[], sessionId: string | null | undefined, read: () => T): T {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const kept = useRef<{ value: T } | null>(null);
  kept.current ??= { value: read() };
  const reader = useRef(read);
  reader.current = read;
  const key = types.join(' ');
  useEffect(() => {
    const wanted = key.split(' ') as EventType[];
    const check = () => {
      const value = reader.current();
      if (Object.is(value, kept.current!.value)) return;
      kept.current = { value };
      redraw();
    };
    // An event may have come between the first read and this subscription.
    check();
    return terminalRuntime().subscribe((event) => {
      if (concerns(event, wanted, sessionId)) check();
    });
  }, [key, sessionId]);
  return kept.current.value;
}
