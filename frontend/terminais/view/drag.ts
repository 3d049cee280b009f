// Dragging with the mouse inside the page: session cards onto other places in the list, explorer
// entries onto sessions, and explorer paths out to the operating system at the window's edge.
// HTML drag and drop is not used because the web view hands its drops to the native side; mouse
// events keep the whole gesture in the page. One drag runs at a time for the whole page.

import { errorCode, onDragOutEnd, startDragOut, type Unlisten } from '../../shared/native';
import { messageOf } from '../workspace';

export type DragKind = 'session' | 'path';

export interface PointerDragEvent {
  type: 'move' | 'drop' | 'cancel' | 'end';
  kind: DragKind;
  id: string | null;
  path: string | null;
  dir: boolean; // the dragged path is a folder
  x: number; // viewport pixels
  y: number;
  alt: boolean;
}

export interface DragItem {
  label: string;
  kind?: DragKind;
  id?: string | null;
  path?: string | null;
  dir?: boolean;
}

export interface PressEvent {
  button: number;
  clientX: number;
  clientY: number;
}

export type PointerDragListener = (event: PointerDragEvent) => void;

// A move shorter than this on both axes is still a click.
export const DRAG_THRESHOLD_PX = 4;
// The click that ends a drag arrives right after the mouse up; this long after, clicks count again.
export const CLICK_GUARD_MS = 120;
// How long a path handed to the operating system is still recognised when it comes back.
export const DRAG_OUT_MEMORY_MS = 60_000;
const LABEL_OFFSET_X = 14;
const LABEL_OFFSET_Y = 12;

export interface DragLabel {
  moveTo(x: number, y: number): void;
  remove(): void;
}

// What a drag needs of the page. The browser one is below; the unit tests give one over a bare
// event target.
export interface DragPage {
  events: EventTarget;
  size(): { width: number; height: number };
  showLabel(text: string): DragLabel;
  markDragging(on: boolean): void;
  now(): number;
  dragOut(paths: readonly string[]): Promise<boolean>;
  onDragOutEnd(handler: () => void): Promise<Unlisten>;
}

interface Drag {
  item: Required<DragItem>;
  startX: number;
  startY: number;
  lastX: number;
  lastY: number;
  alt: boolean;
  active: boolean;
  label: DragLabel | null;
}

type PointerLike = Event & { clientX?: number; clientY?: number; buttons?: number; altKey?: boolean };

export class PointerDrags {
  private drag: Drag | null = null;
  private lastEnd = 0;
  private draggedOut: { path: string; since: number } | null = null;
  private endListenerInstalled = false;
  private readonly listeners = new Set<PointerDragListener>();

  constructor(private readonly page: DragPage) {}

  start(event: PressEvent, item: DragItem): void {
    if (event.button !== 0 || this.drag) return;
    this.drag = {
      item: { label: item.label, kind: item.kind ?? 'path', id: item.id ?? null, path: item.path ?? null, dir: item.dir ?? false },
      startX: event.clientX,
      startY: event.clientY,
      lastX: event.clientX,
      lastY: event.clientY,
      alt: false,
      active: false,
      label: null,
    };
    this.page.events.addEventListener('mousemove', this.onMove, true);
    this.page.events.addEventListener('mouseup', this.onUp, true);
    this.page.events.addEventListener('keydown', this.onKey, true);
  }

  listen(listener: PointerDragListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  justDragged(): boolean {
    return this.lastEnd > 0 && this.page.now() - this.lastEnd < CLICK_GUARD_MS;
  }

  draggedOutPath(): string | null {
    if (this.draggedOut && this.page.now() - this.draggedOut.since >= DRAG_OUT_MEMORY_MS) this.draggedOut = null;
    return this.draggedOut?.path ?? null;
  }

  private readonly onMove = (event: Event): void => {
    const drag = this.drag;
    if (!drag) return;
    const move = event as PointerLike;
    const x = move.clientX ?? drag.lastX;
    const y = move.clientY ?? drag.lastY;
    drag.lastX = x;
    drag.lastY = y;
    drag.alt = Boolean(move.altKey);
    // A button let go outside the window never sends its mouse up here.
    if (!move.buttons) {
      this.finish('cancel');
      return;
    }
    if (!drag.active) {
      if (Math.abs(x - drag.startX) < DRAG_THRESHOLD_PX && Math.abs(y - drag.startY) < DRAG_THRESHOLD_PX) return;
      drag.active = true;
      drag.label = this.page.showLabel(drag.item.label);
      this.page.markDragging(true);
    }
    const { width, height } = this.page.size();
    if (drag.item.kind === 'path' && drag.item.path && (x <= 0 || y <= 0 || x >= width || y >= height)) {
      const path = drag.item.path;
      this.finish('cancel');
      this.handOut(path);
      return;
    }
    event.preventDefault();
    drag.label?.moveTo(Math.round(x + LABEL_OFFSET_X), Math.round(y + LABEL_OFFSET_Y));
    this.send('move', drag);
  };

  private readonly onUp = (event: Event): void => {
    const drag = this.drag;
    if (!drag) return;
    const up = event as PointerLike;
    drag.lastX = up.clientX ?? drag.lastX;
    drag.lastY = up.clientY ?? drag.lastY;
    drag.alt = Boolean(up.altKey);
    this.finish('drop');
  };

  private readonly onKey = (event: Event): void => {
    if ((event as KeyboardEvent).key === 'Escape') this.finish('cancel');
  };

  private finish(type: 'drop' | 'cancel'): void {
    const drag = this.drag;
    if (!drag) return;
    if (drag.active) {
      this.send(type, drag);
      this.send('end', drag);
      this.lastEnd = this.page.now();
    }
    drag.label?.remove();
    if (drag.active) this.page.markDragging(false);
    this.page.events.removeEventListener('mousemove', this.onMove, true);
    this.page.events.removeEventListener('mouseup', this.onUp, true);
    this.page.events.removeEventListener('keydown', this.onKey, true);
    this.drag = null;
  }

  private send(type: PointerDragEvent['type'], drag: Drag): void {
    const event: PointerDragEvent = { type, kind: drag.item.kind, id: drag.item.id, path: drag.item.path, dir: drag.item.dir, x: drag.lastX, y: drag.lastY, alt: drag.alt };
    for (const listener of [...this.listeners]) {
      try {
        listener(event);
      } catch (error) {
        console.error('[terminais/arraste]', error);
      }
    }
  }

  private handOut(path: string): void {
    const handed = { path, since: this.page.now() };
    this.draggedOut = handed;
    const forget = () => {
      if (this.draggedOut === handed) this.draggedOut = null;
    };
    if (!this.endListenerInstalled) {
      this.endListenerInstalled = true;
      this.page
        .onDragOutEnd(() => {
          this.draggedOut = null;
        })
        .catch(() => {
          this.endListenerInstalled = false;
        });
    }
    this.page.dragOut([path]).then(
      (started) => {
        if (!started) forget();
      },
      (error: unknown) => {
        forget();
        if (errorCode(error) !== 'gesture') console.error('[terminais/arraste] Arraste nativo recusado:', messageOf(error));
      },
    );
  }
}

export function browserDragPage(): DragPage {
  return {
    events: window,
    size: () => ({ width: window.innerWidth, height: window.innerHeight }),
    showLabel(text) {
      const element = document.createElement('div');
      element.className = 'terminais-ghost';
      element.textContent = text;
      document.body.appendChild(element);
      return {
        moveTo(x, y) {
          element.style.transform = `translate(${x}px, ${y}px)`;
        },
        remove: () => element.remove(),
      };
    },
    markDragging: (on) => document.body.classList.toggle('is-dragging-path', on),
    now: () => Date.now(),
    dragOut: (paths) => startDragOut(paths),
    onDragOutEnd: (handler) => onDragOutEnd(handler),
  };
}

let pageDrags: PointerDrags | null = null;
const drags = (): PointerDrags => (pageDrags ??= new PointerDrags(browserDragPage()));

export const startPointerDrag = (event: PressEvent, item: DragItem): void => drags().start(event, item);
export const onPointerDrag = (listener: PointerDragListener): (() => void) => drags().listen(listener);
export const justDragged = (): boolean => drags().justDragged();
export const draggedOutPath = (): string | null => drags().draggedOutPath();

export function pointInside(element: Element | null | undefined, x: number, y: number): boolean {
  if (!element) return false;
  const box = element.getBoundingClientRect();
  return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
}
