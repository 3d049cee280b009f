// The lookup behind `t`: the key's text in the locale, else in pt-BR, with `{name}` placeholders
// filled. A key or value that is missing is a fault of the calling code, so it throws there.

import { DEFAULT_LOCALE, normalizeLocale, type Catalogue } from './catalogue';

export type MessageValues = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{([A-Za-z][A-Za-z0-9]*)\}/g;

export function hasMessage(catalogue: Catalogue, key: string): boolean {
  return Object.hasOwn(catalogue[DEFAULT_LOCALE], key);
}

export function translateIn(catalogue: Catalogue, locale: unknown, key: string, values?: MessageValues): string {
  const messages = catalogue[normalizeLocale(locale)];
  const fallback = catalogue[DEFAULT_LOCALE];
  const text = Object.hasOwn(messages, key) ? messages[key] : Object.hasOwn(fallback, key) ? fallback[key] : undefined;
  if (text === undefined) throw new Error(`Missing i18n key: ${key}`);
  // One pass over the text, so an inserted value is never scanned for placeholders again.
  return text.replace(PLACEHOLDER, (_whole, name: string) => {
    const value = values && Object.hasOwn(values, name) ? values[name] : undefined;
    if (value === undefined) throw new Error(`Missing i18n value: ${key}.${name}`);
    return String(value);
  });
}

// Counted texts live under two keys, `<base>One` and `<base>Many`; the count fills `{count}`.
export function countedKey(base: string, count: number): string {
  return `${base}${count === 1 ? 'One' : 'Many'}`;
}
