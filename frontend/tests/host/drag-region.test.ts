import { describe, expect, it } from 'vitest';
import { DRAG_REGION_ATTRIBUTE, inDragRegion, type DragRegionNode } from '../../shared/host/drag-region';

// A chain of elements from the outermost to the pressed one; each entry is the attribute value or null.
function chain(...values: (string | null)[]): DragRegionNode {
  let parent: DragRegionNode | null = null;
  for (const value of values) {
    const attributes = new Map<string, string>(value === null ? [] : [[DRAG_REGION_ATTRIBUTE, value]]);
    parent = { getAttribute: (name) => attributes.get(name) ?? null, parentElement: parent };
  }
  return parent!;
}

describe('which pressed elements move the window', () => {
  it.each<[string, (string | null)[], boolean]>([
    ['the region element itself', [null, ''], true],
    ['a deep region itself', ['deep'], true],
    ['a child of a deep region', ['deep', null], true],
    ['a grandchild of a deep region', ['deep', null, null], true],
    ['a child of a shallow region', ['', null], false],
    ['a child of a region with another value', ['self', null], false],
    ['an element outside any region', [null, null], false],
  ])('%s is misjudged', (_case, values, expected) => {
    expect(inDragRegion(chain(...values))).toBe(expected);
  });
});
