// The page's message catalogue and current locale. Every visible text goes through `t`.

import { writeStored } from '../storage';
import { hasMessage, countedKey, type MessageValues } from './translate';
import { createLocaleStore } from './store';
import { initialLocaleTag, pageLocaleSources, LANGUAGE_STORAGE_KEY } from './initial';
import { catalogue } from './messages';
import type { Locale } from './catalogue';

export { LOCALES, normalizeLocale, type Locale } from './catalogue';
export type { MessageValues } from './translate';

export const localeStore = createLocaleStore(catalogue, initialLocaleTag(pageLocaleSources()));

function applyToDocument(locale: Locale): void {
  if (typeof document === 'undefined') return;
  document.documentElement.lang = locale;
  document.documentElement.dataset.locale = locale;
}

applyToDocument(localeStore.getLocale());

export const t = (key: string, values?: MessageValues): string => localeStore.t(key, values);

export const getLocale = (): Locale => localeStore.getLocale();

// The language choice of the page: made current, stored (also when it already was current, so a
// stored tag always matches what the user picked last) and applied to the document.
export function setLocale(tag: unknown): Locale {
  const locale = localeStore.setLocale(tag);
  writeStored(LANGUAGE_STORAGE_KEY, locale);
  applyToDocument(locale);
  return locale;
}

export const hasKey = (key: string): boolean => hasMessage(catalogue, key);

// `<base>One` for a count of one, `<base>Many` otherwise, with the count among the values.
export function tCount(base: string, count: number, values?: MessageValues): string {
  return t(countedKey(base, count), { ...values, count });
}

// A key made of a fixed prefix and a word that comes from the native side (a git status, an agent
// id). The native side may send a word this page does not know yet; that must show as the word
// itself (or the given fallback) rather than throw and take the view down with it.
export function tWord(prefix: string, word: string, fallback: string = word, values?: MessageValues): string {
  const key = `${prefix}${word}`;
  return hasKey(key) ? t(key, values) : fallback;
}
