// The hidden tree a screen reader walks instead of the canvas. Rendering an item for each of
// thousands of nodes would cost more than the drawing, so only a window around the selection is
// given: the root, the selected node and its ancestors, the first siblings of the selection and,
// for an open selected folder, its first children, in keyboard order.

import { sayNode } from './format';
import { ROOT_ID, type DocTree } from './tree';

export const ACCESS_SIBLINGS = 60;

export interface AccessItem {
  id: string;
  domId: string;
  level: number;
  position: number;
  siblings: number;
  selected: boolean;
  expanded: boolean | null;
  text: string;
}

export const accessItemId = (sessionId: string, nodeId: string) => `docgraph-${sessionId}-${encodeURIComponent(nodeId)}`;

// A node's siblings: its parent's folders, then its parent's documents.
function siblingsOf(tree: DocTree, id: string): string[] {
  const parent = tree.nodes.get(id)?.parent;
  const holder = parent === null || parent === undefined ? null : tree.nodes.get(parent);
  return holder ? [...holder.dirs, ...holder.docs] : [id];
}

export function accessWindow(tree: DocTree, order: readonly string[], selected: string | null, expanded: ReadonlySet<string>, sessionId: string): AccessItem[] {
  const place = new Map(order.map((id, index) => [id, index]));
  const focus = selected !== null && tree.nodes.has(selected) ? selected : ROOT_ID;
  const wanted = new Set<string>([ROOT_ID, focus]);
  for (let node = tree.nodes.get(focus); node && node.parent !== null; node = tree.nodes.get(node.parent)) wanted.add(node.parent);
  for (const id of siblingsOf(tree, focus).slice(0, ACCESS_SIBLINGS)) wanted.add(id);
  const open = tree.nodes.get(focus);
  if (open && open.kind !== 'doc' && expanded.has(focus)) for (const id of [...open.dirs, ...open.docs].slice(0, ACCESS_SIBLINGS)) wanted.add(id);
  return [...wanted]
    .filter((id) => place.has(id))
    .sort((a, b) => place.get(a)! - place.get(b)!)
    .map((id) => {
      const node = tree.nodes.get(id)!;
      const siblings = siblingsOf(tree, id);
      return {
        id,
        domId: accessItemId(sessionId, id),
        level: node.depth + 1,
        position: siblings.indexOf(id) + 1,
        siblings: siblings.length,
        selected: id === selected,
        expanded: node.kind === 'doc' ? null : expanded.has(id),
        text: sayNode(tree, id, expanded),
      };
    });
}
