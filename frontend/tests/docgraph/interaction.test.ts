import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bindInteraction, type GraphCamera, type InteractionActions } from '../../docgraph/interaction';
import { graphKey, type GraphKeyPress } from '../../docgraph/keys';
import { locate, pick } from '../../docgraph/picking';
import { buildDocTree, ROOT_ID } from '../../docgraph/tree';
import { answer, buildEngine, flushEvents } from './harness';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const press = (key: string, extra: Partial<GraphKeyPress> = {}): GraphKeyPress => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...extra });

describe('keys on the graph', () => {
  const tree = buildDocTree(answer('/p', ['a/x.md', 'b/y.md', 'r.md']), 'p');
  // a open, b closed.
  const expanded = new Set(['.', 'a']);
  const order = ['.', 'a', 'a/x.md', 'b', 'r.md'];
  const key = (name: string, selected: string | null, extra: Partial<GraphKeyPress> = {}) => graphKey(press(name, extra), { order, selected, tree, expanded });

  it.each([
    ['ArrowDown', null, { kind: 'select', id: '.' }],
    ['ArrowDown', 'a', { kind: 'select', id: 'a/x.md' }],
    ['ArrowDown', 'r.md', { kind: 'select', id: 'r.md' }],
    ['ArrowUp', '.', { kind: 'select', id: '.' }],
    ['ArrowUp', 'b', { kind: 'select', id: 'a/x.md' }],
    ['Home', 'b', { kind: 'select', id: '.' }],
    ['End', null, { kind: 'select', id: 'r.md' }],
    ['ArrowLeft', 'a', { kind: 'toggle', id: 'a' }],
    ['ArrowLeft', 'a/x.md', { kind: 'select', id: 'a' }],
    ['ArrowLeft', 'b', { kind: 'select', id: '.' }],
    ['ArrowLeft', null, { kind: 'select', id: '.' }],
    ['ArrowRight', 'b', { kind: 'toggle', id: 'b' }],
    ['ArrowRight', 'a', { kind: 'select', id: 'a/x.md' }],
    ['ArrowRight', '.', { kind: 'select', id: 'a' }],
    ['ArrowRight', 'r.md', { kind: 'select', id: 'r.md' }],
    ['Enter', 'r.md', { kind: 'open', id: 'r.md' }],
    ['Enter', 'b', { kind: 'toggle', id: 'b' }],
    ['Enter', '.', null],
    [' ', '.', null],
    [' ', 'a', { kind: 'toggle', id: 'a' }],
    [' ', 'r.md', null],
    ['+', null, { kind: 'zoom', factor: 1.35 }],
    ['_', null, { kind: 'zoom', factor: 1 / 1.35 }],
    ['0', null, { kind: 'fit' }],
    ['c', null, { kind: 'center' }],
    ['/', null, { kind: 'focusSearch' }],
    ['Escape', 'a', { kind: 'escape' }],
    ['x', 'a', null],
  ] as const)('navigation_follows_the_keyboard_order: %s from %s', (name, selected, action) => {
    expect(key(name, selected)).toEqual(action);
  });

  it('modifiers_change_what_a_key_does', () => {
    expect(key('Enter', 'r.md', { altKey: true })).toEqual({ kind: 'preview', id: 'r.md' });
    expect(key('F10', 'b', { shiftKey: true })).toEqual({ kind: 'menu', id: 'b' });
    expect(key('F10', 'b')).toBeNull();
    expect(key('f', null, { ctrlKey: true })).toEqual({ kind: 'focusSearch' });
    expect(key('ArrowDown', null, { metaKey: true })).toBeNull();
    expect(key('0', null, { ctrlKey: true })).toBeNull();
  });
});

// A host element outside a browser: a real event target with the few element calls the binding
// makes.
class Host extends EventTarget {
  style = { cursor: '' };
  focused = 0;
  focus() {
    this.focused++;
  }
  setPointerCapture() {}
  getBoundingClientRect() {
    return { left: 10, top: 20, width: 1200, height: 700 };
  }
}

const event = (type: string, fields: Record<string, unknown> = {}) => Object.assign(new Event(type, { cancelable: true, bubbles: true }), fields);

async function bound() {
  const built = buildEngine();
  const session = built.openSession('/home/ana/proj');
  await flushEvents();
  const controller = built.engine.attach(session.id, built.callbacks);
  await built.answerLast(answer('/home/ana/proj', ['d/a.md', 'd/b.md', 'x.md']));
  const view = { x: 600, y: 350, s: 1 };
  controller.setView(view);
  const camera: GraphCamera & { calls: unknown[][] } = {
    calls: [],
    view: () => view,
    zoomAt(...args) {
      this.calls.push(['zoomAt', ...args]);
    },
    zoomBy(...args) {
      this.calls.push(['zoomBy', ...args]);
    },
    panBy(...args) {
      this.calls.push(['panBy', ...args]);
    },
    endPan() {
      this.calls.push(['endPan']);
    },
    centerWorld(...args) {
      this.calls.push(['centerWorld', ...args]);
    },
  };
  const done: unknown[][] = [];
  const actions = new Proxy({} as InteractionActions, { get: (_target, name) => (...args: unknown[]) => done.push([name, ...args]) });
  const hovers: (string | null)[] = [];
  const renderer = {
    pick: (point: { x: number; y: number }) => pick(controller.scene, view, point),
    locate: (id: string) => locate(controller.scene, id),
    size: () => ({ width: 1200, height: 700 }),
    setState: ({ hover }: { hover: string | null }) => hovers.push(hover),
  };
  const host = new Host();
  const unbind = bindInteraction(host as unknown as HTMLElement, { camera, renderer, controller, actions, timers: { setTimeout: (callback, ms) => setTimeout(callback, ms), clearTimeout: (handle) => clearTimeout(handle as never) } });
  // The client point of a world point.
  const at = (id: string) => {
    const place = locate(controller.scene, id)!;
    return { clientX: place.x * view.s + view.x + 10, clientY: place.y * view.s + view.y + 20 };
  };
  return { controller, camera, done, hovers, host, unbind, at, view };
}

describe('pointer and keys on the host', () => {
  it('a_click_on_a_folder_selects_and_toggles_it_and_empty_space_clears', async () => {
    const { controller, host, at } = await bound();
    host.dispatchEvent(event('click', at('d')));
    expect(controller.selected).toBe('d');
    expect(controller.expanded.has('d')).toBe(false);
    host.dispatchEvent(event('click', at(ROOT_ID)));
    expect(controller.selected).toBe(ROOT_ID);
    expect(controller.expanded.has(ROOT_ID)).toBe(true);
    host.dispatchEvent(event('click', { clientX: 5000, clientY: 5000 }));
    expect(controller.selected).toBeNull();
  });

  it('a_press_that_travels_drags_the_folder_and_swallows_the_click', async () => {
    const { controller, host, at } = await bound();
    const start = at('d/a.md');
    host.dispatchEvent(event('pointerdown', { ...start, button: 0, pointerId: 1 }));
    host.dispatchEvent(event('pointermove', { clientX: start.clientX + 3, clientY: start.clientY }));
    expect(controller.dragging).toBeNull();
    host.dispatchEvent(event('pointermove', { clientX: start.clientX + 6, clientY: start.clientY }));
    expect(controller.dragging?.id).toBe('d');
    host.dispatchEvent(event('pointermove', { clientX: start.clientX + 16, clientY: start.clientY }));
    host.dispatchEvent(event('pointerup', {}));
    expect(controller.dragging).toBeNull();
    host.dispatchEvent(event('click', start));
    expect(controller.selected).toBeNull();
  });

  it('a_press_on_empty_space_pans_and_counts_as_the_user_moving_the_view', async () => {
    const { camera, done, host } = await bound();
    host.dispatchEvent(event('pointerdown', { clientX: 5000, clientY: 5000, button: 0, pointerId: 1 }));
    host.dispatchEvent(event('pointermove', { clientX: 5010, clientY: 5000 }));
    host.dispatchEvent(event('pointerup', {}));
    expect(camera.calls).toEqual([['panBy', 10, 0], ['endPan']]);
    expect(done.filter(([name]) => name === 'byUser')).toHaveLength(1);
  });

  it('hovering_asks_for_the_tip_once_the_pointer_rests', async () => {
    const { done, host, at, hovers } = await bound();
    host.dispatchEvent(event('pointermove', at('x.md')));
    expect(hovers).toEqual(['x.md']);
    await vi.advanceTimersByTimeAsync(119);
    expect(done.filter(([name]) => name === 'onHover')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(done.filter(([name]) => name === 'onHover').map(([, tip]) => (tip as { id: string }).id)).toEqual(['x.md']);
    expect(host.style.cursor).toBe('pointer');
    host.dispatchEvent(event('pointerleave', {}));
    expect(hovers.at(-1)).toBeNull();
  });

  it('wheel_zooms_about_the_pointer_and_double_click_opens_documents', async () => {
    const { camera, done, host, at } = await bound();
    const wheel = event('wheel', { clientX: 110, clientY: 220, deltaY: 100, ctrlKey: false });
    host.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    expect(camera.calls[0]).toEqual(['zoomAt', Math.exp(-0.16), { x: 100, y: 200 }]);
    host.dispatchEvent(event('dblclick', at('x.md')));
    expect(done).toContainEqual(['open', 'x.md']);
  });

  it('keys_act_only_when_the_host_itself_has_focus_and_escape_is_left_to_bubble', async () => {
    const { controller, host, unbind } = await bound();
    const down = event('keydown', { key: 'ArrowDown', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false });
    host.dispatchEvent(down);
    expect(controller.selected).toBe(ROOT_ID);
    expect(controller.keyboard).toBe(true);
    expect(down.defaultPrevented).toBe(true);
    const escape = event('keydown', { key: 'Escape', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false });
    host.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(false);
    unbind();
    host.dispatchEvent(event('keydown', { key: 'End', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false }));
    expect(controller.selected).toBe(ROOT_ID);
  });
});
