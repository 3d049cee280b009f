// Files dropped on the window. Some web views report the drop position in physical pixels; a
// position far outside the page on a high-density screen is taken as such and brought back to
// page pixels.

import { hostBinding } from './host';
import type { Unlisten } from './facade';

export interface DropPosition {
  x: number;
  y: number;
}

export interface ViewMetrics {
  ratio: number; // device pixel ratio, 1 when unknown
  width: number; // inner width of the window in page pixels
  height: number;
}

export function correctDropPosition(position: unknown, view: ViewMetrics): DropPosition | null {
  if (typeof position !== 'object' || position === null) return null;
  const { x, y } = position as { x?: unknown; y?: unknown };
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  const ratio = Number.isFinite(view.ratio) && view.ratio > 0 ? view.ratio : 1;
  if (ratio > 1 && (x > view.width * 1.5 || y > view.height * 1.5)) return { x: x / ratio, y: y / ratio };
  return { x, y };
}

export type DropHandler = (payload: Record<string, unknown> & { position: DropPosition | null }) => void;

export async function onFileDrop(handler: DropHandler): Promise<Unlisten> {
  const host = hostBinding();
  if (!host) return () => {};
  return host.webview.onDragDropEvent((record) => {
    const payload = typeof record.payload === 'object' && record.payload !== null ? (record.payload as Record<string, unknown>) : {};
    const view = { ratio: window.devicePixelRatio || 1, width: window.innerWidth, height: window.innerHeight };
    handler({ ...payload, position: correctDropPosition(payload.position, view) });
  });
}
