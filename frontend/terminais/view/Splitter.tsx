// The bar between two parts of the Terminals view that the user drags to share the room between
// them: vertical between columns, horizontal between the editor and the terminal. It only reports
// what the pointer and the keys do; the owner decides what that means and when to store it, so a
// drag can stay a live style change until it ends.

import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from 'react';

export type SplitterOrientation = 'vertical' | 'horizontal';

// How far one arrow key moves the bar, in pixels.
export const SPLITTER_KEY_STEP = 16;

const RESIZING_CLASS: Readonly<Record<SplitterOrientation, string>> = {
  vertical: 'is-col-resizing',
  horizontal: 'is-row-resizing',
};

export interface SplitterProps {
  orientation: SplitterOrientation;
  label: string;
  // The pointer's distance from where the drag started (x for vertical, y for horizontal) with the
  // move that caused it; `null` once the drag is over (released, cancelled or capture lost). A press
  // that never moved is a click, not a drag, and reports nothing.
  onDrag: (offset: number | null, event: PointerEvent<HTMLDivElement>) => void;
  // An arrow key: −16 towards the start (left or up), +16 towards the end.
  onStep: (delta: number) => void;
  // Double-click or Enter.
  onReset: () => void;
}

interface DragStart {
  pointerId: number;
  origin: number;
  moved: boolean;
}

function clearResizing(): void {
  document.body.classList.remove(RESIZING_CLASS.vertical, RESIZING_CLASS.horizontal);
}

export function Splitter({ orientation, label, onDrag, onStep, onReset }: SplitterProps) {
  const drag = useRef<DragStart | null>(null);
  const coordinate = (event: PointerEvent<HTMLDivElement>) => (orientation === 'vertical' ? event.clientX : event.clientY);

  // A splitter removed in the middle of a drag must not leave the whole page in resize mode.
  useEffect(
    () => () => {
      if (drag.current) clearResizing();
    },
    [],
  );

  const start = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the drag still follows it while over the bar.
    }
    drag.current = { pointerId: event.pointerId, origin: coordinate(event), moved: false };
    document.body.classList.add(RESIZING_CLASS[orientation]);
  };

  const move = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    current.moved = true;
    onDrag(coordinate(event) - current.origin, event);
  };

  const finish = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    drag.current = null;
    if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    clearResizing();
    if (current.moved) onDrag(null, event);
  };

  const key = (event: KeyboardEvent<HTMLDivElement>) => {
    const [back, forward] = orientation === 'vertical' ? ['ArrowLeft', 'ArrowRight'] : ['ArrowUp', 'ArrowDown'];
    if (event.key === back || event.key === forward) {
      event.preventDefault();
      onStep(event.key === back ? -SPLITTER_KEY_STEP : SPLITTER_KEY_STEP);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      onReset();
    }
  };

  return (
    <div
      role="separator"
      aria-orientation={orientation}
      aria-label={label}
      tabIndex={0}
      className={`terminais-splitter terminais-splitter--${orientation}`}
      onPointerDown={start}
      onPointerMove={move}
      onPointerUp={finish}
      onPointerCancel={finish}
      onLostPointerCapture={finish}
      onDoubleClick={onReset}
      onKeyDown={key}
    >
      <span className="terminais-splitter__grip" aria-hidden="true" />
    </div>
  );
}
