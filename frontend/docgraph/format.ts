// Numbers and counted texts of the graph, from the `terminal.docgraph` family of the catalogue.

import { getLocale, t } from '../shared/locale';
import { countedKey } from '../shared/locale/translate';

const whole = (value: number) => Math.max(0, Math.floor(Number.isFinite(value) ? value : 0));

export function formatCount(value: number): string {
  return whole(value).toLocaleString(getLocale());
}

export type CountedText =
  | 'docs'
  | 'folders'
  | 'subfolders'
  | 'issues'
  | 'moreIssues'
  | 'seconds'
  | 'bytes'
  | 'excludedSymlinkDirs'
  | 'excludedOutsideRoot'
  | 'excludedBrokenLinks'
  | 'excludedCacheDirs'
  | 'excludedInvalidNames';

export function countText(base: CountedText, value: number): string {
  const count = whole(value);
  return t(countedKey(`terminal.docgraph.${base}`, count), { count: count.toLocaleString(getLocale()) });
}

// The count inside a closed folder's disc: "12 mil" once the digits no longer fit.
export function badgeText(value: number): string {
  const count = whole(value);
  if (count < 10000) return count.toLocaleString(getLocale());
  return t('terminal.docgraph.badgeThousands', { count: Math.floor(count / 1000).toLocaleString(getLocale()) });
}

// The legend groups digits the Brazilian way in every interface language, so its columns of
// counts read the same whatever the language.
export function legendCount(value: number): string {
  return whole(value).toLocaleString('pt-BR');
}
