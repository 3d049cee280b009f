// Pointer, wheel and key input on the graph's host element, turned into engine operations and
// camera moves. A press that travels more than 4 px is a pan (on empty space or the root) or a
// drag (on a folder or document) and swallows the click that follows.

import type { DocGraphController } from './controller';
import { graphKey } from './keys';
import type { View } from './layout';
import type { Picked } from './picking';
import { ROOT_ID } from './tree';

const TRAVEL_PX = 4;
const HOVER_DELAY_MS = 120;
const EDGE_PX = 40;
const KEY_CENTRE_MS = 260;
const DOUBLE_CLICK_ZOOM = 1.9;

export interface GraphCamera {
  view(): View;
  zoomAt(factor: number, point: { x: number; y: number }): void;
  zoomBy(factor: number): void;
  panBy(dx: number, dy: number): void;
  endPan(): void;
  centerWorld(point: { x: number; y: number }, ms?: number): void;
}

export interface GraphPicker {
  pick(point: { x: number; y: number }): Picked | null;
  locate(id: string): { x: number; y: number; r: number } | null;
  size(): { width: number; height: number };
  setState(state: { hover: string | null }): void;
}

export interface InteractionActions {
  byUser(): void;
  onHover(tip: { id: string; x: number; y: number } | null): void;
  open(id: string): void;
  preview(id: string): void;
  menu(id: string, point: { x: number; y: number }): void;
  fit(): void;
  center(): void;
  focusSearch(): void;
  escape(): void;
}

export interface InteractionTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserTimers: InteractionTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

type Pointer = { clientX: number; clientY: number; button?: number; pointerId?: number };

export function bindInteraction(
  host: HTMLElement,
  parts: { camera: GraphCamera; renderer: GraphPicker; controller: DocGraphController; actions: InteractionActions; timers?: InteractionTimers },
): () => void {
  const { camera, renderer, controller, actions } = parts;
  const timers = parts.timers ?? browserTimers;
  let press: { node: Picked | null; last: { x: number; y: number }; travelled: number; dragging: boolean } | null = null;
  let swallowClick = false;
  let hovered: string | null = null;
  let hoverTimer: unknown = null;
  let gestureScale = 1;

  const pointOf = (event: Pointer) => {
    const rect = host.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  };
  const clearHoverTimer = () => {
    if (hoverTimer !== null) timers.clearTimeout(hoverTimer);
    hoverTimer = null;
  };
  const setHover = (id: string | null, point: { x: number; y: number } | null) => {
    clearHoverTimer();
    if (id !== hovered) {
      hovered = id;
      renderer.setState({ hover: id });
      host.style.cursor = id === null ? '' : 'pointer';
    }
    if (id === null || point === null) actions.onHover(null);
    else hoverTimer = timers.setTimeout(() => actions.onHover({ id, x: point.x, y: point.y }), HOVER_DELAY_MS);
  };

  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    host.focus({ preventScroll: true });
    setHover(null, null);
    const point = pointOf(event);
    const picked = renderer.pick(point);
    const node = picked && picked.id !== ROOT_ID ? picked : null;
    if (node) host.setPointerCapture?.(event.pointerId);
    press = { node, last: point, travelled: 0, dragging: false };
  };

  const onPointerMove = (event: PointerEvent) => {
    const point = pointOf(event);
    if (!press) {
      const picked = renderer.pick(point);
      setHover(picked?.id ?? null, picked ? point : null);
      return;
    }
    const dx = point.x - press.last.x;
    const dy = point.y - press.last.y;
    press.last = point;
    press.travelled += Math.abs(dx) + Math.abs(dy);
    if (!press.node) {
      if (press.travelled > TRAVEL_PX) actions.byUser();
      camera.panBy(dx, dy);
      return;
    }
    if (!press.dragging && press.travelled > TRAVEL_PX) press.dragging = controller.dragStart(press.node.id);
    else if (press.dragging) controller.dragMove(dx, dy);
  };

  const endPress = () => {
    if (!press) return;
    if (press.dragging) controller.dragEnd();
    else if (!press.node) camera.endPan();
    if (press.travelled > TRAVEL_PX) swallowClick = true;
    press = null;
  };

  const onPointerLeave = () => {
    if (!press) setHover(null, null);
  };

  const onClick = (event: MouseEvent) => {
    if (swallowClick) {
      swallowClick = false;
      return;
    }
    const picked = renderer.pick(pointOf(event));
    if (!picked) {
      controller.select(null);
      return;
    }
    controller.select(picked.id);
    if (picked.kind === 'dir' && picked.id !== ROOT_ID) controller.toggle(picked.id);
  };

  const onDoubleClick = (event: MouseEvent) => {
    const point = pointOf(event);
    const picked = renderer.pick(point);
    if (picked?.kind === 'doc') actions.open(picked.id);
    else if (!picked) {
      actions.byUser();
      camera.zoomAt(DOUBLE_CLICK_ZOOM, point);
    }
  };

  const onContextMenu = (event: MouseEvent) => {
    const point = pointOf(event);
    const picked = renderer.pick(point);
    if (!picked) return;
    event.preventDefault();
    controller.select(picked.id);
    actions.menu(picked.id, point);
  };

  const onWheel = (event: WheelEvent) => {
    event.preventDefault();
    actions.byUser();
    camera.zoomAt(Math.exp(-event.deltaY * (event.ctrlKey ? 0.012 : 0.0016)), pointOf(event));
  };

  // WebKit's trackpad pinch.
  const resetGesture = (event: Event) => {
    event.preventDefault();
    gestureScale = 1;
  };
  const onGestureChange = (event: Event) => {
    event.preventDefault();
    const scale = (event as Event & { scale?: number }).scale ?? 1;
    if (!(scale > 0)) return;
    actions.byUser();
    camera.zoomAt(scale / gestureScale, pointOf(event as unknown as Pointer));
    gestureScale = scale;
  };

  const selectByKey = (id: string) => {
    controller.select(id, { keyboard: true });
    const place = renderer.locate(id);
    if (!place) return;
    const view = camera.view();
    const { width, height } = renderer.size();
    const x = place.x * view.s + view.x;
    const y = place.y * view.s + view.y;
    if (x < EDGE_PX || y < EDGE_PX || x > width - EDGE_PX || y > height - EDGE_PX) camera.centerWorld({ x: place.x, y: place.y }, KEY_CENTRE_MS);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.target !== host || !controller.tree || controller.scene.order.length === 0) return;
    const action = graphKey(event, { order: controller.scene.order, selected: controller.selected, tree: controller.tree, expanded: controller.expanded });
    if (!action) return;
    if (action.kind !== 'escape') {
      event.preventDefault();
      event.stopPropagation();
    }
    switch (action.kind) {
      case 'select':
        selectByKey(action.id);
        break;
      case 'toggle':
        controller.toggle(action.id);
        break;
      case 'open':
        actions.open(action.id);
        break;
      case 'preview':
        actions.preview(action.id);
        break;
      case 'menu': {
        const place = renderer.locate(action.id);
        const view = camera.view();
        actions.menu(action.id, place ? { x: place.x * view.s + view.x, y: place.y * view.s + view.y } : { x: 0, y: 0 });
        break;
      }
      case 'zoom':
        actions.byUser();
        camera.zoomBy(action.factor);
        break;
      case 'fit':
        actions.fit();
        break;
      case 'center':
        actions.center();
        break;
      case 'focusSearch':
        actions.focusSearch();
        break;
      case 'escape':
        actions.escape();
        break;
    }
  };

  const listeners: [string, EventListener, AddEventListenerOptions?][] = [
    ['pointerdown', onPointerDown as EventListener],
    ['pointermove', onPointerMove as EventListener],
    ['pointerup', endPress],
    ['pointercancel', endPress],
    ['pointerleave', onPointerLeave],
    ['click', onClick as EventListener],
    ['dblclick', onDoubleClick as EventListener],
    ['contextmenu', onContextMenu as EventListener],
    ['wheel', onWheel as EventListener, { passive: false }],
    ['gesturestart', resetGesture],
    ['gesturechange', onGestureChange],
    ['gestureend', resetGesture],
    ['keydown', onKeyDown as EventListener],
  ];
  for (const [name, listener, options] of listeners) host.addEventListener(name, listener, options);
  return () => {
    for (const [name, listener] of listeners) host.removeEventListener(name, listener);
    if (press?.dragging) controller.dragEnd();
    press = null;
    clearHoverTimer();
    host.style.cursor = '';
  };
}
