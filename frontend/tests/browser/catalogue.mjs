// The page's texts as the tests expect to see them: looked up in the catalogue files, so a
// reworded text does not break a test that is about behaviour.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const locales = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'shared', 'i18n', 'locales');
const cache = new Map();

function messages(locale) {
  if (!cache.has(locale)) {
    const folder = join(locales, locale);
    const merged = {};
    for (const file of readdirSync(folder).filter((name) => name.endsWith('.json'))) {
      Object.assign(merged, JSON.parse(readFileSync(join(folder, file), 'utf8')));
    }
    cache.set(locale, merged);
  }
  return cache.get(locale);
}

export function text(key, locale = 'pt-BR') {
  const found = messages(locale)[key];
  if (typeof found !== 'string') throw new Error(`the catalogue of ${locale} has no ${key}`);
  return found;
}
