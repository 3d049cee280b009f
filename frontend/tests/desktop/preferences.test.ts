import { describe, expect, it } from 'vitest';
import {
  argumentTexts,
  normalisePreferencesForm,
  normalisePreferencesForSave,
  pageDefaults,
  platformPreferenceTexts,
  preferencesChanged,
  previewsToRestore,
  savedForm,
} from '../../desktop/preferences/model';

const stored = {
  ...pageDefaults(),
  terminal: { shell: '/bin/bash', args: ['-l'], lang: null, pathPrefix: ['~/.local/bin'] },
  projectRoots: ['/home/ana/Projects'],
  network: { desktopName: 'Estação', requireApproval: true, keepAwakeWhilePaired: false },
  agents: { activeProfile: { claude: 'trabalho', codex: null } },
};

describe('what counts as a change of the preferences', () => {
  const snapshot = savedForm(normalisePreferencesForm(stored));
  it.each([
    { what: 'spaces around an argument', edit: { terminal: { ...stored.terminal, args: ['  -l '] } }, changed: false },
    { what: 'a repeated folder', edit: { projectRoots: ['/home/ana/Projects', ' /home/ana/Projects'] }, changed: false },
    { what: 'an empty argument line', edit: { terminal: { ...stored.terminal, args: ['-l', ''] } }, changed: false },
    { what: 'a blank shell beside a null one', edit: { terminal: { ...stored.terminal, shell: '  /bin/bash ' } }, changed: false },
    { what: 'a new argument', edit: { terminal: { ...stored.terminal, args: ['-l', '-i'] } }, changed: true },
    { what: 'another folder', edit: { projectRoots: ['/home/ana/Projects', '/srv/code'] }, changed: true },
    { what: 'a switched approval', edit: { network: { ...stored.network, requireApproval: false } }, changed: true },
  ])('draft_with_only_blank_or_repeated_edits_stays_unchanged: $what', ({ edit, changed }) => {
    expect(preferencesChanged(normalisePreferencesForm({ ...stored, ...edit }), snapshot)).toBe(changed);
  });
});

describe('the two normalisations of the preferences record', () => {
  it('form_keeps_the_typed_name_and_save_cleans_it', () => {
    const typed = { ...stored, network: { ...stored.network, desktopName: '  Meu\tnotebook ' } };
    expect(normalisePreferencesForm(typed).network.desktopName).toBe('  Meu\tnotebook ');
    expect(normalisePreferencesForSave(typed).network.desktopName).toBe('Meu notebook');
  });

  it.each([
    { name: 'x'.repeat(60), saved: 'x'.repeat(48) },
    { name: '   ', saved: null },
    { name: null, saved: null },
  ])('computer_name_is_cut_to_48_and_an_empty_one_saves_null: $name', ({ name, saved }) => {
    expect(normalisePreferencesForSave({ ...stored, network: { ...stored.network, desktopName: name } }).network.desktopName).toBe(saved);
  });

  it('record_without_project_folders_normalises_to_none', () => {
    const { projectRoots: _dropped, ...withoutFolders } = stored;
    expect(normalisePreferencesForm(withoutFolders).projectRoots).toEqual([]);
    expect(normalisePreferencesForSave(withoutFolders).projectRoots).toEqual([]);
  });

  it('unknown_keys_and_agents_travel_as_read', () => {
    const saved = normalisePreferencesForSave({ ...stored, futureKey: { a: 1 } });
    expect(saved.agents).toEqual(stored.agents);
    expect(saved.futureKey).toEqual({ a: 1 });
  });

  it.each([
    { field: 'appearance', value: 'purple', read: (p: ReturnType<typeof normalisePreferencesForm>) => p.appearance, expected: 'system' },
    { field: 'window', value: { backdrop: 'glass' }, read: (p: ReturnType<typeof normalisePreferencesForm>) => p.window.backdrop, expected: 'auto' },
    { field: 'terminal', value: { args: 'not a list' }, read: (p: ReturnType<typeof normalisePreferencesForm>) => p.terminal.args, expected: [] },
    { field: 'terminal', value: { args: [1, null] }, read: (p: ReturnType<typeof normalisePreferencesForm>) => p.terminal.args, expected: ['1', ''] },
    { field: 'network', value: { requireApproval: 'true' }, read: (p: ReturnType<typeof normalisePreferencesForm>) => p.network.requireApproval, expected: true },
  ])('malformed_fields_take_their_defaults: $field', ({ field, value, read, expected }) => {
    expect(read(normalisePreferencesForm({ ...stored, [field]: value }))).toEqual(expected);
  });
});

describe('texts by platform and shell flavour', () => {
  it('linux_has_no_window_section_and_shows_the_terminal_language', () => {
    const linux = platformPreferenceTexts('linux', 'Executáveis');
    expect(linux.windowSection).toBe(false);
    expect(linux.terminalLanguage).toBe(true);
    expect(platformPreferenceTexts('plan9', 'Executáveis')).toEqual(linux);
  });

  it.each([
    { flavor: 'posix', os: 'linux', placeholder: '-l' },
    { flavor: 'cmd', os: 'windows', placeholder: '' },
    { flavor: undefined, os: 'windows', placeholder: '-NoLogo' },
    { flavor: 'fish', os: 'linux', placeholder: '-l' },
  ])('arguments_follow_the_shell_flavour: $flavor on $os', ({ flavor, os, placeholder }) => {
    expect(argumentTexts(flavor, os).placeholder).toBe(placeholder);
  });
});

describe('what Cancel puts back', () => {
  const saved = normalisePreferencesForm({ ...stored, appearance: 'light', notch: { visibility: 'open' } });
  const snapshot = savedForm(saved);
  it.each([
    { what: 'nothing changed', draft: saved, restore: { appearance: null, visibility: null } },
    { what: 'a dark preview', draft: { ...saved, appearance: 'dark' as const }, restore: { appearance: 'light', visibility: null } },
    {
      what: 'a hidden bar',
      draft: { ...saved, notch: { ...saved.notch, visibility: 'hidden' as const } },
      restore: { appearance: 'light', visibility: 'open' },
    },
  ])('cancel_restores_the_saved_appearance_and_bar_visibility: $what', ({ draft, restore }) => {
    expect(previewsToRestore(draft, snapshot)).toEqual(restore);
  });
});
