import { describe, expect, it } from 'vitest';
import { decideOnboarding } from '../../desktop/onboarding/decision';
import { IDLE_PROBE, canContinue, cleanProbeOutput, finishedRecord, mergeCandidates, preselect } from '../../desktop/onboarding/model';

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

describe('the first-run assistant rules', () => {
  const found = (path: string, exists = true, label = path.split('/').pop()!) => ({ label, path, exists });

  it('candidates_are_listed_once_with_the_detected_label', () => {
    const merged = mergeCandidates([found('/h/Projects', true, 'Projects'), found('', true)], [found('/h/Projects', true, 'Outro'), found('/srv/code')]);
    expect(merged).toEqual([found('/h/Projects', true, 'Projects'), found('/srv/code')]);
  });

  it.each([
    { what: 'stored folders that exist', configured: [found('/a'), found('/b', false), found('/c')], candidates: [found('/x')], selected: ['/a', '/c'] },
    { what: 'no stored folder exists', configured: [found('/b', false)], candidates: [found('/x', false), found('/y'), found('/z')], selected: ['/y'] },
    { what: 'nothing exists', configured: [], candidates: [found('/x', false)], selected: [] },
  ])('preselection_takes_existing_stored_folders_else_the_first_found: $what', ({ configured, candidates, selected }) => {
    expect(preselect(configured, candidates)).toEqual(selected);
  });

  it.each([
    { what: 'only control sequences', raw: '\u001b[?2004h\u001b[0m\r\n\u001b[1;32m\u001b[K', cleaned: '' },
    { what: 'a coloured prompt', raw: '\u001b[01;32mana@box\u001b[00m:~$ \r\n', cleaned: 'ana@box:~$' },
    { what: 'an intermediate byte', raw: 'a\u001b[1 qb', cleaned: 'ab' },
    { what: 'a long output', raw: 'x'.repeat(5000), cleaned: 'x'.repeat(1200) },
  ])('probe_output_is_cleaned_of_control_sequences_and_cut: $what', ({ raw, cleaned }) => {
    expect(cleanProbeOutput(raw)).toBe(cleaned);
  });

  it.each([
    { step: 1, selection: [], shellText: '', probe: IDLE_PROBE, open: false },
    { step: 1, selection: ['/a'], shellText: '', probe: IDLE_PROBE, open: true },
    { step: 2, selection: ['/a'], shellText: '/bin/bash', probe: IDLE_PROBE, open: false },
    { step: 2, selection: ['/a'], shellText: ' /bin/bash ', probe: { status: 'pass' as const, shell: '/bin/bash', output: '$' }, open: true },
    { step: 2, selection: ['/a'], shellText: '/bin/zsh', probe: { status: 'pass' as const, shell: '/bin/bash', output: '$' }, open: false },
    { step: 2, selection: ['/a'], shellText: '/bin/bash', probe: { status: 'error' as const, shell: '/bin/bash', output: 'x' }, open: false },
    { step: 3, selection: [], shellText: '', probe: IDLE_PROBE, open: true },
  ])('continue_needs_a_folder_then_a_passed_probe_of_the_current_shell: step $step $shellText', (sources) => {
    expect(canContinue(sources)).toBe(sources.open);
  });

  it('finishing_replaces_the_folders_and_drops_earlier_shell_arguments', () => {
    const loaded = { appearance: 'dark', terminal: { shell: '/bin/zsh', args: ['-l'], lang: 'C.UTF-8', pathPrefix: [] }, projectRoots: ['/old'] };
    expect(finishedRecord(loaded, ['/b', '/a'], '  /bin/bash ')).toEqual({
      appearance: 'dark',
      terminal: { shell: '/bin/bash', args: [], lang: 'C.UTF-8', pathPrefix: [] },
      projectRoots: ['/b', '/a'],
    });
    expect((finishedRecord(loaded, ['/a'], '  ').terminal as { shell: unknown }).shell).toBeNull();
  });
});
