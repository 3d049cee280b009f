import { describe, expect, it } from 'vitest';
import { createPaletteRegistry } from '../../shared/ui/palette';
import { terminalPaletteEntries, type PaletteActions, type PaletteState } from '../../terminais/view/palette';
import type { TerminalSession } from '../../terminais/runtime';

const session = (id: string, fields: Partial<TerminalSession> = {}) => ({ id, name: id, subtitle: '', status: 'running', ...fields }) as TerminalSession;
const noop = () => {};
const actions: PaletteActions = { newSession: noop, newFile: noop, goTo: noop, nextAttention: noop, openAt: noop, quickOpen: noop, toggleExplorer: noop, openDocGraph: noop, toggleSessions: noop, toggleFocus: noop, restart: noop };

function ids(fields: Partial<PaletteState>) {
  const state: PaletteState = { sessions: [], selected: null, recent: [], needAttention: 0, explorerCollapsed: false, sessionsCollapsed: false, focus: false, platform: 'linux', stateLabel: () => 'Pronto', ...fields };
  return terminalPaletteEntries(state, actions).map((entry) => entry.id);
}

describe('the Terminals entries of the palette', () => {
  it('no_sessions_offers_session_entries', () => {
    expect(ids({ recent: ['/a', '/b'] })).toEqual(['terminais:new', 'terminais:new-file', 'terminais:recent:/a', 'terminais:recent:/b', 'terminais:explorer', 'terminais:sessions', 'terminais:focus']);
  });

  it('disconnected_session_offers_quick_open', () => {
    const gone = session('s1', { status: 'disconnected' });
    expect(ids({ sessions: [gone], selected: gone })).toEqual(['terminais:new', 'terminais:new-file', 'terminais:go:s1', 'terminais:explorer', 'terminais:docgraph', 'terminais:sessions', 'terminais:focus', 'terminais:restart']);
    const live = session('s2');
    expect(ids({ sessions: [live], selected: live, needAttention: 1 })).toContain('terminais:file');
    expect(ids({ sessions: [live], selected: live, needAttention: 1 })).toContain('terminais:attention');
  });

  it('recent_folders_are_not_cut_at_six', () => {
    expect(ids({ recent: ['1', '2', '3', '4', '5', '6', '7', '8'] }).filter((id) => id.startsWith('terminais:recent:'))).toHaveLength(6);
  });

  it('labels_ignore_the_column_and_subtitle', () => {
    const state = (explorerCollapsed: boolean): PaletteState => ({
      sessions: [session('s1', { name: 'api', subtitle: 'testes' })],
      selected: null,
      recent: [],
      needAttention: 0,
      explorerCollapsed,
      sessionsCollapsed: false,
      focus: true,
      platform: 'linux',
      stateLabel: () => 'Pronto',
    });
    const entries = terminalPaletteEntries(state(true), actions);
    const label = (id: string) => entries.find((entry) => entry.id === id)?.label;
    expect([label('terminais:explorer'), label('terminais:go:s1'), label('terminais:focus')]).toEqual(['Mostrar a coluna de arquivos', 'Ir para api, testes', 'Sair do modo foco']);
    expect(terminalPaletteEntries(state(false), actions).find((entry) => entry.id === 'terminais:explorer')?.label).toBe('Recolher a coluna de arquivos');
    expect(entries.find((entry) => entry.id === 'terminais:file')).toBeUndefined();
    expect(entries.find((entry) => entry.id === 'terminais:new')?.shortcut).toBe('Ctrl Shift T');
  });

  it('a_throwing_provider_hides_the_others', () => {
    const reported: unknown[] = [];
    const registry = createPaletteRegistry((error) => reported.push(error));
    registry.register(() => [{ id: 'a' }, null]);
    registry.register(() => {
      throw new Error('broken');
    });
    const stop = registry.register(() => [{ id: 'c' }]);
    registry.register(() => 'not a list');
    expect(registry.collect().map((entry) => entry.id)).toEqual(['a', 'c']);
    stop();
    expect(registry.collect().map((entry) => entry.id)).toEqual(['a']);
    expect(reported).toHaveLength(2);
  });
});
