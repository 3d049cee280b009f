// The page-wide copy of the usage bar's preferences, kept in step with the native side: filled
// once from `notch_state`, then replaced by every "notch://prefs". The shell's notch actions, the
// toolbar's show-bar button and the Preferences overlay go through it.

import { useSyncExternalStore } from 'react';
import { invoke, isNativeWindow, listen } from '../../shared/native';
import { isRecord } from '../../shared/values';
import { readUsageProfiles, type UsageProfile } from './panel';
import { notchVisibility, type NotchPreferences, type NotchVisibility } from './prefs';

export { NOTCH_VISIBILITIES, notchVisibility, type NotchVisibility } from './prefs';

// As the native side sent them; readers normalise what they use.
export type NotchPrefs = Readonly<Record<string, unknown>>;

export interface NotchSnapshot {
  prefs: NotchPrefs | null;
  profiles: readonly UsageProfile[]; // every discovered account, hidden ones included
}

export interface NotchCalls {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<unknown>;
  native(): boolean;
}

export function createNotchStore(calls: NotchCalls) {
  let snapshot: NotchSnapshot = { prefs: null, profiles: [] };
  let subscribed = false;
  const listeners = new Set<{ listener: () => void }>();

  const replace = (next: Partial<NotchSnapshot>): void => {
    snapshot = { ...snapshot, ...next };
    for (const entry of [...listeners]) {
      try {
        entry.listener();
      } catch (error) {
        console.error('[notch]', error);
      }
    }
  };

  const store = {
    snapshot: (): NotchSnapshot => snapshot,
    listen(listener: () => void): () => void {
      const entry = { listener };
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
    // Once per page, and only in the desktop window. A failed first read leaves the store empty
    // until the native side sends its preferences.
    async subscribe(): Promise<void> {
      if (subscribed || !calls.native()) return;
      subscribed = true;
      await calls
        .listen('notch://prefs', (payload) => replace({ prefs: isRecord(payload) ? payload : null }))
        .catch((error: unknown) => console.error('[notch]', error));
      try {
        const state = await calls.invoke('notch_state');
        const record = isRecord(state) ? state : {};
        replace({
          prefs: isRecord(record.prefs) ? record.prefs : null,
          profiles: readUsageProfiles(record.allProfiles),
        });
      } catch (error) {
        console.error('[notch]', error);
      }
    },
    state: (): Promise<unknown> => calls.invoke('notch_state'),
    // The saved preferences, as the native side answers them; a failure goes to the caller and
    // changes nothing here.
    async setPrefs(next: NotchPreferences): Promise<NotchPrefs> {
      const answer = await calls.invoke('notch_set_prefs', { next });
      const saved: NotchPrefs = isRecord(answer) ? answer : (next as unknown as NotchPrefs);
      replace({ prefs: saved });
      return saved;
    },
    async setVisibility(visibility: NotchVisibility): Promise<unknown> {
      const answer = await calls.invoke('notch_set_visibility', { visibility });
      const word = answer ?? visibility;
      if (snapshot.prefs) replace({ prefs: { ...snapshot.prefs, visibility: word } });
      return word;
    },
    // An open bar collapses; a collapsed or hidden one opens.
    async toggle(): Promise<unknown> {
      let current: NotchVisibility;
      if (snapshot.prefs) {
        current = notchVisibility(snapshot.prefs);
      } else {
        const state = await calls.invoke('notch_state').catch(() => null);
        current = notchVisibility(isRecord(state) && isRecord(state.prefs) ? state.prefs : null);
      }
      return store.setVisibility(current === 'open' ? 'collapsed' : 'open');
    },
  };
  return store;
}

export type NotchStore = ReturnType<typeof createNotchStore>;

export const notchStore = createNotchStore({ invoke, listen: (event, handler) => listen(event, handler), native: isNativeWindow });

// The preferences and every discovered account, drawn again on every change.
export function useNotchPrefs(): NotchSnapshot {
  return useSyncExternalStore(notchStore.listen, notchStore.snapshot);
}

// The stored visibility, or none while the native side has not told it.
export function useNotchStoredVisibility(): NotchVisibility | null {
  const { prefs } = useNotchPrefs();
  return prefs ? notchVisibility(prefs) : null;
}
