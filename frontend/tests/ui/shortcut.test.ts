import { describe, expect, it } from 'vitest';
import { matchesShortcut, parseShortcut, shortcutLabel, type KeyPress } from '../../shared/ui/shortcut';

// A key event as the browser reports it; unnamed modifiers are up.
function press(key: string, code: string, held: Partial<Omit<KeyPress, 'key' | 'code'>> = {}): KeyPress {
  return { key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...held };
}

describe('shortcut labels', () => {
  it.each([
    { shortcut: 'Mod+K', platform: 'linux', label: 'Ctrl Shift K' },
    { shortcut: 'Mod+K', platform: 'windows', label: 'Ctrl Shift K' },
    { shortcut: 'Mod+K', platform: 'macos', label: '⌘K' },
    { shortcut: 'Mod+Shift+A', platform: 'linux', label: 'Ctrl Shift A' },
    { shortcut: 'Ctrl+Mod+S', platform: 'macos', label: '⌃⌘S' },
    { shortcut: 'Mod+Alt+Shift+BracketRight', platform: 'macos', label: '⌥⇧⌘]' },
    { shortcut: 'Mod+Alt+P', platform: 'linux', label: 'Ctrl Shift Alt P' },
    { shortcut: 'Mod+Comma', platform: 'linux', label: 'Ctrl Shift ,' },
    { shortcut: 'Mod+Backspace', platform: 'linux', label: 'Ctrl Shift Backspace' },
    { shortcut: 'Mod+Backspace', platform: 'macos', label: '⌘⌫' },
    { shortcut: 'Mod+Escape', platform: 'macos', label: '⌘esc' },
    { shortcut: 'Shift+Escape', platform: 'linux', label: 'Shift Esc' },
    { shortcut: 'Mod+Minus', platform: 'linux', label: 'Ctrl Shift −' },
    { shortcut: 'Alt+ArrowUp', platform: 'linux', label: 'Alt ↑' },
    { shortcut: 'Alt+ArrowDown', platform: 'macos', label: '⌥↓' },
  ] as const)('label_shows_a_form_the_terminal_swallows: $shortcut on $platform', ({ shortcut, platform, label }) => {
    expect(shortcutLabel(shortcut, platform)).toBe(label);
  });

  it.each([
    { shortcut: 'Hyper+K', message: 'shortcut Hyper+K: unknown modifier Hyper' },
    { shortcut: 'Mod+', message: 'shortcut Mod+: no key' },
  ])('malformed_shortcut_is_refused_with_its_fault: $shortcut', ({ shortcut, message }) => {
    expect(() => parseShortcut(shortcut)).toThrow(message);
  });
});

describe('shortcut matching', () => {
  const ctrlP = press('p', 'KeyP', { ctrlKey: true });
  const ctrlShiftP = press('P', 'KeyP', { ctrlKey: true, shiftKey: true });
  const cmdP = press('p', 'KeyP', { metaKey: true });

  it.each([
    { case: 'Linux Ctrl+P in the terminal stays with the shell', event: ctrlP, platform: 'linux', inTerminal: true, matches: false },
    { case: 'Linux Ctrl+Shift+P in the terminal', event: ctrlShiftP, platform: 'linux', inTerminal: true, matches: true },
    { case: 'Linux Ctrl+P outside the terminal', event: ctrlP, platform: 'linux', inTerminal: false, matches: true },
    { case: 'Linux Ctrl+Shift+P outside the terminal', event: ctrlShiftP, platform: 'linux', inTerminal: false, matches: true },
    { case: 'Windows Ctrl+P in the terminal', event: ctrlP, platform: 'windows', inTerminal: true, matches: false },
    { case: 'macOS Cmd+P in the terminal', event: cmdP, platform: 'macos', inTerminal: true, matches: true },
    { case: 'macOS Cmd+P outside the terminal', event: cmdP, platform: 'macos', inTerminal: false, matches: true },
    { case: 'macOS Ctrl+P is not Mod', event: ctrlP, platform: 'macos', inTerminal: false, matches: false },
    { case: 'macOS Cmd+Shift+P is another shortcut', event: press('P', 'KeyP', { metaKey: true, shiftKey: true }), platform: 'macos', inTerminal: false, matches: false },
    { case: 'Linux Meta held spoils the match', event: press('p', 'KeyP', { ctrlKey: true, metaKey: true }), platform: 'linux', inTerminal: false, matches: false },
    { case: 'Linux Alt held spoils the match', event: press('p', 'KeyP', { ctrlKey: true, altKey: true }), platform: 'linux', inTerminal: false, matches: false },
    { case: 'a letter matches by key on another layout', event: press('p', 'KeyR', { ctrlKey: true }), platform: 'linux', inTerminal: false, matches: true },
    { case: 'an autofill event carries no key', event: { ...press('', ''), key: undefined as unknown as string, ctrlKey: true }, platform: 'linux', inTerminal: false, matches: false },
  ] as const)('mod_p: $case', ({ event, platform, inTerminal, matches }) => {
    expect(matchesShortcut(event, 'Mod+P', platform, inTerminal)).toBe(matches);
  });

  it.each([
    { shortcut: 'Mod+Shift+BracketRight', event: press('}', 'BracketRight', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+Shift+BracketRight', event: press('+', 'Digit9', { ctrlKey: true, shiftKey: true }), matches: false },
    { shortcut: 'Mod+Shift+BracketLeft', event: press('{', 'Unidentified', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+Equal', event: press('+', 'Equal', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+Equal', event: press('+', 'NumpadAdd', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+Minus', event: press('_', 'Minus', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+Comma', event: press(',', 'Comma', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+0', event: press(')', 'Digit0', { ctrlKey: true, shiftKey: true }), matches: true },
    { shortcut: 'Mod+0', event: press('0', 'Numpad0', { ctrlKey: true, shiftKey: true }), matches: false },
    { shortcut: 'Ctrl+Insert', event: press('Insert', 'Insert', { ctrlKey: true }), matches: true },
    { shortcut: 'Shift+Enter', event: press('Enter', 'NumpadEnter', { shiftKey: true }), matches: true },
    { shortcut: 'Mod+Backspace', event: press('Backspace', 'Backspace', { ctrlKey: true, shiftKey: true }), matches: true },
  ])('named_key_is_missed_on_some_layout: $shortcut by $event.key/$event.code', ({ shortcut, event, matches }) => {
    expect(matchesShortcut(event, shortcut, 'linux', true)).toBe(matches);
  });
});
