// The desktop shell's global keyboard shortcuts: one key listener on the window that turns the
// shell's shortcuts into actions. Inside a terminal only the terminal variants count (see
// shared/ui/shortcut.ts), so plain Ctrl keys stay with the shell running there.

import { eventMatches, matchesShortcut, parseShortcut, type KeyPress, type ShortcutPlatform } from '../../shared/ui/shortcut';
import type { ShellActions } from '../actions';

// The usage bar's toggle: Cmd+Shift+A is taken on macOS, Ctrl+Shift+N elsewhere (it is the
// terminal variant of Ctrl+N).
export function notchToggleShortcut(platform: ShortcutPlatform): string {
  return platform === 'macos' ? 'Mod+Shift+N' : 'Mod+Shift+A';
}

export const SIDEBAR_SHORTCUT_MAC = 'Ctrl+Mod+S';

export type ShellShortcutAction =
  | 'openPalette'
  | 'newTerminal'
  | 'newFile'
  | 'toggleNotch'
  | 'closeActiveTerminalOrWindow'
  | 'reloadData'
  | 'openPreferences'
  | 'toggleSidebar';

export type ShellShortcut = { action: ShellShortcutAction } | { view: number };

export interface ShortcutContext {
  platform: ShortcutPlatform;
  inTerminal: boolean;
  // The desktop window; the browser reload shortcut is left to a plain browser.
  native: boolean;
  viewCount: number;
}

// The digit of a Mod+digit press: from the key's position, else from the key it typed.
function digitOf(event: KeyPress): string | null {
  const fromCode = /^Digit([1-9])$/.exec(event.code)?.[1];
  if (fromCode) return fromCode;
  return typeof event.key === 'string' && /^[1-9]$/.test(event.key) ? event.key : null;
}

// The first shortcut, in the shell's order, that the event is; none leaves the event alone.
export function shellShortcutOf(event: KeyPress, context: ShortcutContext): ShellShortcut | null {
  const { platform, inTerminal } = context;
  const is = (text: string) => matchesShortcut(event, text, platform, inTerminal);
  const table: [string, ShellShortcutAction, boolean][] = [
    ['Mod+K', 'openPalette', true],
    ['Mod+T', 'newTerminal', true],
    ['Mod+N', 'newFile', true],
    [notchToggleShortcut(platform), 'toggleNotch', true],
    ['Mod+W', 'closeActiveTerminalOrWindow', true],
    ['Mod+R', 'reloadData', context.native],
    ['Mod+Comma', 'openPreferences', true],
  ];
  for (const [shortcut, action, offered] of table) if (offered && is(shortcut)) return { action };
  // Exactly this chord: with Ctrl already held there is no terminal variant to fall back on.
  if (platform === 'macos' && eventMatches(event, parseShortcut(SIDEBAR_SHORTCUT_MAC), platform)) return { action: 'toggleSidebar' };
  const digit = digitOf(event);
  if (digit === null || Number(digit) > context.viewCount) return null;
  // Matched as the digit key itself, whichever way it was found. A DOM event keeps its fields on
  // its prototype, so they are copied one by one.
  const asDigit: KeyPress = {
    key: digit,
    code: `Digit${digit}`,
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
    shiftKey: event.shiftKey,
    altKey: event.altKey,
  };
  return matchesShortcut(asDigit, `Mod+${digit}`, platform, inTerminal) ? { view: Number(digit) - 1 } : null;
}

export interface ShortcutHost {
  actions(): ShellActions;
  views(): readonly { id: string }[];
  platform(): ShortcutPlatform;
  native(): boolean;
  inTerminal(): boolean;
}

// In the desktop window on macOS the application menu's accelerators are the shortcuts, so the
// listener stands aside there; the platform is read on every key, since its description may
// arrive after the listener was installed.
export function installShortcuts(target: Pick<Window, 'addEventListener' | 'removeEventListener'>, host: ShortcutHost): () => void {
  const keydown = (event: KeyboardEvent) => {
    const platform = host.platform();
    const native = host.native();
    if (native && platform === 'macos') return;
    const views = host.views();
    const found = shellShortcutOf(event, { platform, inTerminal: host.inTerminal(), native, viewCount: views.length });
    if (!found) return;
    event.preventDefault();
    const actions = host.actions();
    if ('view' in found) {
      actions.navigate(views[found.view]!.id);
      return;
    }
    void actions[found.action]();
  };
  target.addEventListener('keydown', keydown as EventListener);
  return () => target.removeEventListener('keydown', keydown as EventListener);
}
