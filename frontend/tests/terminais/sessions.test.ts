import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TerminalMetrics } from '../../terminais/runtime/metrics';
import { PointerDrags, type DragPage, type PointerDragEvent } from '../../terminais/view/drag';
import { dropMove, dropTargetFor, listKeyStep } from '../../terminais/view/order';
import { matchingSessions } from '../../terminais/view/search';
import { FakeNative, buildRuntime } from './harness';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function threeSessions() {
  const { runtime } = buildRuntime(new FakeNative());
  const ids = ['/p/a', '/p/b', '/p/c'].map((cwd) => {
    const session = runtime.createSession({ cwd });
    runtime.order.push(session.id);
    return session.id;
  });
  return { runtime, ids };
}

describe('order and naming', () => {
  it.each([
    ['an unpinned session before a pinned one', (r: ReturnType<typeof threeSessions>) => r.runtime.moveSession(r.ids[2]!, r.ids[0]!), [0, 1, 2]],
    ['an unpinned session to the end of its group', (r: ReturnType<typeof threeSessions>) => r.runtime.moveSession(r.ids[1]!, null), [0, 2, 1]],
    ['an unpinned session up by one', (r: ReturnType<typeof threeSessions>) => r.runtime.moveSessionBy(r.ids[2]!, -1), [0, 2, 1]],
    ['the first pinned session up by one', (r: ReturnType<typeof threeSessions>) => r.runtime.moveSessionBy(r.ids[0]!, -1), [0, 1, 2]],
  ])('moving_crosses_the_pinned_group: %s', (_case, move, expected) => {
    const built = threeSessions();
    built.runtime.togglePinned(built.ids[0]!);
    move(built);
    expect(built.runtime.order).toEqual(expected.map((index) => built.ids[index]));
  });

  it.each([
    ['  ', 'a', false],
    [' Trabalho ', 'Trabalho', true],
  ])('rename_keeps_a_blank_name: %j', (name, shown, custom) => {
    const { runtime, ids } = threeSessions();
    runtime.renameSession(ids[0]!, name);
    expect([runtime.getSession(ids[0])!.name, runtime.getSession(ids[0])!.customName]).toEqual([shown, custom]);
  });

  it.each([
    ['azul', 'azul'],
    ['blue', null],
  ])('unknown_colour_is_stored: %s', (color, stored) => {
    const { runtime, ids } = threeSessions();
    runtime.setSessionColor(ids[0]!, color);
    expect(runtime.getSession(ids[0])!.color).toBe(stored);
  });
});

describe('attention', () => {
  it.each([
    ['selected, shown and focused', true, 'notify', null],
    ['not focused', false, null, 'bell'],
  ])('bell_marks_the_session_in_view: %s', async (_case, focused, event, mark) => {
    const native = new FakeNative();
    const { runtime } = buildRuntime(native);
    (runtime as unknown as { signals: { windowFocused: () => boolean } }).signals.windowFocused = () => focused;
    const session = runtime.createSession({ cwd: '/p' });
    runtime.order.push(session.id);
    runtime.selectSession(session.id);
    runtime.setViewMounted(true);
    const seen: string[] = [];
    runtime.subscribe((e) => e.type === 'notify' && seen.push(e.type));
    runtime.raiseAttention(session, 'bell', 'Pediu atenção');
    expect(seen).toEqual(event ? [event] : []);
    expect(session.attention?.kind ?? null).toBe(mark);
  });

  it.each([
    [3900, null],
    [4000, 'finished'],
  ])('short_job_raises_a_notice_or_long_one_none: %i ms', (ran, kind) => {
    const { runtime } = buildRuntime(new FakeNative());
    const session = runtime.createSession({ cwd: '/p' });
    runtime.order.push(session.id);
    session.status = 'running';
    session.ptyId = 3;
    const entry = (foreground: boolean): TerminalMetrics => ({
      id: 3, tag: session.id, pid: 30, available: true, cpuPercent: 1, memoryBytes: 1, processes: 1,
      foreground: foreground ? { pid: 31, name: 'pytest', command: 'pytest', agent: null, stopped: false, cwd: '/p', profile: null, profileName: null, configDir: null } : null,
      agent: null, agentProfile: null, agentProfileName: null, agentConfigDir: null, shellCwd: '/p', agentTurn: null, outputAgeMs: null,
    });
    runtime.applyMetrics([entry(true)]);
    vi.advanceTimersByTime(ran);
    runtime.applyMetrics([entry(false)]);
    expect(session.attention?.kind ?? null).toBe(kind);
    if (kind) expect(session.attention!.message).toBe('Terminou: pytest');
  });
});

describe('editor tabs', () => {
  it('closing_the_last_tab_keeps_the_editor_maximised', () => {
    const { runtime, ids } = threeSessions();
    const disposed: string[] = [];
    runtime.addTab(ids[0]!, { id: 't1', kind: 'file', path: '/p/a/x.ts', onDispose: () => disposed.push('t1') });
    runtime.setMaximized(ids[0]!, 'editor');
    runtime.removeTab(ids[0]!, 't1');
    expect([runtime.getSession(ids[0])!.editor.maximized, disposed]).toEqual([null, ['t1']]);
  });
});

// A runtime with one running session whose metrics loop has started: `at` holds when each
// reading was asked, in ms from the start; `answer` is given the session's id.
function pollingRuntime(
  answer: (id: string) => TerminalMetrics[],
  window: { visible: () => boolean; focused: () => boolean; mounted: boolean },
) {
  const start = Date.now();
  const at: number[] = [];
  const { runtime } = buildRuntime(
    new FakeNative({
      pty_metrics: () => {
        at.push(Date.now() - start);
        return answer(session.id);
      },
    }),
  );
  const signals = (runtime as unknown as { signals: { documentVisible: () => boolean; windowFocused: () => boolean } }).signals;
  signals.documentVisible = window.visible;
  signals.windowFocused = window.focused;
  const session = runtime.createSession({ cwd: '/p' });
  runtime.order.push(session.id);
  session.status = 'running';
  session.ptyId = 5;
  runtime.setViewMounted(window.mounted);
  runtime.startMetricsLoop();
  return { runtime, session, at };
}

describe('metrics polling', () => {
  it.each([
    ['shown and visible', true, true, true, [250, 2250, 4250, 6250]],
    ['visible, view not shown', true, false, true, [250, 6250]],
    ['shown, another window has the keyboard', true, true, false, [250, 6250]],
    ['hidden document', false, true, true, []],
  ])('metrics_poll_at_the_wrong_pace: %s', async (_case, visible, mounted, focused, expected) => {
    const { at } = pollingRuntime(() => [], { visible: () => visible, focused: () => focused, mounted });
    await vi.advanceTimersByTimeAsync(7000);
    expect(at).toEqual(expected);
  });

  it.each([
    ['an idle shell', {}, 'nothing', [250]],
    ['an idle shell that prints', {}, 'output', [250, 12250]],
    ['an idle shell, someone back at the window', {}, 'focus', [250, 10000, 12000]],
    ['a job in the foreground', { foreground: { pid: 31, name: 'make', command: 'make', agent: null, stopped: false, cwd: '/p', profile: null, profileName: null, configDir: null } }, 'nothing', [250, 6250, 12250]],
    ['an agent', { agent: 'claude' }, 'nothing', [250, 6250, 12250]],
  ])('unattended_window_reads_only_what_can_have_moved: %s', async (_case, values, then, expected) => {
    let focused = false;
    const { runtime, session, at } = pollingRuntime(
      (id) => [{
        id: 5, tag: id, pid: 50, available: true, cpuPercent: 0, memoryBytes: 1, processes: 1, foreground: null,
        agent: null, agentProfile: null, agentProfileName: null, agentConfigDir: null, shellCwd: '/p', agentTurn: null, outputAgeMs: null,
        ...values,
      }],
      { visible: () => true, focused: () => focused, mounted: true },
    );
    await vi.advanceTimersByTimeAsync(10_000);
    if (then === 'output') session.lastOutputAt = Date.now();
    if (then === 'focus') {
      focused = true;
      runtime.pageChanged();
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(at).toEqual(expected);
  });

  it.each([
    ['memory moved by a few KB', { memoryBytes: 2_200_000 }, false],
    ['CPU within the shown tenth', { cpuPercent: 0.3 }, false],
    ['memory past a shown megabyte', { memoryBytes: 3_200_000 }, true],
    ['CPU shown otherwise', { cpuPercent: 1.4 }, true],
    ['another foreground folder', { shellCwd: '/q' }, true],
  ])('reading_redraws_the_card_only_for_a_shown_change: %s', async (_case, change, redraws) => {
    const { runtime } = buildRuntime(new FakeNative());
    const session = runtime.createSession({ cwd: '/p' });
    runtime.order.push(session.id);
    session.status = 'running';
    session.ptyId = 3;
    const entry = (values: Partial<TerminalMetrics>): TerminalMetrics => ({
      id: 3, tag: session.id, pid: 30, available: true, cpuPercent: 0.1, memoryBytes: 2_150_000, processes: 1,
      foreground: null,
      agent: null, agentProfile: null, agentProfileName: null, agentConfigDir: null, shellCwd: '/p', agentTurn: null, outputAgeMs: null,
      ...values,
    });
    runtime.applyMetrics([entry({})]);
    await vi.advanceTimersByTimeAsync(0);
    const seen: string[] = [];
    runtime.subscribe((event) => event.type === 'activity' && seen.push(event.id));
    runtime.applyMetrics([entry(change)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.length > 0).toBe(redraws);
  });

  it('memory_that_wanders_keeps_its_figure_and_growth_shows_once_it_adds_up', async () => {
    const { runtime } = buildRuntime(new FakeNative());
    const session = runtime.createSession({ cwd: '/p' });
    runtime.order.push(session.id);
    session.status = 'running';
    session.ptyId = 3;
    const entry = (memoryBytes: number): TerminalMetrics => ({
      id: 3, tag: session.id, pid: 30, available: true, cpuPercent: 0, memoryBytes, processes: 1, foreground: null,
      agent: null, agentProfile: null, agentProfileName: null, agentConfigDir: null, shellCwd: '/p', agentTurn: null, outputAgeMs: null,
    });
    const shown: (number | null)[] = [];
    for (const bytes of [704_000, 735_000, 668_000, 721_000, 760_000, 790_000, 640_000]) {
      runtime.applyMetrics([entry(bytes)]);
      shown.push(session.activity?.memory ?? null);
    }
    // Readings within a tenth of the kept figure keep it; 790,000 is past a tenth of 704,000 and
    // 640,000 past a tenth of 790,000.
    expect(shown).toEqual([704_000, 704_000, 704_000, 704_000, 704_000, 790_000, 640_000]);
  });
});

describe('search', () => {
  const home = '/home/ana';
  const listed = [
    { id: 'r', name: 'relatórios', subtitle: '', cwd: '/home/ana/Projects/relatorios' },
    { id: 's', name: 'site', subtitle: 'Servidor de Ações', cwd: '/home/ana/Projects/site' },
    { id: 'o', name: 'outro', subtitle: '', cwd: '/srv/Projects/outro' },
  ];

  it.each([
    ['a query without accents', 'relatorios', ['r']],
    ['capitals and surrounding blanks', '  RELATÓRIOS ', ['r']],
    ['a subtitle with accents', 'acoes', ['s']],
    ['a folder under home', '~/Projects', ['r', 's']],
    ['a folder outside home by its full path', '/srv/projects', ['o']],
    ['a blank query', '   ', ['r', 's', 'o']],
    ['nothing that matches', 'zzz', []],
  ])('search_misses_by_case_accent_or_folder: %s', (_case, query, ids) => {
    expect(matchingSessions(listed, query, home).map((session) => session.id)).toEqual(ids);
  });
});

describe('list keys', () => {
  const shown = [
    { id: 'a', pinned: true },
    { id: 'b', pinned: false },
    { id: 'c', pinned: false },
  ];
  it.each([
    ['ArrowDown from the first', 'ArrowDown', false, 'a', false, { kind: 'select', id: 'b' }],
    ['ArrowUp from the first', 'ArrowUp', false, 'a', false, { kind: 'none' }],
    ['ArrowDown without a selection', 'ArrowDown', false, null, false, { kind: 'select', id: 'a' }],
    ['ArrowUp without a selection', 'ArrowUp', false, null, false, { kind: 'none' }],
    ['ArrowDown past the last', 'ArrowDown', false, 'c', false, { kind: 'none' }],
    ['Alt+ArrowDown', 'ArrowDown', true, 'b', false, { kind: 'move', id: 'b', delta: 1 }],
    ['Alt+ArrowUp', 'ArrowUp', true, 'b', false, { kind: 'move', id: 'b', delta: -1 }],
    ['Alt+ArrowDown on a filtered list', 'ArrowDown', true, 'b', true, { kind: 'none' }],
    ['another key', 'Enter', false, 'a', false, null],
  ])('arrow_keys_in_the_list_do_the_wrong_thing: %s', (_case, key, alt, selected, filtering, step) => {
    expect(listKeyStep(key, alt, selected, shown, filtering)).toEqual(step);
  });
});

describe('dropping a card', () => {
  // Display order: two pinned sessions, then three unpinned ones.
  function fiveSessions() {
    const { runtime } = buildRuntime(new FakeNative());
    const ids = ['p1', 'p2', 'a', 'b', 'c'].map((name) => {
      const session = runtime.createSession({ cwd: `/p/${name}`, id: name, pinned: name.startsWith('p') });
      runtime.order.push(session.id);
      return session.id;
    });
    return { runtime, ids };
  }

  it.each([
    ['an unpinned card on the lower half of a pinned one', 'b', 'p2', false, ['p1', 'p2', 'a', 'b', 'c']],
    ['a pinned card on an unpinned one', 'p1', 'a', true, ['p1', 'p2', 'a', 'b', 'c']],
    ['the last unpinned card in the empty space', 'c', null, false, ['p1', 'p2', 'a', 'b', 'c']],
    ['another unpinned card in the empty space', 'a', null, false, ['p1', 'p2', 'b', 'c', 'a']],
    ['a card on the lower half of the last of its group', 'a', 'c', false, ['p1', 'p2', 'b', 'c', 'a']],
    ['a pinned card on the lower half of the last pinned one', 'p1', 'p2', false, ['p2', 'p1', 'a', 'b', 'c']],
    ['a card on the lower half of the one just above', 'b', 'a', false, ['p1', 'p2', 'a', 'b', 'c']],
    ['a card on the upper half of the one just below', 'a', 'b', true, ['p1', 'p2', 'a', 'b', 'c']],
    ['a card on the upper half of another', 'c', 'a', true, ['p1', 'p2', 'c', 'a', 'b']],
    ['a card onto itself', 'b', 'b', true, ['p1', 'p2', 'a', 'b', 'c']],
  ])('drop_crosses_groups_or_moves_wrongly: %s', (_case, dragged, under, upperHalf, expected) => {
    const { runtime } = fiveSessions();
    const sessions = runtime.orderedSessions();
    const move = dropMove(sessions, dragged, dropTargetFor(sessions, dragged, under, upperHalf));
    if (move) runtime.moveSession(move.id, move.beforeId);
    expect(runtime.orderedSessions().map((session) => session.id)).toEqual(expected);
  });
});

describe('pointer drags', () => {
  // A page over a bare event target; the label and the hand-over to the operating system are
  // recorded.
  function dragPage(dragOut: (paths: readonly string[]) => Promise<boolean> = async () => true) {
    const events = new EventTarget();
    const record = { labels: [] as string[], handedOut: [] as string[][], dragging: false };
    const page: DragPage = {
      events,
      size: () => ({ width: 800, height: 600 }),
      showLabel(text) {
        record.labels.push(text);
        return { moveTo() {}, remove() {} };
      },
      markDragging: (on) => {
        record.dragging = on;
      },
      now: () => Date.now(),
      dragOut: (paths) => {
        record.handedOut.push([...paths]);
        return dragOut(paths);
      },
      onDragOutEnd: async () => () => {},
    };
    const drags = new PointerDrags(page);
    const seen: PointerDragEvent['type'][] = [];
    drags.listen((event) => seen.push(event.type));
    const send = (type: string, fields: Record<string, unknown>) => events.dispatchEvent(Object.assign(new Event(type, { cancelable: true }), fields));
    return { drags, record, seen, send };
  }

  it.each([
    ['a press that moves 3 px', 3, [], false],
    ['a press that moves 4 px', 4, ['move', 'drop', 'end'], true],
  ])('click_after_a_drag_selects_the_card: %s', (_case, distance, events, guarded) => {
    const { drags, seen, send } = dragPage();
    drags.start({ button: 0, clientX: 100, clientY: 100 }, { kind: 'session', id: 's1', label: 'um' });
    send('mousemove', { clientX: 100 + distance, clientY: 100, buttons: 1 });
    send('mouseup', { clientX: 100 + distance, clientY: 100 });
    expect([seen, drags.justDragged()]).toEqual([events, guarded]);
    vi.advanceTimersByTime(119);
    expect(drags.justDragged()).toBe(guarded);
    vi.advanceTimersByTime(1);
    expect(drags.justDragged()).toBe(false);
  });

  it.each([
    ['Escape', (send: (type: string, fields: Record<string, unknown>) => void) => send('keydown', { key: 'Escape' })],
    ['a move with the button let go', (send: (type: string, fields: Record<string, unknown>) => void) => send('mousemove', { clientX: 140, clientY: 100, buttons: 0 })],
  ])('drag_keeps_running_after_it_was_given_up: %s', (_case, giveUp) => {
    const { drags, record, seen, send } = dragPage();
    drags.start({ button: 0, clientX: 100, clientY: 100 }, { kind: 'session', id: 's1', label: 'um' });
    send('mousemove', { clientX: 120, clientY: 100, buttons: 1 });
    giveUp(send);
    send('mousemove', { clientX: 150, clientY: 100, buttons: 1 });
    expect([seen, record.dragging]).toEqual([['move', 'cancel', 'end'], false]);
  });

  it('failing_listener_stops_the_other_listeners', () => {
    const { drags, seen, send } = dragPage();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    drags.listen(() => {
      throw new Error('listener broke');
    });
    const later: string[] = [];
    drags.listen((event) => later.push(event.type));
    drags.start({ button: 0, clientX: 10, clientY: 10 }, { label: 'x', path: '/p/x' });
    send('mousemove', { clientX: 30, clientY: 10, buttons: 1 });
    send('mouseup', { clientX: 30, clientY: 10 });
    expect([seen, later, logged.mock.calls.map((call) => call[0])]).toEqual([['move', 'drop', 'end'], ['move', 'drop', 'end'], ['[terminais/arraste]', '[terminais/arraste]', '[terminais/arraste]']]);
    logged.mockRestore();
  });

  it.each([
    ['the native side takes it', async () => true, '/p/x', null],
    ['outside the desktop window', async () => false, null, null],
    ['the native side refuses it', async () => Promise.reject(Object.assign(new Error('unsupported'), { code: 'unsupported' })), null, 'unsupported'],
    ['the gesture was over', async () => Promise.reject(Object.assign(new Error('late'), { code: 'gesture' })), null, null],
  ])('path_dragged_out_is_forgotten_or_kept_wrongly: %s', async (_case, answer, kept, logged) => {
    const { drags, record, seen, send } = dragPage(answer);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    drags.start({ button: 0, clientX: 10, clientY: 10 }, { label: 'x', path: '/p/x' });
    send('mousemove', { clientX: 30, clientY: 10, buttons: 1 });
    send('mousemove', { clientX: 0, clientY: 10, buttons: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect([seen, record.handedOut, drags.draggedOutPath()]).toEqual([['move', 'cancel', 'end'], [['/p/x']], kept]);
    expect(errors.mock.calls.map((call) => call[1])).toEqual(logged ? [logged] : []);
    errors.mockRestore();
    if (kept) {
      vi.advanceTimersByTime(60_000);
      expect(drags.draggedOutPath()).toBeNull();
    }
  });
});
