// The keys of the Terminals view: its window shortcuts, and what the selected terminal does with
// a key before the emulator sees it.

import { eventMatches, matchesShortcut, parseShortcut, terminalVariant, type KeyPress, type ShortcutPlatform } from '../../shared/ui/shortcut';

export type ViewAction =
  | 'toggle-explorer'
  | 'toggle-sessions'
  | 'open-browser'
  | 'next-session'
  | 'previous-session'
  | 'quick-open'
  | 'find'
  | 'font-increase'
  | 'font-decrease'
  | 'font-reset';

// In the order they are tried: the first match wins.
export const VIEW_SHORTCUTS: readonly { action: ViewAction; shortcut: string }[] = [
  { action: 'toggle-explorer', shortcut: 'Mod+Shift+E' },
  { action: 'toggle-sessions', shortcut: 'Mod+Shift+J' },
  { action: 'open-browser', shortcut: 'Mod+Shift+B' },
  { action: 'next-session', shortcut: 'Mod+Shift+BracketRight' },
  { action: 'previous-session', shortcut: 'Mod+Shift+BracketLeft' },
  { action: 'quick-open', shortcut: 'Mod+P' },
  { action: 'find', shortcut: 'Mod+F' },
  { action: 'font-increase', shortcut: 'Mod+Equal' },
  { action: 'font-decrease', shortcut: 'Mod+Minus' },
  { action: 'font-reset', shortcut: 'Mod+0' },
];

export const SHORTCUT_OF: Readonly<Record<ViewAction, string>> = Object.fromEntries(VIEW_SHORTCUTS.map(({ action, shortcut }) => [action, shortcut])) as Record<
  ViewAction,
  string
>;

// The desktop shell's own shortcuts, which a terminal must let through to the window: with the
// usage bar's toggle (Mod+Shift+N on macOS, Mod+Shift+A elsewhere) and the views by number.
export const SHELL_SHORTCUTS: readonly string[] = [
  'Mod+K',
  'Mod+T',
  'Mod+N',
  'Mod+Shift+A',
  'Mod+Shift+N',
  'Mod+W',
  'Mod+R',
  'Mod+Comma',
  ...['1', '2', '3', '4', '5', '6', '7', '8', '9'].map((digit) => `Mod+${digit}`),
];

export const NEW_SESSION_SHORTCUT = 'Mod+T';

// The element the terminal emulator draws into; focus inside it means "in the terminal".
export const TERMINAL_ROOT_SELECTOR = '.xterm';

export function focusInTerminal(active: Element | null = typeof document === 'undefined' ? null : document.activeElement): boolean {
  return active?.closest(TERMINAL_ROOT_SELECTOR) != null;
}

// The view action the event asks for, among those the view offers.
export function viewActionOf(event: KeyPress, offered: ReadonlySet<ViewAction>, platform: ShortcutPlatform, inTerminal: boolean): ViewAction | null {
  for (const { action, shortcut } of VIEW_SHORTCUTS) {
    if (offered.has(action) && matchesShortcut(event, shortcut, platform, inTerminal)) return action;
  }
  return null;
}

export type TerminalKey = 'newline' | 'copy' | 'paste' | 'delete-line' | 'withhold' | 'pass';

function isVariantOf(event: KeyPress, text: string, platform: ShortcutPlatform): boolean {
  return eventMatches(event, terminalVariant(parseShortcut(text), platform), platform);
}

const CTRL_INSERT = parseShortcut('Ctrl+Insert');
const SHIFT_INSERT = parseShortcut('Shift+Insert');

// What the selected terminal does with a key. `withheld` are the window shortcuts that must reach
// the window listeners instead of the shell; everything not named here goes to the emulator.
export function terminalKeyOf(event: KeyPress, platform: ShortcutPlatform, foreground: boolean, withheld: readonly string[]): TerminalKey {
  if (event.key === 'Enter' && event.shiftKey && !event.metaKey && !event.ctrlKey && !event.altKey) {
    // A program in the foreground (an agent's prompt, an editor) takes Shift+Enter as a new line;
    // the bare shell gets the key as usual.
    return foreground ? 'newline' : 'pass';
  }
  if (platform === 'macos') {
    if (isVariantOf(event, 'Mod+Backspace', platform)) return 'delete-line';
  } else {
    if (isVariantOf(event, 'Mod+C', platform) || eventMatches(event, CTRL_INSERT, platform)) return 'copy';
    if (isVariantOf(event, 'Mod+V', platform) || eventMatches(event, SHIFT_INSERT, platform)) return 'paste';
    if (isVariantOf(event, 'Mod+Backspace', platform)) return 'delete-line';
  }
  return withheld.some((shortcut) => isVariantOf(event, shortcut, platform)) ? 'withhold' : 'pass';
}

// The shell's "kill the line" control character.
export const DELETE_LINE = '\x15';
