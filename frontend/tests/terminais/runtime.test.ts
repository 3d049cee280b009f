import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORE_KEY } from '../../terminais/runtime/store';
import { SYNC_PERIOD_MS, SYNC_RESTING_PERIOD_MS } from '../../terminais/runtime/sync';
import { TerminalRuntime } from '../../terminais/runtime/runtime';
import { FakeNative, MemoryStorage, RecordingSurface, buildRuntime, bytes, settle } from './harness';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const spawnAnswer = (id = 7, pid = 700) => (args: Record<string, unknown>) => ({ id, tag: args.tag, cwd: args.cwd, pid, alive: true, cols: 120, rows: 32 });

async function runningSession(native: FakeNative) {
  const built = buildRuntime(native);
  const id = await built.runtime.openSession('/home/ana/proj');
  await settle();
  const session = built.runtime.getSession(id)!;
  expect(session.status).toBe('running');
  return { ...built, session, channel: () => native.channels.at(-1)! };
}

describe('saving', () => {
  it('renames_in_a_burst_write_the_store_many_times', async () => {
    const native = new FakeNative({ pty_spawn: spawnAnswer() });
    const { runtime, storage, session } = await runningSession(native);
    await vi.advanceTimersByTimeAsync(500);
    storage.writes.length = 0;
    for (let n = 0; n < 10; n++) {
      runtime.renameSession(session.id, `nome ${n}`);
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(120);
    expect(storage.writes.filter((key) => key === STORE_KEY)).toHaveLength(1);
    expect(JSON.parse(storage.items.get(STORE_KEY)!).sessions[0].name).toBe('nome 9');
  });

  it('events_of_one_session_are_delivered_once_per_burst', async () => {
    const { runtime } = buildRuntime(new FakeNative());
    const seen: string[] = [];
    runtime.subscribe((event) => seen.push(`${event.type}:${'id' in event ? event.id : ''}`));
    runtime.emit({ type: 'activity', id: 'a' });
    runtime.emit({ type: 'sessions' });
    runtime.emit({ type: 'activity', id: 'b' });
    runtime.emit({ type: 'activity', id: 'a' });
    runtime.emit({ type: 'notify', message: 'já' });
    expect(seen).toEqual(['notify:']);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(['notify:', 'activity:a', 'sessions:', 'activity:b']);
  });
});

describe('presentation', () => {
  it('unchanged_presentation_is_sent_again_or_a_stale_answer_applied', async () => {
    let answer!: (revision: number) => void;
    const native = new FakeNative({ pty_spawn: spawnAnswer(), pty_presentation: () => new Promise((resolve) => (answer = resolve)) });
    const { runtime, session } = await runningSession(native);
    await vi.advanceTimersByTimeAsync(120);
    expect(native.sent('pty_presentation')).toEqual([{ id: 7, presentation: { name: 'proj', subtitle: '', color: null, pinned: false, order: 0 } }]);
    answer(4);
    await settle();
    expect(session.presentationRevision).toBe(4);
    runtime.setSessionSubtitle(session.id, 'x');
    await vi.advanceTimersByTimeAsync(120);
    expect(native.sent('pty_presentation')).toHaveLength(2);
    // The session is bound to another process before the answer comes: the answer is dropped.
    runtime.applyTerminalInfo(session, { id: 8, pid: 800 });
    answer(5);
    await settle();
    expect([session.presentationRevision, session.publishedPresentation]).toEqual([4, null]);
    runtime.renameSession(session.id, 'proj');
    await vi.advanceTimersByTimeAsync(120);
    expect(native.sent('pty_presentation').at(-1)).toMatchObject({ id: 8 });
  });
});

describe('restoring saved sessions', () => {
  const stored = JSON.stringify({
    version: 2,
    sessions: [
      { id: 's_a', cwd: '/p/a', name: 'a' },
      { id: 's_b', cwd: '/p/b', name: 'b' },
    ],
    selectedId: 's_b',
    recent: [],
  });

  it.each([
    ['a readable store', stored, false, [['s_a', 's_b']]],
    ['an empty store', null, false, [[]]],
    ['text that does not parse', '{"version":2,"sessions":[{"id":"s_a"', false, []],
    ['storage that refuses reads', stored, true, []],
  ])('unreadable_store_prunes_every_saved_history: %s', async (_case, text, refuse, prunes) => {
    const storage = new MemoryStorage();
    if (text !== null) storage.items.set(STORE_KEY, text);
    storage.failReads = refuse;
    const native = new FakeNative({ pty_list: () => [], pty_saved: () => null });
    const { runtime } = buildRuntime(native, storage);
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await runtime.hydrate();
    await vi.advanceTimersByTimeAsync(50);
    quiet.mockRestore();
    expect(native.sent('pty_prune').map((args) => args.keep)).toEqual(prunes);
    runtime.dispose();
  });

  it('damaged_store_text_is_written_over', async () => {
    const storage = new MemoryStorage();
    storage.items.set(STORE_KEY, '{"version":2,"sessions":[{"id":"s_a"');
    const native = new FakeNative({ pty_list: () => [] });
    const { runtime } = buildRuntime(native, storage);
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await runtime.hydrate();
    await vi.advanceTimersByTimeAsync(500);
    quiet.mockRestore();
    expect(storage.items.get(`${STORE_KEY}_damaged`)).toBe('{"version":2,"sessions":[{"id":"s_a"');
    runtime.dispose();
  });

  it('restored_sessions_lose_their_history_or_selection', async () => {
    const storage = new MemoryStorage();
    storage.items.set(STORE_KEY, stored);
    const history = new TextEncoder().encode('antigo\r\n');
    const native = new FakeNative({
      pty_list: () => [],
      pty_saved: (args) => ({ tag: args.tag, cwd: '/p', cols: 80, rows: 24, updatedAtMs: 0, historyBytes: history.length, resume: null }),
      pty_saved_history: () => history,
    });
    const { runtime, surfaces } = buildRuntime(native, storage);
    await runtime.hydrate();
    await vi.advanceTimersByTimeAsync(50);
    expect(runtime.getState().sessions.map((session) => [session.id, session.status])).toEqual([
      ['s_a', 'disconnected'],
      ['s_b', 'disconnected'],
    ]);
    expect(runtime.selectedId).toBe('s_b');
    for (const surface of surfaces) expect(surface.text).toMatch(/^antigo\r\n\x1b\[2mHistórico restaurado\.\x1b\[0m\r\n$/);
    runtime.dispose();
  });
});

describe('output and acknowledgement', () => {
  it.each([
    ['one chunk above the threshold', [40_000], 0, [40_000]],
    ['one small chunk', [1000], 100, [1000]],
    ['small chunks within 100 ms', [1000, 2000, 3000], 100, [6000]],
    ['chunks adding up to the threshold', [20_000, 13_000], 0, [33_000]],
  ])('acknowledgements_flood_or_stall: %s', async (_case, sizes, wait, acks) => {
    const native = new FakeNative({ pty_spawn: spawnAnswer() });
    const { channel } = await runningSession(native);
    for (const size of sizes) channel().onmessage!(bytes(size));
    await settle();
    if (wait > 0) {
      expect(native.sent('pty_ack')).toEqual([]);
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(native.sent('pty_ack')).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(native.sent('pty_ack')).toEqual(acks.map((count) => ({ id: 7, bytes: count })));
  });

  it.each([
    ['takes them itself', true, [40_000], []],
    ['cannot take them', false, [40_000], [{ id: 7, bytes: 40_000 }]],
  ])('acknowledgements_skip_the_command_when_the_channel %s', async (_case, takes, overChannel, overCommand) => {
    const native = new FakeNative({ pty_spawn: spawnAnswer() });
    native.channelAcknowledges = takes;
    const { channel } = await runningSession(native);
    channel().onmessage!(bytes(40_000));
    await settle();
    expect(native.channels[0]!.acknowledged).toEqual(overChannel);
    expect(native.sent('pty_ack')).toEqual(overCommand);
  });

  it('reattach_replay_duplicates_output', async () => {
    const native = new FakeNative({ pty_spawn: spawnAnswer(), pty_attach: () => ({ id: 7, pid: 700, cols: 120, rows: 32 }) });
    const { runtime, session, surfaces, channel } = await runningSession(native);
    channel().onmessage!({ type: 'replay', offset: 0, length: 0 });
    channel().onmessage!(bytes(10_000));
    await settle();
    await vi.advanceTimersByTimeAsync(100);
    channel().onmessage!({ type: 'detached', reason: 'lagged' });
    expect(session.status).toBe('disconnected');
    native.calls.length = 0;
    await runtime.attachProcess(session);
    const next = channel();
    next.onmessage!({ type: 'replay', offset: 8000, length: 4000 });
    expect(session.output.replaying).toBe(true);
    next.onmessage!(bytes(4000, 8000));
    await settle();
    await vi.advanceTimersByTimeAsync(100);
    const drawn = surfaces[0]!.drawn;
    expect(drawn).toHaveLength(12_000);
    expect(drawn.slice(10_000)).toEqual([...bytes(2000, 10_000)]);
    expect(native.sent('pty_ack')).toEqual([{ id: 7, bytes: 4000 }]);
    expect(session.output.replaying).toBe(false);
  });

  it('old_channel_output_is_drawn_or_acknowledged', async () => {
    const native = new FakeNative({ pty_spawn: spawnAnswer(), pty_attach: () => ({ id: 7, pid: 700 }) });
    const { runtime, session, surfaces, channel } = await runningSession(native);
    const old = channel();
    await runtime.attachProcess(session);
    old.onmessage!(bytes(500));
    await settle();
    await vi.advanceTimersByTimeAsync(200);
    expect(surfaces[0]!.drawn).toHaveLength(0);
    expect(native.sent('pty_ack')).toEqual([]);
    expect(old.disposed).toBe(true);
  });

  it.each([
    ['a negative offset', -1],
    ['a fractional offset', 1.5],
    ['no offset', undefined],
  ])('malformed_replay_header_moves_the_offsets: %s', async (_case, offset) => {
    const native = new FakeNative({ pty_spawn: spawnAnswer() });
    const { session, channel } = await runningSession(native);
    channel().onmessage!(bytes(10));
    expect(() => channel().onmessage!({ type: 'replay', offset, length: 5 })).toThrow('Histórico do terminal inválido.');
    expect(session.output.outputOffset).toBe(10);
  });

  it.each([
    ['the channel exit then the event', true, 300, 'exited', -1],
    ['the event alone', false, 300, 'exited', 3],
    ['the event, checked too early', false, 299, 'running', null],
  ])('exit_is_lost_or_counted_twice: %s', async (_case, fromChannel, wait, status, code) => {
    const native = new FakeNative({ pty_spawn: spawnAnswer(), pty_list: () => [{ id: 7, pid: 700, alive: true }] });
    const { runtime, session, channel } = await runningSession(native);
    await runtime.hydrate();
    if (fromChannel) channel().onmessage!({ type: 'exit', code: null, signal: null, early: false });
    const first = session.attention;
    native.listeners.get('pty://exit')!({ id: 7, code: 3, signal: null, early: false });
    await vi.advanceTimersByTimeAsync(wait);
    expect([session.status, session.exitCode]).toEqual([status, code]);
    if (fromChannel) expect(session.attention).toBe(first);
    if (status === 'exited') expect(session.attention?.kind).toBe('error');
    runtime.dispose();
  });
});

describe('opening', () => {
  it('failed_spawn_reports_success', async () => {
    const native = new FakeNative({
      pty_spawn: () => {
        throw 'Pasta não encontrada: /nada';
      },
    });
    const { runtime } = buildRuntime(native);
    const errors: string[] = [];
    runtime.subscribe((event) => event.type === 'error' && errors.push(event.message));
    const id = await runtime.openSession('/nada');
    await settle();
    const session = runtime.getSession(id)!;
    expect([session.status, session.error]).toEqual(['error', 'Pasta não encontrada: /nada']);
    expect(errors).toEqual(['Pasta não encontrada: /nada']);
    expect(native.channels[0]!.disposed).toBe(true);
  });

  it('live_terminal_of_a_reloaded_page_is_not_found_by_tag', async () => {
    const storage = new MemoryStorage();
    storage.items.set(STORE_KEY, JSON.stringify({ version: 2, sessions: [{ id: 's_live', cwd: '/p' }], selectedId: null, recent: [] }));
    const native = new FakeNative({
      pty_list: () => [{ id: 4, tag: 's_live', cwd: '/p', pid: 40, alive: true, cols: 100, rows: 30 }],
      pty_attach: () => ({ id: 4, tag: 's_live', pid: 40, cols: 100, rows: 30 }),
      pty_saved: () => null,
    });
    const { runtime } = buildRuntime(native, storage);
    await runtime.hydrate();
    const session = runtime.getSession('s_live')!;
    expect([session.status, session.ptyId]).toEqual(['running', 4]);
    expect(native.sent('pty_attach')).toHaveLength(1);
    expect(native.sent('pty_spawn')).toHaveLength(0);
    runtime.dispose();
  });

  it('live_list_is_read_at_full_pace_while_nobody_is_at_the_window', async () => {
    const native = new FakeNative({
      pty_list: () => [{ id: 4, tag: 's_live', cwd: '/p', pid: 40, alive: true, cols: 100, rows: 30 }],
      pty_attach: () => ({ id: 4, tag: 's_live', pid: 40, cols: 100, rows: 30 }),
      pty_saved: () => null,
    });
    const storage = new MemoryStorage();
    storage.items.set(STORE_KEY, JSON.stringify({ version: 2, sessions: [{ id: 's_live', cwd: '/p' }], selectedId: null, recent: [] }));
    const { runtime } = buildRuntime(native, storage);
    let focused = false;
    (runtime as unknown as { signals: { windowFocused: () => boolean } }).signals.windowFocused = () => focused;
    await runtime.hydrate();
    const lists = () => native.sent('pty_list').length;
    // The reading that was due went out at the full pace; from then on another window holds the
    // keyboard and the list is read at the resting pace.
    await vi.advanceTimersByTimeAsync(SYNC_PERIOD_MS);
    const resting = lists();
    await vi.advanceTimersByTimeAsync(SYNC_RESTING_PERIOD_MS * 2 + 500);
    expect(lists() - resting).toBe(2);

    // Someone is back: the list is read at once, then at the full pace again.
    const back = lists();
    focused = true;
    runtime.pageChanged();
    await vi.advanceTimersByTimeAsync(0);
    expect(lists() - back).toBe(1);
    await vi.advanceTimersByTimeAsync(SYNC_PERIOD_MS * 2 + 500);
    expect(lists() - back).toBe(3);
    // Losing the keyboard reads nothing extra.
    focused = false;
    runtime.pageChanged();
    await vi.advanceTimersByTimeAsync(0);
    expect(lists() - back).toBe(3);
    runtime.dispose();
  });

  it('unchanged_live_list_is_saved_and_redrawn_every_reading', async () => {
    let presentation = { revision: 1, name: 'Trabalho' };
    // The viewer holding the terminal renews its lease between readings: the same view comes
    // back under a new revision each time.
    let viewRevision = 0;
    const view = () => ({ id: 4, cols: 100, rows: 30, owner: 'local', leaseId: 7, revision: ++viewRevision });
    const native = new FakeNative({
      pty_list: () => [{ id: 4, tag: 's_live', cwd: '/p', pid: 40, alive: true, cols: 100, rows: 30, presentation, view: view() }],
      pty_attach: () => ({ id: 4, tag: 's_live', pid: 40, cols: 100, rows: 30 }),
      pty_saved: () => null,
    });
    const storage = new MemoryStorage();
    storage.items.set(STORE_KEY, JSON.stringify({ version: 2, sessions: [{ id: 's_live', cwd: '/p' }], selectedId: null, recent: [] }));
    const { runtime } = buildRuntime(native, storage);
    await runtime.hydrate();
    await vi.advanceTimersByTimeAsync(SYNC_PERIOD_MS);
    const redraws: string[] = [];
    runtime.subscribe((event) => event.type === 'sessions' && redraws.push(event.type));
    const listsBefore = native.sent('pty_list').length;
    storage.writes.length = 0;

    await vi.advanceTimersByTimeAsync(SYNC_PERIOD_MS * 3 + 500);
    expect(native.sent('pty_list').length - listsBefore).toBe(3);
    expect([redraws, storage.writes]).toEqual([[], []]);

    // A name given elsewhere is a change: taken, saved and drawn.
    presentation = { revision: 2, name: 'Outro' };
    // Past the reading, the deferred redraw and the saving's short delay.
    await vi.advanceTimersByTimeAsync(SYNC_PERIOD_MS + 500);
    expect(runtime.getSession('s_live')!.name).toBe('Outro');
    expect(redraws.length).toBeGreaterThan(0);
    expect(storage.writes).toContain(STORE_KEY);
    runtime.dispose();
  });
});

describe('the phone', () => {
  it.each([
    ['connects', 'connected', ['s-api'], 1],
    ['fails to connect', 'disconnected', [], 0],
  ])('list_says_there_are_no_sessions_before_the_bridge_is_asked: the bridge %s', async (_case, outcome, listed, readings) => {
    let status = 'connecting';
    // The desktop answers the list only when the test says.
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const native = new FakeNative({
      pty_list: async () => {
        await answered;
        return [{ id: 7, tag: 's-api', cwd: '/p', pid: 70, alive: true, cols: 100, rows: 30 }];
      },
    });
    const runtime = new TerminalRuntime({
      native,
      demo: false,
      phone: true,
      bridge: { connected: () => status === 'connected', connecting: () => status === 'connecting', terminalFeature: () => true },
      storage: new MemoryStorage(),
      surfaces: (events) => new RecordingSurface(events),
    });
    let hydratedWith: string[] | null = null;
    void runtime.hydrate().then(() => (hydratedWith = runtime.getState().sessions.map((session) => session.id)));
    await settle();
    expect([hydratedWith, runtime.getState().hydrated]).toEqual([null, false]);
    status = outcome;
    runtime.bridgeStateChanged(outcome);
    await settle();
    if (readings > 0) expect(hydratedWith).toBeNull();
    answer();
    await settle();
    expect([hydratedWith, native.sent('pty_list').length]).toEqual([listed, readings]);
    runtime.dispose();
  });
});
