import { describe, expect, it } from 'vitest';
import { normaliseNotchPreferences } from '../../desktop/notch/prefs';
import { createNotchStore, type NotchCalls } from '../../desktop/notch/store';

// A native side that keeps the bar's preferences as the usage overlay service does.
function nativeSide(prefs: Record<string, unknown> | null, options: { stateFails?: boolean; saveFails?: boolean; savedAnswer?: unknown } = {}) {
  const sent: string[] = [];
  let push: ((payload: unknown) => void) | undefined;
  const calls: NotchCalls = {
    native: () => true,
    listen: async (_event, handler) => {
      push = handler;
      return () => {};
    },
    async invoke(command, args) {
      sent.push(args ? `${command} ${JSON.stringify(args)}` : command);
      if (command === 'notch_state') {
        if (options.stateFails) throw new Error('command `notch_state` is not available in this build');
        return { prefs, allProfiles: [{ id: 'claude-main' }] };
      }
      if (command === 'notch_set_visibility') return args?.visibility;
      if (command === 'notch_set_prefs') {
        if (options.saveFails) throw new Error('preferences.json: sem espaço');
        return options.savedAnswer === undefined ? { ...(args?.next as object), saved: true } : options.savedAnswer;
      }
      return null;
    },
  };
  return { calls, sent, push: (payload: unknown) => push?.(payload) };
}

describe('the usage bar preferences store', () => {
  it.each([
    { stored: 'open', expected: 'collapsed' },
    { stored: 'collapsed', expected: 'open' },
    { stored: 'hidden', expected: 'open' },
    { stored: 'sideways', expected: 'collapsed' },
  ])('toggle_leaves_a_bar_closed: stored $stored', async ({ stored, expected }) => {
    const side = nativeSide({ visibility: stored });
    const store = createNotchStore(side.calls);
    await store.subscribe();
    await store.toggle();
    expect(side.sent.at(-1)).toBe(`notch_set_visibility {"visibility":"${expected}"}`);
    expect(store.snapshot().prefs?.visibility).toBe(expected);
  });

  it('toggle_before_the_first_reading_guesses_instead_of_asking', async () => {
    const side = nativeSide({ visibility: 'hidden' });
    const store = createNotchStore(side.calls);
    await store.toggle();
    expect(side.sent).toEqual(['notch_state', 'notch_set_visibility {"visibility":"open"}']);
  });

  it('failed_first_reading_keeps_stale_preferences_after_a_push', async () => {
    const side = nativeSide(null, { stateFails: true });
    const store = createNotchStore(side.calls);
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => errors.push(args);
    try {
      await store.subscribe();
    } finally {
      console.error = original;
    }
    expect(store.snapshot()).toEqual({ prefs: null, profiles: [] });
    expect(errors).toHaveLength(1);
    side.push({ visibility: 'hidden' });
    expect(store.snapshot().prefs).toEqual({ visibility: 'hidden' });
  });

  it('throwing_listener_keeps_the_others_from_hearing', async () => {
    const side = nativeSide({ visibility: 'open' });
    const store = createNotchStore(side.calls);
    const heard: string[] = [];
    store.listen(() => {
      throw new Error('broken view');
    });
    store.listen(() => heard.push(String(store.snapshot().prefs?.visibility)));
    const original = console.error;
    console.error = () => {};
    try {
      await store.subscribe();
      await store.setVisibility('hidden');
    } finally {
      console.error = original;
    }
    expect(heard).toEqual(['open', 'hidden']);
  });

  it.each([
    { name: 'the saved record', options: {}, kept: { visibility: 'collapsed', saved: true } },
    { name: 'an empty answer', options: { savedAnswer: null }, kept: { visibility: 'collapsed' } },
  ])('saved_preferences_are_not_what_the_store_keeps: $name', async ({ options, kept }) => {
    const side = nativeSide({ visibility: 'open' }, options);
    const store = createNotchStore(side.calls);
    await store.subscribe();
    const next = normaliseNotchPreferences({ visibility: 'collapsed' });
    const heard: unknown[] = [];
    store.listen(() => heard.push(store.snapshot().prefs));
    await expect(store.setPrefs(next)).resolves.toMatchObject(kept);
    expect(side.sent.at(-1)).toBe(`notch_set_prefs ${JSON.stringify({ next })}`);
    expect(store.snapshot().prefs).toMatchObject(kept);
    expect(heard).toHaveLength(1);
  });

  it('failed_save_changes_the_store', async () => {
    const side = nativeSide({ visibility: 'open' }, { saveFails: true });
    const store = createNotchStore(side.calls);
    await store.subscribe();
    await expect(store.setPrefs(normaliseNotchPreferences({ visibility: 'hidden' }))).rejects.toThrow('sem espaço');
    expect(store.snapshot().prefs).toEqual({ visibility: 'open' });
  });

  it('subscription_runs_twice_or_outside_the_desktop_window', async () => {
    const side = nativeSide({ visibility: 'open' });
    await createNotchStore({ ...side.calls, native: () => false }).subscribe();
    expect(side.sent).toEqual([]);
    const store = createNotchStore(side.calls);
    await store.subscribe();
    await store.subscribe();
    expect(side.sent).toEqual(['notch_state']);
  });
});
