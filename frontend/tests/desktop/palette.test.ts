import { describe, expect, it } from 'vitest';
import { buildShellActions, type ShellActions } from '../../desktop/actions';
import { paletteEntries, type PaletteView } from '../../desktop/palette/entries';
import { foldText, paletteScore, rankPaletteEntries } from '../../desktop/palette/score';
import { createPaletteRegistry, type PaletteEntry } from '../../shared/ui/palette';

const entry = (label: string, kind = 'Ação', id = label): PaletteEntry => ({ id, kind, label, run: () => {} });

// The shell's actions, writing down which one ran.
function recordingActions(log: string[]): ShellActions {
  return buildShellActions({
    view: 'terminais',
    navigate: (id) => log.push(`navigate ${id}`),
    toggleSidebar: () => log.push('sidebar'),
    openPalette: () => log.push('palette'),
    openPreferences: (section) => log.push(`preferences ${section}`),
    openPair: () => log.push('pair'),
    setAppearance: (mode) => log.push(`appearance ${String(mode)}`),
    loadRuntime: () => Promise.reject(new Error('absent')),
    loadBrowserPanel: () => Promise.reject(new Error('absent')),
    closeWindow: () => Promise.resolve(),
    invoke: () => Promise.resolve(),
    notch: { setVisibility: async () => log.push('notch'), toggle: async () => log.push('notch toggle') },
  });
}

const VIEWS: PaletteView[] = [
  { id: 'terminais', label: 'Terminais', sub: 'Sessões, arquivos e navegador', icon: () => null },
  { id: 'dispositivos', label: 'Dispositivos', sub: 'Celulares e acesso', icon: () => null },
];

describe('palette matching', () => {
  it.each([
    { label: 'Preferências', kind: 'Ação', query: 'prefer', score: 100 },
    { label: 'Preferências', kind: 'Ação', query: '  PREFER ', score: 100 },
    { label: 'Ocultar barra de IA', kind: 'Ação', query: 'barra', score: 60 },
    { label: 'Recarregar navegador ativo', kind: 'Ação', query: 'acao', score: 30 },
    { label: 'Novo terminal', kind: 'Terminais', query: 'nvtrm', score: 10 },
    { label: 'Novo terminal', kind: 'Terminais', query: 'mrtvn', score: 0 },
    { label: 'Ação rápida', kind: 'Estúdio', query: 'acao', score: 100 },
    { label: 'Qualquer', kind: 'Seção', query: '   ', score: 1 },
  ])('entry_scored_wrong: "$query" against $label / $kind', ({ label, kind, query, score }) => {
    expect(paletteScore({ label, kind }, query)).toBe(score);
  });

  it('accents_are_folded_away_but_letters_kept', () => {
    expect(foldText('Ação Ñandú ÇÉÜ')).toBe('acao nandu ceu');
  });

  it('ranking_loses_the_order_of_equal_scores', () => {
    const log: string[] = [];
    const entries = paletteEntries([], VIEWS, recordingActions(log), 'linux');
    const ranked = (query: string) => rankPaletteEntries(entries, query).map((item) => item.label);
    expect(ranked('prefer')[0]).toBe('Preferências');
    // "Ação" is a group: its entries follow every entry whose own text matches.
    const acao = rankPaletteEntries([entry('Ação rápida', 'Estúdio'), ...entries], 'acao');
    expect(acao[0]?.label).toBe('Ação rápida');
    expect(acao.slice(1).map((item) => item.id)).toEqual(['reload', 'sidebar', 'notch-toggle', 'notch-hide', 'prefs']);
    expect(ranked('nvtrm')).toContain('Novo terminal');
    expect(ranked('')).toEqual(entries.map((item) => item.label));
  });
});

describe('palette entries', () => {
  it('fixed_entries_come_in_another_order_or_with_the_wrong_shortcut', () => {
    const log: string[] = [];
    const registered = [entry('De um módulo', 'Sessões', 'terminais:new')];
    const entries = paletteEntries(registered, VIEWS, recordingActions(log), 'linux');
    expect(entries.map((item) => [item.id, item.kind, item.shortcut ?? null])).toEqual([
      ['terminais:new', 'Sessões', null],
      ['view:terminais', 'Seção', null],
      ['view:dispositivos', 'Seção', null],
      ['reload', 'Ação', 'Ctrl Shift R'],
      ['sidebar', 'Ação', null],
      ['notch-toggle', 'Ação', 'Ctrl Shift A'],
      ['notch-hide', 'Ação', null],
      ['prefs', 'Ação', 'Ctrl Shift ,'],
      ['new-terminal', 'Terminais', 'Ctrl Shift T'],
      ['new-file', 'Terminais', 'Ctrl Shift N'],
      ['ap-system', 'Aparência', null],
      ['ap-light', 'Aparência', null],
      ['ap-dark', 'Aparência', null],
    ]);
    expect(entries[1]?.hint).toBe('Sessões, arquivos e navegador');
    const mac = paletteEntries([], VIEWS, recordingActions(log), 'macos');
    expect(Object.fromEntries(mac.map((item) => [item.id, item.shortcut ?? null]))).toMatchObject({ sidebar: '⌃⌘S', 'notch-toggle': '⇧⌘N', prefs: '⌘,' });
  });

  it.each([
    { id: 'view:dispositivos', expected: 'navigate dispositivos' },
    { id: 'prefs', expected: 'preferences null' },
    { id: 'sidebar', expected: 'sidebar' },
    { id: 'notch-toggle', expected: 'notch toggle' },
    { id: 'notch-hide', expected: 'notch' },
    { id: 'ap-dark', expected: 'appearance dark' },
  ])('entry_runs_another_action: $id', async ({ id, expected }) => {
    const log: string[] = [];
    const found = paletteEntries([], VIEWS, recordingActions(log), 'linux').find((item) => item.id === id);
    found?.run();
    await Promise.resolve();
    expect(log).toEqual([expected]);
  });
});

describe('palette registry', () => {
  it('throwing_provider_hides_the_others', () => {
    const reported: unknown[] = [];
    const registry = createPaletteRegistry((error) => reported.push(error));
    registry.register(() => [entry('um'), null, false, entry('dois')]);
    registry.register(() => {
      throw new Error('quebrado');
    });
    registry.register(() => 'not a list');
    const stop = registry.register(() => [entry('três')]);
    expect(registry.collect().map((item) => item.label)).toEqual(['um', 'dois', 'três']);
    expect(reported).toHaveLength(1);
    stop();
    stop();
    expect(registry.collect().map((item) => item.label)).toEqual(['um', 'dois']);
  });

  it('entries_are_read_once_at_registration', () => {
    const registry = createPaletteRegistry(() => {});
    let label = 'antes';
    registry.register(() => [entry(label)]);
    label = 'depois';
    expect(registry.collect().map((item) => item.label)).toEqual(['depois']);
  });
});
