import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TerminalMetrics } from '../../terminais/runtime/metrics';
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

describe('metrics polling', () => {
  it.each([
    ['shown and visible', true, true, [250, 2250, 4250, 6250]],
    ['visible, view not shown', true, false, [250, 6250]],
    ['hidden document', false, true, []],
  ])('metrics_poll_at_the_wrong_pace: %s', async (_case, visible, mounted, expected) => {
    const start = Date.now();
    const at: number[] = [];
    const native = new FakeNative({
      pty_metrics: () => {
        at.push(Date.now() - start);
        return [];
      },
    });
    const { runtime } = buildRuntime(native);
    (runtime as unknown as { signals: { documentVisible: () => boolean } }).signals.documentVisible = () => visible;
    const session = runtime.createSession({ cwd: '/p' });
    runtime.order.push(session.id);
    session.status = 'running';
    session.ptyId = 5;
    runtime.setViewMounted(mounted);
    runtime.startMetricsLoop();
    await vi.advanceTimersByTimeAsync(7000);
    expect(at).toEqual(expected);
  });
});
