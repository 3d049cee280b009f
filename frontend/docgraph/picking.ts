// Which node of the scene lies under a screen point, and where a node is. Folders are hit on their
// hub, documents on a small circle; the tolerance grows as the drawing shrinks, so small nodes
// stay easy to hit.

import type { Scene, View } from './layout';

export const DOC_HIT_RADIUS = 3.5;
export const DOC_EXTENT = 7;

export interface Picked {
  kind: 'dir' | 'doc';
  id: string;
  at: number;
}

const tolerance = (radius: number, scale: number) => Math.max(3, 12 - radius * scale);

export function pick(scene: Scene, view: View, point: { x: number; y: number }): Picked | null {
  const wx = (point.x - view.x) / view.s;
  const wy = (point.y - view.y) / view.s;
  let best: Picked | null = null;
  let bestDistance = Infinity;
  const consider = (candidate: Picked, centreX: number, centreY: number, radius: number) => {
    const distance = Math.max(0, Math.hypot(wx - centreX, wy - centreY) - radius) * view.s;
    // Strictly nearer only: folders are looked at first and win a tie.
    if (distance <= tolerance(radius, view.s) && distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  };
  scene.dirs.forEach((dir, at) => consider({ kind: 'dir', id: dir.id, at }, dir.sim.x, dir.sim.y, dir.sim.hub));
  scene.docs.forEach((doc, at) => {
    const dir = scene.dirs[doc.dir]!.sim;
    consider({ kind: 'doc', id: doc.id, at }, dir.x + doc.dx, dir.y + doc.dy, DOC_HIT_RADIUS);
  });
  return best;
}

// The centre and extent of a node in world units: the circle for a folder, the glyph for a
// document.
export function locate(scene: Scene, id: string): { x: number; y: number; r: number } | null {
  const entry = scene.index.get(id);
  if (!entry) return null;
  if (entry.kind === 'dir') {
    const sim = scene.dirs[entry.at]!.sim;
    return { x: sim.x, y: sim.y, r: sim.R };
  }
  const doc = scene.docs[entry.at]!;
  const sim = scene.dirs[doc.dir]!.sim;
  return { x: sim.x + doc.dx, y: sim.y + doc.dy, r: DOC_EXTENT };
}
