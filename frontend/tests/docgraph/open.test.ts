import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openDocGraphTab } from '../../docgraph/open';
import { FakeNative, buildRuntime } from '../terminais/harness';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('opening the graph tab', () => {
  it('one_tab_per_session_left_with_a_focus_request_and_an_event', async () => {
    const { runtime } = buildRuntime(new FakeNative());
    const session = runtime.createSession({ cwd: '/home/ana/proj' });
    const events: string[] = [];
    runtime.subscribe((event) => events.push(`${event.type}:${'id' in event ? event.id : ''}`));
    const first = openDocGraphTab(runtime, session.id, { activate: false });
    expect(first).toMatchObject({ id: `docgraph-${session.id}`, kind: 'docgraph', name: 'Grafo da documentação', path: null, watchPath: null });
    const file = runtime.addTab(session.id, { id: 'f1', kind: 'text', path: '/home/ana/proj/a.md' })!;
    expect(session.editor.activeId).toBe(file.id);
    const again = openDocGraphTab(runtime, session.id, { focusPath: '/home/ana/proj/docs' });
    expect(again).toBe(first);
    expect(session.editor.tabs.filter((tab) => tab.kind === 'docgraph')).toHaveLength(1);
    expect(session.editor.activeId).toBe(first!.id);
    expect(session.docgraph.focusRequest).toMatchObject({ path: '/home/ana/proj/docs' });
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toContain(`docgraph:${session.id}`);
    expect(openDocGraphTab(runtime, 'nope')).toBeNull();
  });
});
