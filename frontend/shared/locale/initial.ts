// The locale a page starts in, chosen once at load.

import { readStored } from '../storage';

export const LANGUAGE_STORAGE_KEY = 'quenda_language';

export interface LocaleSources {
  shellLocale?: unknown; // the phone app's choice, which wins on the phone page
  stored?: string | null;
  languages?: readonly string[] | null; // the browser's preferred languages, first the most wanted
  language?: string | null;
}

export function initialLocaleTag(sources: LocaleSources): string {
  if (typeof sources.shellLocale === 'string' && sources.shellLocale !== '') return sources.shellLocale;
  if (sources.stored) return sources.stored;
  return sources.languages?.[0] || sources.language || 'pt-BR';
}

export function pageLocaleSources(): LocaleSources {
  const shell = (globalThis as { __QUENDA_SHELL__?: { locale?: unknown } }).__QUENDA_SHELL__;
  const navigator = typeof document === 'undefined' ? undefined : globalThis.navigator;
  return {
    shellLocale: shell?.locale,
    stored: readStored(LANGUAGE_STORAGE_KEY),
    languages: navigator?.languages ?? null,
    language: navigator?.language ?? null,
  };
}
