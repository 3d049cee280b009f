import { describe, expect, it } from 'vitest';
import { hiddenAsDuplicate, moveProfile, normaliseNotchPreferences, settingsOrder } from '../../desktop/notch/prefs';

describe('reading the notch preferences', () => {
  it('absent_record_has_no_defaults', () => {
    const defaults = {
      visibility: 'open',
      profiles: {},
      order: [],
      hideDefaultWhenDuplicate: true,
      watchLimit: 0.5,
      criticalLimit: 0.7,
      alerts: { threshold: false, limitReached: false, reset: false },
      resetTimeFormat: 'automatic',
    };
    for (const value of [undefined, null, 'open', [], {}]) expect(normaliseNotchPreferences(value)).toEqual(defaults);
  });

  it.each([
    { stored: 0, read: 0.5 },
    { stored: 1.5, read: 0.5 },
    { stored: 'abc', read: 0.5 },
    { stored: '', read: 0.5 },
    { stored: '0.6', read: 0.6 },
    { stored: 1, read: 1 },
    { stored: -0.2, read: 0.5 },
    { stored: Number.POSITIVE_INFINITY, read: 0.5 },
    { stored: true, read: 0.5 },
  ])('limit_is_kept_out_of_range: $stored', ({ stored, read }) => {
    expect(normaliseNotchPreferences({ watchLimit: stored }).watchLimit).toBe(read);
    expect(normaliseNotchPreferences({ criticalLimit: stored }).criticalLimit).toBe(read === 0.5 ? 0.7 : read);
  });

  it.each([
    { order: [' a ', 'a', '', 7], read: ['a', '7'] },
    { order: ['b', null, { id: 'c' }, '  ', 'b', 'c'], read: ['b', 'c'] },
    { order: 'a,b', read: [] },
  ])('order_keeps_blanks_or_repeats: $order', ({ order, read }) => {
    expect(normaliseNotchPreferences({ order }).order).toEqual(read);
  });

  it('profile_preference_keeps_a_blank_alias', () => {
    const prefs = normaliseNotchPreferences({
      profiles: { a: { alias: '   ' }, b: { enabled: 0, alias: ' Trabalho ', muted: 'yes' }, c: { enabled: false, muted: true }, d: 'off', e: null },
    });
    expect(prefs.profiles).toEqual({
      a: { enabled: true, alias: null, muted: false },
      b: { enabled: true, alias: 'Trabalho', muted: false },
      c: { enabled: false, alias: null, muted: true },
    });
  });

  it('loose_words_are_taken_as_switches', () => {
    const prefs = normaliseNotchPreferences({
      visibility: 'Hidden',
      hideDefaultWhenDuplicate: 'false',
      alerts: { threshold: 'true', limitReached: true, reset: 1 },
      resetTimeFormat: 'Remaining',
    });
    expect(prefs).toMatchObject({
      visibility: 'open',
      hideDefaultWhenDuplicate: true,
      alerts: { threshold: false, limitReached: true, reset: false },
      resetTimeFormat: 'automatic',
    });
    expect(normaliseNotchPreferences({ hideDefaultWhenDuplicate: false, visibility: 'collapsed', resetTimeFormat: 'remaining' })).toMatchObject({
      hideDefaultWhenDuplicate: false,
      visibility: 'collapsed',
      resetTimeFormat: 'remaining',
    });
  });
});

describe('the settings order', () => {
  const profiles = [{ id: 'claude' }, { id: 'codex' }, { label: 'sem id' }, { id: 'claude-work' }, { id: '' }];

  it('ordered_profiles_lose_their_place', () => {
    expect(settingsOrder(profiles, ['claude-work', 'gone', 'claude']).map((profile) => profile.id)).toEqual(['claude-work', 'claude', 'codex']);
    expect(settingsOrder(profiles, []).map((profile) => profile.id)).toEqual(['claude', 'codex', 'claude-work']);
  });

  it.each([
    { id: 'b', step: -1, ids: ['b', 'a', 'c'] },
    { id: 'b', step: 1, ids: ['a', 'c', 'b'] },
    { id: 'a', step: -1, ids: null },
    { id: 'c', step: 1, ids: null },
    { id: 'z', step: 1, ids: null },
  ] as const)('move_past_the_ends_changes_the_order: $id by $step', ({ id, step, ids }) => {
    const before = ['a', 'b', 'c'];
    const after = moveProfile(before, id, step);
    if (ids === null) expect(after).toBe(before);
    else expect(after).toEqual(ids);
    expect(before).toEqual(['a', 'b', 'c']);
  });

  it.each([
    { name: 'a duplicate', profile: { id: 'd', duplicate: true }, prefs: {}, hidden: true },
    { name: 'a duplicate with an alias', profile: { id: 'd', duplicate: true }, prefs: { profiles: { d: { alias: 'Casa' } } }, hidden: false },
    { name: 'a duplicate whose alias was removed', profile: { id: 'd', duplicate: true }, prefs: { profiles: { d: { alias: ' ' } } }, hidden: true },
    { name: 'a duplicate with the rule off', profile: { id: 'd', duplicate: true }, prefs: { hideDefaultWhenDuplicate: false }, hidden: false },
    { name: 'a named profile', profile: { id: 'n', duplicate: false }, prefs: {}, hidden: false },
  ])('duplicate_is_shown_or_hidden_against_the_rule: $name', ({ profile, prefs, hidden }) => {
    expect(hiddenAsDuplicate(profile, normaliseNotchPreferences(prefs))).toBe(hidden);
  });
});
