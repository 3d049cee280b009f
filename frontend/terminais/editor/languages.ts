// Which language an editor gets for a file name: the language table of the editor's language
// data (grammar packages and line-based modes), matched by whole file name first and then by the
// text after the last dot, case-sensitively; each language is loaded on first use and kept.

import type { LanguageSupport } from '@codemirror/language';
import { LanguageDescription } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { baseNameOf } from './kinds';

export const LANGUAGE_TABLE: readonly LanguageDescription[] = languages;

export function describeLanguage(name: string): LanguageDescription | null {
  return LanguageDescription.matchFilename(languages, baseNameOf(name));
}

// A failed load means plain text, as a name that matches nothing does.
export async function languageFor(name: string): Promise<LanguageSupport | null> {
  const description = describeLanguage(name);
  if (!description) return null;
  try {
    return await description.load();
  } catch (error) {
    console.error('[terminais/editor]', `linguagem ${description.name} não carregou:`, error);
    return null;
  }
}
