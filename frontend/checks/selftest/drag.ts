// A mouse drag made of synthetic mouse events, the way the page's own drags see a person's: press
// on the source, a first move off it, then moves over the target until it shows that it would take
// the drop, and the release there.

import { SETTLE_MS } from './constants';
import { sleep } from './wait';

const STEP_MS = 30;
const HOVER_STEP_MS = 40;
const HOVER_LIMIT_MS = 3_000;
// Past the drag threshold on both axes.
const FIRST_MOVE = { x: 12, y: 7 } as const;
// Near the top of a tall element (a terminal), where its first row is.
const POINT_BELOW_TOP_PX = 12;

export interface DragOutcome {
  // The target showed the expected class before the release.
  highlighted: boolean;
  // The page drew its drag marker while the mouse moved.
  marker: boolean;
}

interface Point {
  x: number;
  y: number;
}

function pointOf(element: Element): Point {
  const box = element.getBoundingClientRect();
  return { x: box.left + box.width / 2, y: box.top + Math.min(POINT_BELOW_TOP_PX, box.height / 2) };
}

function mouse(type: 'mousedown' | 'mousemove' | 'mouseup', target: EventTarget, at: Point): void {
  target.dispatchEvent(
    new MouseEvent(type, {
      bubbles: true,
      cancelable: true,
      button: 0,
      buttons: type === 'mouseup' ? 0 : 1,
      clientX: at.x,
      clientY: at.y,
      view: window,
    }),
  );
}

// `target` is asked again on every move: the page may draw it anew while the drag runs.
export async function simulateDrag(source: Element, target: () => Element | null, highlight: string, markerSelector: string): Promise<DragOutcome> {
  const start = pointOf(source);
  mouse('mousedown', source, start);
  await sleep(STEP_MS);
  let last: Point = { x: start.x + FIRST_MOVE.x, y: start.y + FIRST_MOVE.y };
  let over: EventTarget = document.body;
  mouse('mousemove', over, last);
  await sleep(STEP_MS);
  let highlighted = false;
  let marker = document.querySelector(markerSelector) !== null;
  const until = Date.now() + HOVER_LIMIT_MS;
  while (!highlighted && Date.now() < until) {
    const element = target();
    if (element) {
      last = pointOf(element);
      over = element;
      mouse('mousemove', over, last);
    }
    marker ||= document.querySelector(markerSelector) !== null;
    highlighted = target()?.classList.contains(highlight) ?? false;
    if (!highlighted) await sleep(HOVER_STEP_MS);
  }
  marker ||= document.querySelector(markerSelector) !== null;
  mouse('mouseup', over, last);
  await sleep(SETTLE_MS);
  return { highlighted, marker };
}
