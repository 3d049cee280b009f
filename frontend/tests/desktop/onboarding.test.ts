import { describe, expect, it } from 'vitest';
import { decideOnboarding } from '../../desktop/onboarding/decision';

describe('whether the first-run assistant shows', () => {
  it.each([
    { search: '', native: true, completed: null, shows: true },
    { search: '', native: true, completed: '1', shows: false },
    { search: '', native: true, completed: 'true', shows: true },
    { search: '', native: false, completed: null, shows: false },
    { search: '?onboarding=1', native: false, completed: null, shows: true },
    { search: '?onboarding=1', native: true, completed: '1', shows: true },
    { search: '?onboarding=skip', native: true, completed: null, shows: false },
    { search: '?onboarding=0', native: true, completed: null, shows: true },
  ])('onboarding_shows_after_being_finished_or_hides_on_first_run: $search native=$native completed=$completed', (sources) => {
    expect(decideOnboarding(sources)).toBe(sources.shows);
  });
});
