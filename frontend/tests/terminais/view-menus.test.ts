import { describe, expect, it } from 'vitest';
import { t } from '../../shared/locale';
import type { Activity } from '../../terminais/runtime/metrics';
import type { TerminalSession } from '../../terminais/runtime/session';
import type { MenuEntry, MenuItem, MenuSwatchGroup } from '../../terminais/view/ContextMenu';
import { colorMenuItems, profileMenuItems, sessionMenuItems, type SessionMenuActions } from '../../terminais/view/sessionMenus';
import { FakeNative, buildRuntime } from './harness';

const noActions = new Proxy({} as SessionMenuActions, { get: () => () => {} });

function session(fields: Partial<TerminalSession>): TerminalSession {
  const { runtime } = buildRuntime(new FakeNative());
  return Object.assign(runtime.createSession({ cwd: '/p/a' }), fields);
}

const entry = (items: MenuItem[], id: string) => items.find((item): item is MenuEntry => 'id' in item && item.id === id && 'run' in item)!;
const shell = { available: true, foreground: null } as unknown as Activity;
const busy = { available: true, foreground: { pid: 2, name: 'vim', command: 'vim', agent: null } } as unknown as Activity;

describe('session menu', () => {
  it.each([
    { case: 'an idle shell', status: 'running', activity: shell, disabled: false, hint: undefined },
    { case: 'a program in the foreground', status: 'running', activity: busy, disabled: true, hint: 'terminal.profiles.launchBusy' },
    { case: 'an ended shell', status: 'exited', activity: null, disabled: true, hint: undefined },
  ] as const)('agent_launch_offered_over_a_busy_or_ended_shell: $case', ({ status, activity, disabled, hint }) => {
    const items = sessionMenuItems(session({ status, activity }), { canMoveUp: true, canMoveDown: true, platform: 'linux' }, noActions);
    const launch = entry(items, 'launch');
    expect(launch.disabled).toBe(disabled);
    expect(launch.hint).toBe(hint && t(hint));
  });

  it('move_entries_ignore_the_pin_group_edges', () => {
    const items = sessionMenuItems(session({}), { canMoveUp: false, canMoveDown: true, platform: 'macos' }, noActions);
    expect(entry(items, 'up')).toMatchObject({ disabled: true, hint: '⌥↑' });
    expect(entry(items, 'down')).toMatchObject({ disabled: false, hint: '⌥↓' });
  });

});

describe('colour menu', () => {
  it.each([
    { theme: 'light', color: '#1f9d5b' },
    { theme: 'dark', color: '#3ccf76' },
  ] as const)('swatches_ignore_the_theme: $theme', ({ theme, color }) => {
    const items = colorMenuItems(session({ color: 'verde' }), theme, () => {});
    const group = items[2] as MenuSwatchGroup;
    expect(group.swatches).toHaveLength(18);
    const current = group.swatches.filter((swatch) => swatch.current);
    expect(current.map((swatch) => [swatch.id, swatch.color])).toEqual([['verde', color]]);
    expect((items[0] as MenuEntry).hint).toBeUndefined();
  });

  it('no_colour_choice_is_lost', () => {
    const chosen: (string | null)[] = [];
    const items = colorMenuItems(session({ color: null }), 'light', (color) => chosen.push(color));
    expect((items[0] as MenuEntry).hint).toBe(t('terminal.common.current'));
    (items[0] as MenuEntry).run();
    (items[2] as MenuSwatchGroup).swatches[3]!.run();
    expect(chosen).toEqual([null, 'roxo']);
  });
});

describe('profile menu', () => {
  it('unknown_agent_breaks_the_menu', () => {
    const profile = { id: 'gemini', agent: 'gemini', label: 'Padrão', plan: null, isDefault: true, active: true, needsLogin: false, windows: [] };
    const items = profileMenuItems([{ ...profile, id: 'codex', agent: 'codex' }, profile], () => {});
    expect(items.map((item) => [(item as MenuEntry).id, (item as MenuEntry).label])).toEqual([
      ['launch:codex', 'Codex como Padrão'],
      ['launch:gemini', 'gemini como Padrão'],
    ]);
  });
});
