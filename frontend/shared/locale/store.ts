// The page's current locale and who to tell when it changes.

import { normalizeLocale, type Catalogue, type Locale } from './catalogue';
import { translateIn, type MessageValues } from './translate';

export interface LocaleStore {
  getLocale(): Locale;
  // Makes the tag current without storing it or touching the document; answers the current tag.
  setLocale(tag: unknown): Locale;
  subscribe(listener: (locale: Locale) => void): () => void;
  t(key: string, values?: MessageValues): string;
}

export function createLocaleStore(catalogue: Catalogue, initial: unknown): LocaleStore {
  let current = normalizeLocale(initial);
  const listeners = new Set<{ listener: (locale: Locale) => void }>();
  return {
    getLocale: () => current,
    setLocale(tag) {
      const next = normalizeLocale(tag);
      if (next === current) return current;
      current = next;
      for (const entry of [...listeners]) {
        if (listeners.has(entry)) entry.listener(current);
      }
      return current;
    },
    subscribe(listener) {
      // Each subscription is its own entry, so subscribing one function twice calls it twice.
      const entry = { listener };
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
    t: (key, values) => translateIn(catalogue, current, key, values),
  };
}
