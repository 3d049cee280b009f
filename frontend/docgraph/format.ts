// Numbers and counted texts of the graph, from the `terminal.docgraph` family of the catalogue.

import { getLocale, t } from '../shared/locale';
import { countedKey } from '../shared/locale/translate';
import { ROOT_ID, type DocTree } from './tree';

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

export function sizeText(bytes: number): string {
  const size = whole(bytes);
  const oneDecimal = (value: number) => value.toLocaleString(getLocale(), { maximumFractionDigits: 1 });
  if (size < 1024) return countText('bytes', size);
  if (size < 1024 * 1024) return t('terminal.docgraph.sizeKb', { size: oneDecimal(size / 1024) });
  return t('terminal.docgraph.sizeMb', { size: oneDecimal(size / (1024 * 1024)) });
}

// "{date} às {time}" with a two-digit day and month, the full year and two-digit hours and
// minutes; nothing for a missing or invalid time.
export function modifiedText(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const when = new Date(ms);
  if (Number.isNaN(when.getTime())) return '';
  const locale = getLocale();
  const date = when.toLocaleDateString(locale, { day: '2-digit', month: '2-digit', year: 'numeric' });
  const time = when.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  return t('terminal.docgraph.modifiedAt', { date, time });
}

const REASONS: Record<string, string> = {
  denied: 'terminal.docgraph.reasonDenied',
  depth: 'terminal.docgraph.reasonDepth',
  limit: 'terminal.docgraph.reasonLimit',
  timeout: 'terminal.docgraph.reasonTimeout',
};

export function reasonText(code: string): string {
  return t(REASONS[code] ?? 'terminal.docgraph.reasonIo');
}

export function indexingHint(elapsedSeconds: number): string {
  if (!(elapsedSeconds >= 2)) return t('terminal.docgraph.indexingHint');
  return t('terminal.docgraph.indexingStill', { elapsed: countText('seconds', elapsedSeconds) });
}

const EXCLUDED: readonly [string, CountedText][] = [
  ['symlinkDirs', 'excludedSymlinkDirs'],
  ['outsideRoot', 'excludedOutsideRoot'],
  ['brokenLinks', 'excludedBrokenLinks'],
  ['cacheDirs', 'excludedCacheDirs'],
  ['invalidNames', 'excludedInvalidNames'],
];

// The entries left out by rule, as texts; vanished entries are never shown.
export function excludedTexts(excluded: Partial<Record<string, number>>): string[] {
  return EXCLUDED.filter(([field]) => whole(excluded[field] ?? 0) > 0).map(([field, text]) => countText(text, excluded[field]!));
}

export const POPOVER_ISSUES = 12;

// The issues the partial-read popover lists, and how many more there are: those listed beyond
// the first twelve and those the scan met but did not list.
export function popoverIssues<T>(listed: readonly T[], issuesTotal: number): { shown: T[]; more: number } {
  const beyond = Math.max(0, listed.length - POPOVER_ISSUES);
  const unlisted = Math.max(0, whole(issuesTotal) - listed.length);
  return { shown: listed.slice(0, POPOVER_ISSUES), more: beyond + unlisted };
}

// What a screen reader says for a node of the tree.
export function sayNode(tree: DocTree, id: string, expanded: ReadonlySet<string>): string {
  const node = tree.nodes.get(id);
  if (!node) return '';
  const rootName = tree.nodes.get(ROOT_ID)?.name ?? '';
  if (node.kind === 'doc') {
    const parent = node.parent === ROOT_ID ? rootName || t('terminal.docgraph.projectRoot') : node.parent!;
    return t('terminal.docgraph.sayDoc', { name: node.name, parent });
  }
  const state = t(expanded.has(id) ? 'terminal.docgraph.sayExpanded' : 'terminal.docgraph.sayCollapsed');
  const docs = countText('docs', node.docCount);
  return node.kind === 'root' ? t('terminal.docgraph.sayRoot', { name: rootName, docs, state }) : t('terminal.docgraph.sayDir', { name: node.name, docs, state });
}
