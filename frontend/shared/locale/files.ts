// The catalogue from its data files: one flat JSON map per locale and namespace, at
// `locales/<locale>/<namespace>.json`.

import { LOCALES, NAMESPACES, buildCatalogue, type Catalogue, type Locale, type Messages, type Namespace, type NamespaceMaps } from './catalogue';

const FILE = /\/locales\/([^/]+)\/([^/]+)\.json$/;

export function catalogueFromFiles(files: Readonly<Record<string, unknown>>): Catalogue {
  const sources = Object.fromEntries(LOCALES.map((locale) => [locale, {} as Record<Namespace, Messages>])) as Record<
    Locale,
    Record<Namespace, Messages>
  >;
  for (const [path, content] of Object.entries(files)) {
    const match = FILE.exec(path);
    const locale = match?.[1] as Locale | undefined;
    const namespace = match?.[2] as Namespace | undefined;
    if (!locale || !LOCALES.includes(locale)) throw new Error(`catalogue file ${path}: not under a known locale`);
    if (!namespace || !NAMESPACES.includes(namespace)) throw new Error(`catalogue file ${path}: not a known namespace`);
    if (typeof content !== 'object' || content === null || Array.isArray(content)) {
      throw new Error(`catalogue file ${path}: not a map from key to text`);
    }
    sources[locale][namespace] = content as Messages;
  }
  return buildCatalogue(sources as Record<Locale, NamespaceMaps>);
}
