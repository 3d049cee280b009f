import { describe, expect, it } from 'vitest';
import { parseShortcut, shortcutLabel } from '../../shared/ui/shortcut';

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
  ] as const)('label_shows_a_form_the_terminal_swallows: $shortcut on $platform', ({ shortcut, platform, label }) => {
    expect(shortcutLabel(shortcut, platform)).toBe(label);
  });

  it.each([
    { shortcut: 'Hyper+K', message: 'shortcut Hyper+K: unknown modifier Hyper' },
    { shortcut: 'Mod+', message: 'shortcut Mod+: no key' },
  ])('malformed_shortcut_is_labelled_instead_of_refused: $shortcut', ({ shortcut, message }) => {
    expect(() => parseShortcut(shortcut)).toThrow(message);
  });
});
