import { describe, expect, it } from 'vitest';
import { installShortcuts, shellShortcutOf, type ShortcutContext } from '../../desktop/menu/shortcuts';
import type { ShellActions } from '../../desktop/actions';
import type { KeyPress, ShortcutPlatform } from '../../shared/ui/shortcut';

function press(key: string, code: string, held: Partial<Omit<KeyPress, 'key' | 'code'>> = {}): KeyPress {
  return { key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...held };
}

const context = (platform: ShortcutPlatform, inTerminal: boolean, fields: Partial<ShortcutContext> = {}): ShortcutContext => ({
  platform,
  inTerminal,
  native: true,
  viewCount: 2,
  ...fields,
});

describe('the shell shortcuts', () => {
  it.each([
    { case: 'Linux Ctrl+K', event: press('k', 'KeyK', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: { action: 'openPalette' } },
    { case: 'Linux Ctrl+K in a terminal is the shell\'s', event: press('k', 'KeyK', { ctrlKey: true }), platform: 'linux', inTerminal: true, found: null },
    { case: 'Linux Ctrl+Shift+K in a terminal', event: press('K', 'KeyK', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { action: 'openPalette' } },
    { case: 'Linux Ctrl+Shift+A in a terminal', event: press('A', 'KeyA', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { action: 'toggleNotch' } },
    { case: 'Linux Ctrl+Shift+A outside', event: press('A', 'KeyA', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: false, found: { action: 'toggleNotch' } },
    { case: 'Linux Ctrl+Shift+N is a new file', event: press('N', 'KeyN', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { action: 'newFile' } },
    { case: 'macOS Cmd+Shift+N toggles the bar', event: press('N', 'KeyN', { metaKey: true, shiftKey: true }), platform: 'macos', inTerminal: true, found: { action: 'toggleNotch' } },
    { case: 'macOS Cmd+N is a new file', event: press('n', 'KeyN', { metaKey: true }), platform: 'macos', inTerminal: true, found: { action: 'newFile' } },
    { case: 'macOS Cmd+Shift+A is nothing', event: press('A', 'KeyA', { metaKey: true, shiftKey: true }), platform: 'macos', inTerminal: false, found: null },
    { case: 'Windows Ctrl+T', event: press('t', 'KeyT', { ctrlKey: true }), platform: 'windows', inTerminal: false, found: { action: 'newTerminal' } },
    { case: 'Linux Ctrl+W', event: press('w', 'KeyW', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: { action: 'closeActiveTerminalOrWindow' } },
    { case: 'Linux Ctrl+Shift+,', event: press('<', 'Comma', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { action: 'openPreferences' } },
    { case: 'Linux Ctrl+Shift+R', event: press('R', 'KeyR', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { action: 'reloadData' } },
    { case: 'macOS Ctrl+Cmd+S', event: press('s', 'KeyS', { metaKey: true, ctrlKey: true }), platform: 'macos', inTerminal: true, found: { action: 'toggleSidebar' } },
    { case: 'macOS Ctrl+Cmd+Shift+S is not it', event: press('S', 'KeyS', { metaKey: true, ctrlKey: true, shiftKey: true }), platform: 'macos', inTerminal: false, found: null },
    { case: 'Linux Ctrl+Alt+S has no sidebar key', event: press('s', 'KeyS', { ctrlKey: true, altKey: true }), platform: 'linux', inTerminal: false, found: null },
    { case: 'Linux Ctrl+1', event: press('1', 'Digit1', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: { view: 0 } },
    { case: 'Linux Ctrl+Shift+2 in a terminal', event: press('@', 'Digit2', { ctrlKey: true, shiftKey: true }), platform: 'linux', inTerminal: true, found: { view: 1 } },
    { case: 'Linux Ctrl+2 in a terminal is the shell\'s', event: press('2', 'Digit2', { ctrlKey: true }), platform: 'linux', inTerminal: true, found: null },
    { case: 'Linux Ctrl+3 with two views', event: press('3', 'Digit3', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: null },
    { case: 'a keypad 2 by its key', event: press('2', 'Numpad2', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: { view: 1 } },
    { case: 'macOS Cmd+1', event: press('1', 'Digit1', { metaKey: true }), platform: 'macos', inTerminal: true, found: { view: 0 } },
    { case: 'Linux Ctrl+0 is the view\'s', event: press('0', 'Digit0', { ctrlKey: true }), platform: 'linux', inTerminal: false, found: null },
    { case: 'a plain letter', event: press('k', 'KeyK'), platform: 'linux', inTerminal: false, found: null },
  ] as const)('shortcut_reaches_the_wrong_action: $case', ({ event, platform, inTerminal, found }) => {
    expect(shellShortcutOf(event, context(platform, inTerminal))).toEqual(found);
  });

  it('digit_shortcut_misses_an_event_that_keeps_its_keys_on_its_prototype', () => {
    // As a DOM KeyboardEvent does.
    const event = Object.create(press('2', 'Digit2', { ctrlKey: true })) as KeyPress;
    expect(shellShortcutOf(event, context('linux', false))).toEqual({ view: 1 });
  });

  it('browser_reload_is_taken_from_a_plain_browser', () => {
    const event = press('r', 'KeyR', { ctrlKey: true });
    expect(shellShortcutOf(event, context('linux', false, { native: false }))).toBeNull();
    expect(shellShortcutOf(event, context('linux', false))).toEqual({ action: 'reloadData' });
  });

  // A window stand-in that holds the one listener and hands it key events.
  function keyTarget() {
    const listeners = new Set<EventListener>();
    return {
      addEventListener: (_type: string, listener: EventListener) => listeners.add(listener),
      removeEventListener: (_type: string, listener: EventListener) => listeners.delete(listener),
      listeners,
      send(event: KeyPress) {
        const fired = { ...event, defaultPrevented: false, preventDefault() {
          fired.defaultPrevented = true;
        } };
        for (const listener of listeners) listener(fired as unknown as Event);
        return fired.defaultPrevented;
      },
    };
  }

  it('listener_runs_a_stale_action_or_stays_after_removal', () => {
    const target = keyTarget();
    const log: string[] = [];
    let generation = 1;
    const actions = () => ({ openPalette: () => log.push(`palette ${generation}`), navigate: (id: string) => log.push(`navigate ${id}`) }) as unknown as ShellActions;
    let platform: ShortcutPlatform = 'linux';
    const remove = installShortcuts(target, {
      actions,
      views: () => [{ id: 'terminais' }, { id: 'dispositivos' }],
      platform: () => platform,
      native: () => true,
      inTerminal: () => false,
    });
    expect(target.send(press('k', 'KeyK', { ctrlKey: true }))).toBe(true);
    generation = 2;
    expect(target.send(press('2', 'Digit2', { ctrlKey: true }))).toBe(true);
    expect(target.send(press('3', 'Digit3', { ctrlKey: true }))).toBe(false);
    expect(target.send(press('k', 'KeyK', { ctrlKey: true }))).toBe(true);
    // The menu's accelerators serve in the desktop window on macOS.
    platform = 'macos';
    expect(target.send(press('k', 'KeyK', { metaKey: true }))).toBe(false);
    remove();
    expect(target.listeners.size).toBe(0);
    expect(log).toEqual(['palette 1', 'navigate dispositivos', 'palette 2']);
  });
});
