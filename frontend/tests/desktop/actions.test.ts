import { describe, expect, it } from 'vitest';
import { buildShellActions, type ShellActionParts } from '../../desktop/actions';
import type { ShellRuntime } from '../../desktop/modules';

type RuntimeAnswer = 'closed' | 'nothing' | 'throws' | 'rejects' | 'absent';

// The shell's parts, writing down what each action asked of them.
function shell(view: string, runtime: RuntimeAnswer = 'nothing', failing: string[] = []) {
  const log: string[] = [];
  const fail = (what: string) => (failing.includes(what) ? Promise.reject(new Error(`${what} failed`)) : Promise.resolve(null));
  const liveRuntime: ShellRuntime = {
    hydrate: () => Promise.resolve(),
    requestNewTerminal: () => log.push('runtime new terminal'),
    requestNewFile: () => log.push('runtime new file'),
    closeActive() {
      log.push('runtime close active');
      if (runtime === 'throws') throw new Error('no view');
      if (runtime === 'rejects') return Promise.reject(new Error('no view'));
      return Promise.resolve(runtime === 'closed');
    },
    selectSession: (id) => log.push(`runtime select ${id}`),
    openSession: (folder) => log.push(`runtime open ${folder}`),
  };
  const parts: ShellActionParts = {
    view,
    navigate: (id) => log.push(`navigate ${id}`),
    toggleSidebar: () => log.push('toggle sidebar'),
    openPalette: () => log.push('palette'),
    openPreferences: (section) => log.push(`preferences ${section}`),
    openPair: () => log.push('pair'),
    setAppearance: (mode) => log.push(`appearance ${String(mode)}`),
    loadRuntime: () => (runtime === 'absent' ? Promise.reject(new Error('not part of this build')) : Promise.resolve(liveRuntime)),
    loadBrowserPanel: () =>
      failing.includes('browser panel')
        ? Promise.reject(new Error('not part of this build'))
        : Promise.resolve({ reloadActive: () => log.push('browser reload') }),
    closeWindow: () => (log.push('close window'), fail('close window')),
    invoke: (command) => (log.push(command), fail(command)),
    notch: {
      setVisibility: (visibility) => (log.push(`notch ${visibility}`), fail('notch')),
      toggle: () => (log.push('notch toggle'), fail('notch')),
    },
  };
  return { actions: buildShellActions(parts), log };
}

describe('the desktop actions', () => {
  it.each([
    { name: 'devices view closes the window', view: 'dispositivos', runtime: 'closed', expected: ['close window'] },
    { name: 'terminals with a closed session keep the window', view: 'terminais', runtime: 'closed', expected: ['runtime close active'] },
    {
      name: 'terminals with nothing selected close the window',
      view: 'terminais',
      runtime: 'nothing',
      expected: ['runtime close active', 'close window'],
    },
    { name: 'a throwing close handler closes the window', view: 'terminais', runtime: 'throws', expected: ['runtime close active', 'close window'] },
    { name: 'a rejected close closes the window', view: 'terminais', runtime: 'rejects', expected: ['runtime close active', 'close window'] },
    { name: 'a runtime that cannot load closes the window', view: 'terminais', runtime: 'absent', expected: ['close window'] },
  ] as const)('close_active_leaves_the_window_open_when_nothing_closed: $name', async ({ view, runtime, expected }) => {
    const { actions, log } = shell(view, runtime);
    await actions.closeActiveTerminalOrWindow();
    expect(log).toEqual(expected);
  });

  it.each([
    { action: 'newTerminal', runtime: 'nothing', expected: ['navigate terminais', 'runtime new terminal'] },
    { action: 'newFile', runtime: 'nothing', expected: ['navigate terminais', 'runtime new file'] },
    { action: 'newTerminal', runtime: 'absent', expected: ['navigate terminais'] },
  ] as const)('new_item_is_asked_of_the_runtime_before_the_view_is_shown: $action, runtime $runtime', async ({ action, runtime, expected }) => {
    const { actions, log } = shell('dispositivos', runtime);
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (tag: unknown) => errors.push(tag);
    try {
      await actions[action]();
    } finally {
      console.error = original;
    }
    expect(log).toEqual(expected);
    expect(errors).toEqual(runtime === 'absent' ? ['[terminais]'] : []);
  });

  it.each([
    { section: 'notch', expected: 'preferences notch' },
    { section: undefined, expected: 'preferences null' },
    { section: 3, expected: 'preferences null' },
    { section: { id: 'notch' }, expected: 'preferences null' },
  ])('preferences_open_at_a_section_that_is_not_text: $section', ({ section, expected }) => {
    const { actions, log } = shell('terminais');
    actions.openPreferences(section);
    expect(log).toEqual([expected]);
  });

  it.each([
    { view: 'terminais', failing: [], expected: ['browser reload'] },
    { view: 'dispositivos', failing: [], expected: [] },
    { view: 'terminais', failing: ['browser panel'], expected: [] },
  ])('reload_reaches_a_browser_outside_the_terminals_view: $view $failing', async ({ view, failing, expected }) => {
    const { actions, log } = shell(view, 'nothing', failing);
    await expect(actions.reloadData()).resolves.toBeUndefined();
    expect(log).toEqual(expected);
  });

  it.each([
    { action: 'showNotch', expected: ['notch open'] },
    { action: 'hideNotch', expected: ['notch hidden'] },
    { action: 'toggleNotch', expected: ['notch toggle'] },
    { action: 'quitApp', expected: ['app_request_quit'] },
    { action: 'closeWindow', expected: ['close window'] },
  ] as const)('native_failure_of_a_quiet_action_reaches_the_caller: $action', async ({ action, expected }) => {
    const { actions, log } = shell('terminais', 'nothing', ['notch', 'app_request_quit', 'close window']);
    await expect(actions[action]()).resolves.toBeUndefined();
    expect(log).toEqual(expected);
  });
});
