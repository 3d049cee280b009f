import { describe, expect, it } from 'vitest';
import { answerArrived, eventArrived, initialPanel, requestFailed, requestSent } from '../../desktop/notch/panel';

const snapshot = (id: string, usedFraction: number) => ({ id, provider: 'claude', label: id, windows: [{ id: 'h', usedFraction }], headlineId: 'h' });
const session = (id: string) => ({ id, profileId: 'a', name: id, state: 'busy' });

// What the native side read when the request reached it.
const OLD_ANSWER = {
  prefs: { visibility: 'open' },
  profiles: [snapshot('a', 0.1)],
  sessions: { a: [session('old')] },
  activity: { a: { state: 'busy', count: 1, waiting: 0, busy: 1 } },
  allProfiles: [{ id: 'a', provider: 'claude', label: 'a' }],
};

describe('the usage bar state', () => {
  it('late_state_answer_puts_back_what_events_replaced', () => {
    let model = requestSent(initialPanel());
    // While the answer is held back, the native side moves on.
    model = eventArrived(model, 'notch://usage', [snapshot('a', 0.6)]);
    model = eventArrived(model, 'notch://prefs', { visibility: 'collapsed' });
    model = answerArrived(model, OLD_ANSWER);
    expect(model.state.profiles.map((entry) => entry.windows[0]?.usedFraction)).toEqual([0.6]);
    expect(model.state.prefs?.visibility).toBe('collapsed');
    // Fields no event touched come from the answer.
    expect(model.state.sessions.a?.map((entry) => entry.id)).toEqual(['old']);
    expect(model.state.allProfiles.map((entry) => entry.id)).toEqual(['a']);

    // After the answer, events and a later answer replace as usual.
    model = eventArrived(model, 'notch://sessions', { byProfile: { a: [session('new')] } });
    expect(model.state.sessions.a?.map((entry) => entry.id)).toEqual(['new']);
    expect(model.state.activity).toEqual({});
    model = answerArrived(requestSent(model), OLD_ANSWER);
    expect(model.state.profiles[0]?.windows[0]?.usedFraction).toBe(0.1);
    expect(model.state.prefs?.visibility).toBe('open');
  });

  it('event_before_any_request_is_undone_by_nothing', () => {
    let model = eventArrived(initialPanel(), 'notch://prefs', { visibility: 'hidden' });
    model = answerArrived(model, OLD_ANSWER);
    expect(model.state.prefs?.visibility).toBe('open');
  });

  it.each([
    { name: 'an empty answer', answer: null },
    { name: 'a text', answer: 'not available' },
    { name: 'a failed request', answer: undefined },
  ])('unusable_answer_clears_the_bar: $name', ({ answer }) => {
    let model = eventArrived(initialPanel(), 'notch://usage', [snapshot('a', 0.3)]);
    model = requestSent(model);
    model = answer === undefined ? requestFailed(model) : answerArrived(model, answer);
    expect(model.state.profiles).toHaveLength(1);
    expect(model.state.prefs).toBeNull();
    expect(model.writtenSinceRequest).toBeNull();
  });

  it.each([
    { event: 'notch://usage', payload: { profiles: [] } },
    { event: 'notch://prefs', payload: null },
    { event: 'notch://prefs', payload: ['open'] },
  ] as const)('malformed_event_wipes_its_field: $event', ({ event, payload }) => {
    const model = answerArrived(initialPanel(), OLD_ANSWER);
    expect(eventArrived(model, event, payload).state).toEqual(model.state);
  });

  it('malformed_state_answer_breaks_the_reading', () => {
    const model = answerArrived(initialPanel(), {
      prefs: { visibility: 'collapsed', watchLimit: 'x' },
      profiles: [null, 'a', { id: 'b', windows: [null, { id: 'h', usedFraction: 'half' }], status: 'ok' }],
      sessions: { b: 'none', c: [{ id: 'x', pid: '12' }] },
      activity: { b: { state: 'busy', count: 'two' } },
    });
    expect(model.state.prefs).toMatchObject({ visibility: 'collapsed', watchLimit: 0.5 });
    expect(model.state.profiles).toEqual([
      expect.objectContaining({ id: 'b', status: { kind: 'ok' }, windows: [expect.objectContaining({ id: 'h', usedFraction: null })] }),
    ]);
    expect(Object.keys(model.state.sessions)).toEqual(['c']);
    expect(model.state.sessions.c?.[0]).toMatchObject({ id: 'x', pid: null, state: 'idle' });
    expect(model.state.activity.b).toEqual({ state: 'busy', count: 0, waiting: 0, busy: 0 });
    expect(model.state.allProfiles).toEqual([]);
  });
});
