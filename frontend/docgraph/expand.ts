// Which folders are open, and the visible part of the tree that follows from it. The automatic
// choice opens the largest folders first within a budget of visible elements, and remembers each
// decision, so that a later scan never opens or closes a folder by itself.

import { ROOT_ID, type DocTree } from './tree';

export const EXPAND_BUDGET = 1500;

export type Bulk = 'all' | 'none' | null;

export interface Overrides {
  expanded: Set<string>;
  collapsed: Set<string>;
}

const compareText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// `decided` holds the decisions already taken and receives the new ones.
export function autoExpand(tree: DocTree, decided: Map<string, boolean>, budget: number = EXPAND_BUDGET): Set<string> {
  const open = new Set<string>();
  let used = 1;
  let frontier = [ROOT_ID];
  while (frontier.length > 0) {
    const next: string[] = [];
    const nodes = frontier.map((id) => tree.nodes.get(id)!).sort((a, b) => b.docCount - a.docCount || compareText(a.id, b.id));
    for (const node of nodes) {
      const cost = node.docs.length + node.dirs.length;
      let opened = decided.get(node.id);
      if (opened === undefined) {
        opened = node.id === ROOT_ID || used + cost <= budget;
        decided.set(node.id, opened);
      }
      if (!opened) continue;
      open.add(node.id);
      used += cost;
      next.push(...node.dirs);
    }
    frontier = next;
  }
  return open;
}

export function openFolders(tree: DocTree, bulk: Bulk, overrides: Overrides, decided: Map<string, boolean>): Set<string> {
  const isFolder = (id: string) => {
    const kind = tree.nodes.get(id)?.kind;
    return kind === 'dir' || kind === 'root';
  };
  let base: Set<string>;
  if (bulk === 'all') base = new Set([...tree.nodes.values()].filter((node) => node.kind !== 'doc').map((node) => node.id));
  else if (bulk === 'none') base = new Set([ROOT_ID]);
  else base = autoExpand(tree, decided);
  const open = new Set([...base].filter(isFolder));
  for (const id of overrides.expanded) if (isFolder(id)) open.add(id);
  for (const id of overrides.collapsed) if (id !== ROOT_ID) open.delete(id);
  open.add(ROOT_ID);
  return open;
}

export interface VisibleGraph {
  dirs: string[];
  docs: string[];
  links: { source: string; target: string }[];
  order: string[];
  hiddenDocs: number;
}

export function visibleGraph(tree: DocTree | null, open: ReadonlySet<string>): VisibleGraph {
  const graph: VisibleGraph = { dirs: [], docs: [], links: [], order: [], hiddenDocs: 0 };
  if (!tree || tree.docCount === 0) return graph;
  const visit = (id: string) => {
    const node = tree.nodes.get(id)!;
    graph.dirs.push(id);
    graph.order.push(id);
    if (!open.has(id)) return;
    for (const child of node.dirs) {
      graph.links.push({ source: id, target: child });
      visit(child);
    }
    graph.docs.push(...node.docs);
    graph.order.push(...node.docs);
  };
  visit(ROOT_ID);
  graph.hiddenDocs = tree.docCount - graph.docs.length;
  return graph;
}

// The node and every folder above it.
export function pathToRoot(tree: DocTree | null, id: string): Set<string> | null {
  let node = tree?.nodes.get(id);
  if (!tree || !node) return null;
  const path = new Set<string>();
  for (; node; node = node.parent === null ? undefined : tree.nodes.get(node.parent)) path.add(node.id);
  return path;
}
