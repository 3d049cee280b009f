import { describe, expect, it } from 'vitest';
import type { KeyPress } from '../../shared/ui/shortcut';
import { SHELL_SHORTCUTS, VIEW_SHORTCUTS, terminalKeyOf, viewActionOf, type ViewAction } from '../../terminais/view/shortcuts';

function press(key: string, code: string, held: Partial<Omit<KeyPress, 'key' | 'code'>> = {}): KeyPress {
  return { key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...held };
}

const ALL: ReadonlySet<ViewAction> = new Set(VIEW_SHORTCUTS.map(({ action }) => action));
const WITHHELD = [...VIEW_SHORTCUTS.map(({ shortcut }) => shortcut), ...SHELL_SHORTCUTS];

describe('keys inside the selected terminal', () => {
  it.each([
    { case: 'Shift+Enter under a program', event: press('Enter', 'Enter', { shiftKey: true }), platform: 'linux', foreground: true, key: 'newline' },
    { case: 'Shift+Enter at the bare shell', event: press('Enter', 'Enter', { shiftKey: true }), platform: 'linux', foreground: false, key: 'pass' },
    { case: 'Ctrl+Shift+Enter under a program', event: press('Enter', 'Enter', { shiftKey: true, ctrlKey: true }), platform: 'linux', foreground: true, key: 'pass' },
    { case: 'Linux Ctrl+C interrupts', event: press('c', 'KeyC', { ctrlKey: true }), platform: 'linux', foreground: true, key: 'pass' },
    { case: 'Linux Ctrl+Shift+C copies', event: press('C', 'KeyC', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'copy' },
    { case: 'Linux Ctrl+Insert copies', event: press('Insert', 'Insert', { ctrlKey: true }), platform: 'linux', foreground: false, key: 'copy' },
    { case: 'Linux Ctrl+Shift+V pastes', event: press('V', 'KeyV', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'paste' },
    { case: 'Linux Shift+Insert pastes', event: press('Insert', 'Insert', { shiftKey: true }), platform: 'linux', foreground: false, key: 'paste' },
    { case: 'Linux Ctrl+V stays literal', event: press('v', 'KeyV', { ctrlKey: true }), platform: 'linux', foreground: false, key: 'pass' },
    { case: 'Windows Ctrl+Shift+Backspace deletes the line', event: press('Backspace', 'Backspace', { ctrlKey: true, shiftKey: true }), platform: 'windows', foreground: false, key: 'delete-line' },
    { case: 'macOS Cmd+Backspace deletes the line', event: press('Backspace', 'Backspace', { metaKey: true }), platform: 'macos', foreground: false, key: 'delete-line' },
    { case: 'macOS Cmd+C is the system copy', event: press('c', 'KeyC', { metaKey: true }), platform: 'macos', foreground: false, key: 'pass' },
    { case: 'Linux Ctrl+Shift+P reaches the window', event: press('P', 'KeyP', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'withhold' },
    { case: 'Linux Ctrl+P reaches the shell', event: press('p', 'KeyP', { ctrlKey: true }), platform: 'linux', foreground: false, key: 'pass' },
    { case: 'Linux Ctrl+Shift+T reaches the window', event: press('T', 'KeyT', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'withhold' },
    { case: 'Linux Ctrl+Shift+J reaches the window', event: press('J', 'KeyJ', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'withhold' },
    { case: 'macOS Cmd+K reaches the window', event: press('k', 'KeyK', { metaKey: true }), platform: 'macos', foreground: false, key: 'withhold' },
    { case: 'Linux Ctrl+Shift+A reaches the window', event: press('A', 'KeyA', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: true, key: 'withhold' },
    { case: 'macOS Cmd+Shift+N reaches the window', event: press('N', 'KeyN', { metaKey: true, shiftKey: true }), platform: 'macos', foreground: true, key: 'withhold' },
    { case: 'Linux Ctrl+Shift+3 reaches the window', event: press('#', 'Digit3', { ctrlKey: true, shiftKey: true }), platform: 'linux', foreground: false, key: 'withhold' },
    { case: 'Linux Ctrl+3 reaches the shell', event: press('3', 'Digit3', { ctrlKey: true }), platform: 'linux', foreground: false, key: 'pass' },
    { case: 'a plain letter', event: press('a', 'KeyA'), platform: 'linux', foreground: true, key: 'pass' },
  ] as const)('terminal_key_goes_to_the_wrong_place: $case', ({ event, platform, foreground, key }) => {
    expect(terminalKeyOf(event, platform, foreground, WITHHELD)).toBe(key);
  });
});

describe('view shortcuts', () => {
  it.each([
    { case: 'Linux Ctrl+Shift+J', event: press('J', 'KeyJ', { ctrlKey: true, shiftKey: true }), inTerminal: true, action: 'toggle-sessions' },
    { case: 'Linux Ctrl+Shift+]', event: press('}', 'BracketRight', { ctrlKey: true, shiftKey: true }), inTerminal: true, action: 'next-session' },
    { case: 'Linux Ctrl+F in the terminal is the shell\'s', event: press('f', 'KeyF', { ctrlKey: true }), inTerminal: true, action: null },
    { case: 'Linux Ctrl+Shift+F in the terminal', event: press('F', 'KeyF', { ctrlKey: true, shiftKey: true }), inTerminal: true, action: 'find' },
    { case: 'Linux Ctrl+P outside the terminal', event: press('p', 'KeyP', { ctrlKey: true }), inTerminal: false, action: 'quick-open' },
    { case: 'Linux Ctrl+Shift+0', event: press(')', 'Digit0', { ctrlKey: true, shiftKey: true }), inTerminal: true, action: 'font-reset' },
  ] as const)('view_shortcut_misread: $case', ({ event, inTerminal, action }) => {
    expect(viewActionOf(event, ALL, 'linux', inTerminal)).toBe(action);
  });

  it('shortcut_of_a_missing_place_is_taken', () => {
    const offered = new Set<ViewAction>(['toggle-sessions']);
    expect(viewActionOf(press('p', 'KeyP', { ctrlKey: true }), offered, 'linux', false)).toBeNull();
  });
});
