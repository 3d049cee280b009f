// The list's rules for changing the selection and the order: arrow keys, and where a dragged card
// lands. Pinned and unpinned sessions are two groups that a move never crosses.

export interface Ordered {
  id: string;
  pinned: boolean;
}

export type DropTarget = { id: string; edge: 'before' | 'after' } | { end: true };

export function sameDropTarget(a: DropTarget | null, b: DropTarget | null): boolean {
  if (a === null || b === null) return a === b;
  if ('end' in a || 'end' in b) return 'end' in a && 'end' in b;
  return a.id === b.id && a.edge === b.edge;
}

// The target under the pointer: the card there (and which half of it), or the list's empty space
// when `underId` is null. `sessions` is the full display order, not the filtered one.
export function dropTargetFor(sessions: readonly Ordered[], draggedId: string, underId: string | null, upperHalf: boolean): DropTarget | null {
  const dragged = sessions.find((session) => session.id === draggedId);
  if (!dragged) return null;
  if (underId === null) {
    const group = sessions.filter((session) => session.pinned === dragged.pinned);
    const last = group[group.length - 1];
    return last && last.id !== draggedId ? { end: true } : null;
  }
  const under = sessions.find((session) => session.id === underId);
  if (!under || under.id === draggedId || under.pinned !== dragged.pinned) return null;
  return { id: under.id, edge: upperHalf ? 'before' : 'after' };
}

// The `moveSession` call a drop makes: the session to move and the one to put it before (null
// for the end of its group), or null when the drop does nothing.
export function dropMove(sessions: readonly Ordered[], draggedId: string, target: DropTarget | null): { id: string; beforeId: string | null } | null {
  if (!target) return null;
  if ('end' in target) return { id: draggedId, beforeId: null };
  if (target.edge === 'before') return { id: draggedId, beforeId: target.id };
  const dragged = sessions.find((session) => session.id === draggedId);
  const index = sessions.findIndex((session) => session.id === target.id);
  const next = index >= 0 ? sessions[index + 1] : undefined;
  return { id: draggedId, beforeId: next && dragged && next.pinned === dragged.pinned ? next.id : null };
}

export type ListKeyStep = { kind: 'move'; id: string; delta: number } | { kind: 'select'; id: string } | { kind: 'none' };

// What an arrow key does in the list; null for keys the list leaves alone. Alt moves the selected
// session within its group, which makes no sense on a filtered list, so there it does nothing.
export function listKeyStep(key: string, alt: boolean, selectedId: string | null, matching: readonly Ordered[], filtering: boolean): ListKeyStep | null {
  if (key !== 'ArrowDown' && key !== 'ArrowUp') return null;
  const delta = key === 'ArrowDown' ? 1 : -1;
  if (alt) return selectedId !== null && !filtering ? { kind: 'move', id: selectedId, delta } : { kind: 'none' };
  const index = matching.findIndex((session) => session.id === selectedId);
  const next = matching[index + delta];
  return next ? { kind: 'select', id: next.id } : { kind: 'none' };
}
