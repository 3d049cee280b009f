// Searching the tree by folded name and path: an exact name first, then names that start with the
// query, names that hold it, paths that hold it, paths that hold every word, and last paths that
// hold its characters in order.

import { foldText, type DocNode, type DocTree } from './tree';

export interface SearchHit {
  id: string;
  score: number;
}

// Scores above this are highlighted in the graph; a bare subsequence is only listed.
export const MATCH_THRESHOLD = 100;

function subsequence(needle: string, haystack: string): boolean {
  let at = 0;
  for (const char of needle) {
    at = haystack.indexOf(char, at);
    if (at < 0) return false;
    at += char.length;
  }
  return true;
}

export function scoreNode(node: DocNode, query: string, words: readonly string[], letters: string): number {
  const { key, pathKey } = node;
  if (key === query) return 1000;
  if (key.startsWith(query)) return 800 - Math.min(key.length, 200);
  if (key.includes(query)) return 600 - Math.min(key.length, 200);
  if (pathKey.includes(query)) return 400 - Math.min(pathKey.length, 300);
  if (words.length > 1 && words.every((word) => pathKey.includes(word))) return 300 - Math.min(pathKey.length, 250);
  if (letters !== '' && subsequence(letters, pathKey)) return Math.max(1, 100 - Math.min(pathKey.length, 99));
  return 0;
}

const compareText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

function scored(tree: DocTree, query: string, includeDirs: boolean): SearchHit[] {
  const words = query.split(/\s+/).filter((word) => word !== '');
  const letters = query.replace(/\s+/g, '');
  const hits: SearchHit[] = [];
  for (const node of tree.nodes.values()) {
    if (node.kind === 'root' || (node.kind === 'dir' && !includeDirs)) continue;
    const score = scoreNode(node, query, words, letters);
    if (score > 0) hits.push({ id: node.id, score });
  }
  return hits;
}

export function searchDocs(tree: DocTree | null, query: string, { limit = 50, includeDirs = true }: { limit?: number; includeDirs?: boolean } = {}): SearchHit[] {
  if (!tree) return [];
  const wanted = foldText(query).trim();
  if (wanted === '') {
    return [...tree.nodes.values()]
      .filter((node) => node.kind === 'doc')
      .sort((a, b) => compareText(a.pathKey, b.pathKey) || compareText(a.id, b.id))
      .slice(0, limit)
      .map((node) => ({ id: node.id, score: 0 }));
  }
  const kind = (id: string) => (tree.nodes.get(id)!.kind === 'doc' ? 0 : 1);
  return scored(tree, wanted, includeDirs)
    .sort((a, b) => b.score - a.score || kind(a.id) - kind(b.id) || a.id.length - b.id.length || compareText(a.id, b.id))
    .slice(0, limit);
}

// The ids highlighted for a query: every node scoring above the threshold, or null for no query.
export function matchSet(tree: DocTree | null, query: string): Set<string> | null {
  const wanted = foldText(query).trim();
  if (wanted === '' || !tree) return null;
  return new Set(scored(tree, wanted, true).filter((hit) => hit.score > MATCH_THRESHOLD).map((hit) => hit.id));
}
