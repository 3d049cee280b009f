// Elements that move the window when pressed. The attribute marks the element itself; the value
// "deep" extends the region to everything inside it.

export const DRAG_REGION_ATTRIBUTE = 'data-quenda-drag-region';

export interface DragRegionNode {
  getAttribute(name: string): string | null;
  readonly parentElement: DragRegionNode | null;
}

export function inDragRegion(target: DragRegionNode | null): boolean {
  if (!target) return false;
  if (target.getAttribute(DRAG_REGION_ATTRIBUTE) !== null) return true;
  for (let node = target.parentElement; node; node = node.parentElement) {
    if (node.getAttribute(DRAG_REGION_ATTRIBUTE) === 'deep') return true;
  }
  return false;
}
