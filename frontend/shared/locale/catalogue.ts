// The shape of the message catalogue: per locale, one map from key to text, merged from the
// namespace maps in a fixed order. Merging refuses a key that two namespaces both define, since
// the later one would silently hide the earlier text.

export const LOCALES = ['pt-BR', 'en', 'es'] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = 'pt-BR';

export const NAMESPACES = ['connection', 'shared', 'desktop', 'mobile', 'native', 'terminal'] as const;
export type Namespace = (typeof NAMESPACES)[number];

export type Messages = Readonly<Record<string, string>>;
export type NamespaceMaps = Readonly<Partial<Record<Namespace, Messages>>>;
export type Catalogue = Readonly<Record<Locale, Messages>>;

export function mergeNamespaces(locale: Locale, maps: NamespaceMaps): Messages {
  const merged: Record<string, string> = Object.create(null);
  const owner = new Map<string, Namespace>();
  for (const namespace of NAMESPACES) {
    for (const [key, text] of Object.entries(maps[namespace] ?? {})) {
      const earlier = owner.get(key);
      if (earlier) throw new Error(`catalogue ${locale}: the key ${key} is in both ${earlier} and ${namespace}`);
      if (typeof text !== 'string') throw new Error(`catalogue ${locale}: the text of ${key} is not a string`);
      owner.set(key, namespace);
      merged[key] = text;
    }
  }
  return Object.freeze(merged);
}

export function buildCatalogue(sources: Readonly<Record<Locale, NamespaceMaps>>): Catalogue {
  const catalogue = {} as Record<Locale, Messages>;
  for (const locale of LOCALES) catalogue[locale] = mergeNamespaces(locale, sources[locale]);
  return Object.freeze(catalogue);
}

// Any tag to one of the three locales; everything that is neither English nor Spanish is pt-BR.
export function normalizeLocale(tag: unknown): Locale {
  const text = String(tag ?? '').trim().toLowerCase().replaceAll('_', '-');
  if (text === 'en' || text.startsWith('en-')) return 'en';
  if (text === 'es' || text.startsWith('es-')) return 'es';
  return DEFAULT_LOCALE;
}
