// What a key does on the graph, given the keyboard order and the selection. Kept apart from the
// event binding so the navigation rules read as one table.

import { ROOT_ID, type DocTree } from './tree';

export interface GraphKeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export type KeyAction =
  | { kind: 'select'; id: string }
  | { kind: 'toggle' | 'open' | 'preview' | 'menu'; id: string }
  | { kind: 'zoom'; factor: number }
  | { kind: 'focusSearch' | 'fit' | 'center' | 'escape' };

export const KEY_ZOOM = 1.35;

export interface KeyContext {
  order: readonly string[];
  selected: string | null;
  tree: DocTree;
  expanded: ReadonlySet<string>;
}

// The action of a key, or null when the graph leaves the key alone.
export function graphKey(press: GraphKeyPress, { order, selected, tree, expanded }: KeyContext): KeyAction | null {
  const key = press.key;
  if (press.ctrlKey || press.metaKey) return key === 'f' || key === 'F' ? { kind: 'focusSearch' } : null;
  if (order.length === 0) return null;
  const at = selected === null ? -1 : order.indexOf(selected);
  const node = at < 0 ? null : tree.nodes.get(order[at]!) ?? null;
  const first: KeyAction = { kind: 'select', id: order[0]! };
  const isFolder = node !== null && node.kind !== 'doc';
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? first : { kind: 'select', id: order[Math.min(order.length - 1, at + 1)]! };
    case 'ArrowUp':
      return at < 0 ? first : { kind: 'select', id: order[Math.max(0, at - 1)]! };
    case 'Home':
      return first;
    case 'End':
      return { kind: 'select', id: order.at(-1)! };
    case 'ArrowLeft':
      if (!node) return first;
      if (node.kind === 'dir' && expanded.has(node.id)) return { kind: 'toggle', id: node.id };
      return node.parent === null ? { kind: 'select', id: node.id } : { kind: 'select', id: node.parent };
    case 'ArrowRight':
      if (!node) return first;
      if (node.kind === 'doc') return { kind: 'select', id: node.id };
      if (!expanded.has(node.id)) return { kind: 'toggle', id: node.id };
      return { kind: 'select', id: order[Math.min(order.length - 1, at + 1)]! };
    case 'Enter':
      if (!node) return null;
      if (node.kind === 'doc') return { kind: press.altKey ? 'preview' : 'open', id: node.id };
      return node.id === ROOT_ID ? null : { kind: 'toggle', id: node.id };
    case ' ':
      return isFolder && node.id !== ROOT_ID ? { kind: 'toggle', id: node.id } : null;
    case '+':
    case '=':
      return { kind: 'zoom', factor: KEY_ZOOM };
    case '-':
    case '_':
      return { kind: 'zoom', factor: 1 / KEY_ZOOM };
    case '0':
      return { kind: 'fit' };
    case 'c':
      return { kind: 'center' };
    case '/':
      return { kind: 'focusSearch' };
    case 'F10':
      return press.shiftKey && node ? { kind: 'menu', id: node.id } : null;
    case 'Escape':
      return { kind: 'escape' };
    default:
      return null;
  }
}
