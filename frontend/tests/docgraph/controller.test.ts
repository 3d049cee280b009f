import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DOCGRAPH_STORE_KEY } from '../../docgraph/persist';
import { ROOT_ID } from '../../docgraph/tree';
import { MemoryStorage, settle } from '../terminais/harness';
import { answer, buildEngine, flushEvents, many } from './harness';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const ROOT = '/home/ana/proj';

// An engine with one session on ROOT whose graph is attached and has answered its first scan.
async function shown(relatives: string[], options: Parameters<typeof buildEngine>[0] = {}) {
  const built = buildEngine(options);
  const session = built.openSession(ROOT);
  await flushEvents();
  const controller = built.engine.attach(session.id, built.callbacks);
  await built.answerLast(answer(ROOT, relatives));
  return { ...built, session, controller };
}

describe('accepting scans', () => {
  it('the_first_scan_builds_the_graph_and_an_equal_fingerprint_changes_nothing', async () => {
    const { controller, engine, session, answerLast, scans } = await shown(['README.md', 'docs/a.md']);
    expect(controller.status).toBe('ready');
    expect(scans[0]!.token).toMatch(new RegExp(`^[0-9a-z]+:${session.id}:1$`));
    const tree = controller.tree;
    const scene = controller.scene;
    engine.refresh(session.id);
    expect(controller.refreshing).toBe(true);
    await answerLast({ ...answer(ROOT, ['README.md', 'docs/a.md']), elapsedMs: 77 });
    expect(controller.tree).toBe(tree);
    expect(controller.scene).toBe(scene);
    expect(controller.meta!.elapsedMs).toBe(77);
    expect(controller.refreshing).toBe(false);
  });

  it('a_stopped_scan_never_replaces_a_complete_graph', async () => {
    const { controller, engine, session, answerLast } = await shown(['a.md', 'b.md', 'c.md']);
    const tree = controller.tree;
    engine.refresh(session.id);
    await answerLast(answer(ROOT, ['a.md'], { stopped: 'limit', partial: true }));
    expect(controller.tree).toBe(tree);
    expect(controller.stale).toBe(true);
    expect(controller.status).toBe('ready');
    // A complete answer afterwards clears the mark.
    engine.refresh(session.id);
    await answerLast(answer(ROOT, ['a.md', 'b.md']));
    expect(controller.stale).toBe(false);
    expect(controller.tree!.docCount).toBe(2);
  });

  it('a_stopped_scan_replaces_a_stopped_one', async () => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    await built.answerLast(answer(ROOT, ['a.md'], { stopped: 'timeout' }));
    built.engine.refresh(session.id);
    await built.answerLast(answer(ROOT, ['a.md', 'b.md'], { stopped: 'timeout' }));
    expect(controller.tree!.docCount).toBe(2);
    expect(controller.stale).toBe(false);
  });

  it.each([
    ['without a graph the failure is shown', false, 'error'],
    ['with a graph it is only marked out of date', true, 'ready'],
  ])('failed_scans: %s', async (_case, withGraph, status) => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    if (withGraph) {
      await built.answerLast(answer(ROOT, ['a.md']));
      built.engine.refresh(session.id);
    }
    await settle();
    built.scans.at(-1)!.reject({ code: 'denied', message: 'Sem permissão' });
    await settle();
    expect(controller.status).toBe(status);
    expect(controller.stale).toBe(withGraph);
    expect(controller.error).toEqual(withGraph ? null : { code: 'denied', message: 'Sem permissão' });
  });

  it('a_new_root_mid_scan_cancels_with_its_token_and_the_late_answer_changes_nothing', async () => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    await settle();
    const first = built.scans[0]!;
    built.runtime.setExplorerRoot(session.id, '/home/ana/other');
    await flushEvents();
    expect(built.cancels).toEqual([{ key: session.id, token: first.token }]);
    expect(built.scans.map((scan) => scan.root)).toEqual([ROOT, '/home/ana/other']);
    first.resolve(answer(ROOT, ['late.md']));
    await settle();
    expect(controller.tree).toBeNull();
    expect(controller.status).toBe('indexing');
    await built.answerLast(answer('/home/ana/other', ['x.md']));
    expect([...controller.tree!.nodes.keys()]).toEqual(['.', 'x.md']);
  });

  it('a_broad_root_waits_for_confirmation', async () => {
    const built = buildEngine();
    const session = built.openSession('/home');
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    await settle();
    expect(controller.status).toBe('broad');
    expect(built.scans).toHaveLength(0);
    built.engine.confirmBroad(session.id);
    await settle();
    expect(controller.status).toBe('indexing');
    expect(built.scans.map((scan) => scan.root)).toEqual(['/home']);
  });
});

describe('keeping the user view across scans', () => {
  it('a_large_folder_opens_and_the_next_one_stays_closed_across_rescans', async () => {
    const { controller, engine, session, answerLast } = await shown([...many('a', 1000), ...many('b', 600)]);
    expect([...controller.expanded].sort()).toEqual(['.', 'a']);
    engine.refresh(session.id);
    await answerLast(answer(ROOT, [...many('a', 1000), ...many('b', 600), ...many('b', 5, 600), 'c/x.md']));
    expect(controller.expanded.has('a')).toBe(true);
    expect(controller.expanded.has('b')).toBe(false);
  });

  it('a_renamed_folder_keeps_its_position_open_state_slots_and_selection', async () => {
    const { controller, engine, session, answerLast } = await shown(['docs/guide/a.md', 'docs/guide/b.md', 'docs/guide/c.md', 'docs/x.md', 'README.md']);
    // A removed sibling leaves a hole, so fresh slots would differ from the kept ones.
    engine.refresh(session.id);
    await answerLast(answer(ROOT, ['docs/guide/b.md', 'docs/guide/c.md', 'docs/x.md', 'README.md']));
    engine.select(session.id, 'docs/guide/c.md');
    const body = controller.simNodes.get('docs/guide')!;
    const place = [body.x, body.y];
    const slots = Object.fromEntries(controller.layout.slots.get('docs/guide')!);
    engine.refresh(session.id);
    await answerLast(answer(ROOT, ['docs/manual/b.md', 'docs/manual/c.md', 'docs/x.md', 'README.md']));
    expect(controller.selected).toBe('docs/manual/c.md');
    expect(controller.expanded.has('docs/manual')).toBe(true);
    expect(controller.simNodes.get('docs/manual')).toBe(body);
    expect(Object.fromEntries(controller.layout.slots.get('docs/manual')!)).toEqual({
      'docs/manual/b.md': slots['docs/guide/b.md'],
      'docs/manual/c.md': slots['docs/guide/c.md'],
    });
    expect(controller.decided.has('docs/guide')).toBe(false);
    expect([body.x, body.y]).toEqual(place);
  });

  it('a_renamed_document_keeps_its_slot_and_selection', async () => {
    const { controller, engine, session, answerLast } = await shown(['A.md', 'README.md', 'Z.md']);
    engine.select(session.id, 'README.md');
    const slot = controller.layout.slots.get(ROOT_ID)!.get('README.md');
    expect(slot).toBe(1);
    engine.refresh(session.id);
    await answerLast(answer(ROOT, ['readme.md', 'Z.md']));
    expect(controller.layout.slots.get(ROOT_ID)!.get('readme.md')).toBe(1);
    expect(controller.selected).toBe('readme.md');
  });

  it('tones_stay_on_their_folders_across_a_rescan', async () => {
    const first = [...many('packages/a', 40), ...many('packages/b', 25), ...many('packages/c', 15), ...many('docs', 20)];
    const { controller, engine, session, answerLast } = await shown(first);
    const tones = { 'packages/a': 'ciano', 'packages/b': 'rosa', docs: 'indigo', 'packages/c': 'lima' };
    expect(controller.tones).toEqual(tones);
    engine.refresh(session.id);
    await answerLast(answer(ROOT, [...first, ...many('docs', 30, 20)]));
    expect(controller.tones).toEqual(tones);
    engine.regroupColors(session.id);
    expect(controller.tones.docs).toBe('ciano');
  });

  it('closing_a_folder_moves_a_selection_inside_it_to_the_folder', async () => {
    const { controller, engine, session } = await shown(['d/e/f.md', 'g.md']);
    engine.select(session.id, 'd/e/f.md', { keyboard: true });
    engine.toggle(session.id, 'd');
    expect(controller.selected).toBe('d');
    expect(controller.expanded.has('d')).toBe(false);
    expect(controller.scene.index.has('d/e')).toBe(false);
    engine.toggle(session.id, ROOT_ID);
    expect(controller.expanded.has(ROOT_ID)).toBe(true);
    expect(engine.reveal(session.id, 'd/e/f.md')).toBe(true);
    expect(controller.scene.index.get('d/e/f.md')?.kind).toBe('doc');
    expect(engine.reveal(session.id, 'nope.md')).toBe(false);
  });
});

describe('watches, refreshes and focus', () => {
  it('at_most_32_folders_are_watched_for_the_session_and_all_are_released_on_detach', async () => {
    const folders = Array.from({ length: 50 }, (_, index) => `f${String(index).padStart(2, '0')}/a.md`);
    const { engine, session, runtime, native } = await shown(folders);
    const owner = `docgraph:${session.id}`;
    expect(runtime.watchCountOf(owner)).toBe(32);
    expect(engine.watchCount()).toBe(32);
    expect(native.sent('fs_watch').map((args) => args.path)).toContain(ROOT);
    engine.detach(session.id);
    expect(runtime.watchCountOf(owner)).toBe(0);
  });

  it('a_file_change_below_the_root_scans_after_the_debounce', async () => {
    const { runtime, native, scans } = await shown(['a.md']);
    await runtime.hydrate();
    const changed = native.listeners.get('fs://change')!;
    changed({ id: 1, path: `${ROOT}/docs`, kind: 'changed', dir: true });
    changed({ id: 1, path: '/elsewhere/x.md', kind: 'changed', dir: false });
    await vi.advanceTimersByTimeAsync(349);
    expect(scans).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(scans).toHaveLength(2);
  });

  it('rescans_wait_25_times_the_last_scan_and_only_while_shown', async () => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    built.engine.attach(session.id, built.callbacks);
    await built.answerLast({ ...answer(ROOT, ['a.md']), elapsedMs: 1000 });
    built.page.visible = false;
    await vi.advanceTimersByTimeAsync(25000);
    expect(built.scans).toHaveLength(1);
    built.page.visible = true;
    await vi.advanceTimersByTimeAsync(24999);
    expect(built.scans).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(built.scans).toHaveLength(2);
    await built.answerLast({ ...answer(ROOT, ['a.md']), elapsedMs: 2 });
    built.engine.detach(session.id);
    await vi.advanceTimersByTimeAsync(60000);
    expect(built.scans).toHaveLength(2);
  });

  it('showing_the_window_again_rescans_a_shown_graph', async () => {
    const { scans, focusWindow, setVisible } = await shown(['a.md']);
    focusWindow();
    await settle();
    expect(scans).toHaveLength(2);
    await scans[1]!.resolve(answer(ROOT, ['a.md']));
    await settle();
    setVisible(true);
    await settle();
    expect(scans).toHaveLength(3);
  });

  it.each([
    ['a missing document reveals its nearest folder', `${ROOT}/docs/guide/missing.md`, 'docs/guide'],
    ['the root itself', ROOT, ROOT_ID],
    ['a path outside the root changes nothing', '/home/ana/elsewhere/a.md', null],
  ])('focus_requests_are_served_once: %s', async (_case, path, selected) => {
    const { controller, session, runtime, focused } = await shown(['docs/guide/a.md', 'b.md']);
    session.docgraph.focusRequest = { path, at: Date.now() };
    runtime.emitDocgraphEvent(session.id);
    await flushEvents();
    expect(controller.selected).toBe(selected);
    expect(focused).toEqual(selected === null ? [] : [selected]);
    expect(session.docgraph.focusRequest).toBeNull();
  });

  it('detaching_mid_scan_cancels_it_and_a_closed_session_forgets_its_controller', async () => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    await settle();
    built.engine.detach(session.id);
    await settle();
    expect(controller.status).toBe('idle');
    expect(built.cancels.map((cancel) => cancel.token)).toEqual([built.scans[0]!.token]);
    await built.runtime.closeSession(session.id);
    expect(built.engine.peekController(session.id)).toBeNull();
    expect(built.engine.debugCounts()).toEqual({ controllers: 0, attached: 0, loops: 0, watched: 0 });
  });
});

describe('per-root state', () => {
  it('the_view_of_a_root_survives_a_restart', async () => {
    const storage = new MemoryStorage();
    const first = await shown(['d/a.md', 'd/b.md', 'x.md'], { storage });
    first.engine.toggle(first.session.id, 'd');
    first.engine.select(first.session.id, 'x.md');
    first.engine.setView(first.session.id, { x: 10, y: 20, s: 0.5 }, { byUser: true });
    first.engine.detach(first.session.id);
    const second = await shown(['d/a.md', 'd/b.md', 'x.md'], { storage });
    expect(second.controller.expanded.has('d')).toBe(false);
    expect(second.controller.selected).toBe('x.md');
    expect(second.controller.view).toEqual({ x: 10, y: 20, s: 0.5 });
    expect(second.controller.autoFit).toBe(false);
  });

  it('writes_are_debounced_and_nothing_is_written_before_the_user_acts', async () => {
    const { engine, session, storage } = await shown(['d/a.md', 'x.md']);
    engine.setView(session.id, { x: 1, y: 1, s: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(storage.writes).not.toContain(DOCGRAPH_STORE_KEY);
    engine.select(session.id, 'x.md');
    engine.select(session.id, 'd/a.md');
    await vi.advanceTimersByTimeAsync(399);
    expect(storage.writes.filter((key) => key === DOCGRAPH_STORE_KEY)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(storage.writes.filter((key) => key === DOCGRAPH_STORE_KEY)).toHaveLength(1);
    expect(JSON.parse(storage.items.get(DOCGRAPH_STORE_KEY)!).roots[ROOT].selected).toBe('d/a.md');
  });

  it('demo_mode_never_stores', async () => {
    const { engine, session, storage } = await shown(['d/a.md', 'x.md'], { demo: true });
    engine.toggle(session.id, 'd');
    engine.detach(session.id);
    await vi.advanceTimersByTimeAsync(1000);
    expect(storage.items.has(DOCGRAPH_STORE_KEY)).toBe(false);
  });
});

describe('settling the layout', () => {
  const folders = (count: number) => Array.from({ length: count }, (_, index) => `f${String(index).padStart(3, '0')}/a.md`);

  it('a_small_graph_is_shown_near_rest_and_fitted_at_once', async () => {
    const { controller, views } = await shown(folders(20));
    expect(controller.layout.sim!.alpha()).toBeLessThan(0.001);
    expect(controller.looping).toBe(false);
    expect(views[0]).toMatchObject({ animate: false });
  });

  it('a_large_graph_steps_once_per_frame_and_fits_when_it_settles', async () => {
    const { controller, views } = await shown(folders(420));
    const sim = controller.layout.sim!;
    expect(sim.alpha()).toBe(1);
    expect(controller.looping).toBe(true);
    await vi.advanceTimersByTimeAsync(16 * 10);
    expect(sim.alpha()).toBeCloseTo(Math.pow(0.001, 10 / 180), 9);
    // Skip most of the cooling: the frames that remain are the same single steps.
    sim.alpha(0.00101);
    await vi.advanceTimersByTimeAsync(16 * 3);
    expect(controller.looping).toBe(false);
    expect(sim.alpha()).toBeLessThan(0.001);
    expect(views.at(-1)).toMatchObject({ animate: true });
  });

  it('a_settling_layout_is_redrawn_in_every_frame', async () => {
    const built = buildEngine();
    const session = built.openSession(ROOT);
    await flushEvents();
    // The panel's redraw: at most one a frame, asked for on each step, drawn in the next frame.
    const drawn: number[] = [];
    let asked = false;
    built.callbacks.onFrame = () => {
      if (asked) return;
      asked = true;
      built.host.requestFrame(() => {
        asked = false;
        drawn.push(controller.simNodes.get('f001')!.x);
      });
    };
    const controller = built.engine.attach(session.id, built.callbacks);
    await built.answerLast(answer(ROOT, folders(420)));
    await vi.advanceTimersByTimeAsync(16 * 10);
    // Ten steps, each drawn in the frame after it.
    expect(drawn).toHaveLength(9);
    expect(new Set(drawn).size).toBe(9);
  });

  it('reduced_motion_jumps_to_rest_without_frames', async () => {
    const built = buildEngine();
    built.page.reduced = true;
    const session = built.openSession(ROOT);
    await flushEvents();
    const controller = built.engine.attach(session.id, built.callbacks);
    await built.answerLast(answer(ROOT, folders(420)));
    expect(controller.looping).toBe(false);
    expect(controller.layout.sim!.alpha()).toBeLessThan(0.001);
  });

  it('a_dragged_folder_follows_the_pointer_and_the_root_stays', async () => {
    const { controller, engine, session } = await shown(['d/a.md', 'x.md']);
    expect(engine.dragStart(session.id, ROOT_ID)).toBe(false);
    engine.setView(session.id, { x: 0, y: 0, s: 0.5 });
    expect(engine.dragStart(session.id, 'd/a.md')).toBe(true);
    const body = controller.simNodes.get('d')!;
    const start = [body.fx!, body.fy!];
    engine.dragMove(session.id, 10, -4);
    expect([body.fx, body.fy]).toEqual([start[0]! + 20, start[1]! - 8]);
    expect(controller.looping).toBe(true);
    engine.dragEnd(session.id);
    expect([body.fx, body.fy]).toEqual([null, null]);
    expect(controller.interacted).toBe(true);
    await vi.advanceTimersByTimeAsync(16 * 400);
    expect(controller.looping).toBe(false);
  });
});
