// How a keyboard shortcut is written on screen. Shortcuts are written as modifier words and a key
// joined by "+" ("Mod+K", "Mod+Shift+BracketRight"); "Mod" is the Command key on macOS and Ctrl
// elsewhere. Off macOS a plain Mod shortcut also gets a Shift variant, so that plain Ctrl keys
// stay with the shell inside a terminal; labels always show that variant, since it works
// everywhere.

export type ShortcutPlatform = 'macos' | 'windows' | 'linux' | 'unknown';

const MODIFIERS = ['Mod', 'Ctrl', 'Shift', 'Alt'] as const;
type Modifier = (typeof MODIFIERS)[number];

export interface Shortcut {
  modifiers: ReadonlySet<Modifier>;
  key: string;
}

export function parseShortcut(text: string): Shortcut {
  const parts = text.split('+');
  const key = parts.pop() ?? '';
  const modifiers = new Set<Modifier>();
  for (const part of parts) {
    if (!(MODIFIERS as readonly string[]).includes(part)) throw new Error(`shortcut ${text}: unknown modifier ${part}`);
    modifiers.add(part as Modifier);
  }
  if (key === '') throw new Error(`shortcut ${text}: no key`);
  return { modifiers, key };
}

// The form that also works while the focus is inside a terminal.
export function terminalVariant(shortcut: Shortcut, platform: ShortcutPlatform): Shortcut {
  if (platform === 'macos' || !shortcut.modifiers.has('Mod') || shortcut.modifiers.has('Shift')) return shortcut;
  return { modifiers: new Set([...shortcut.modifiers, 'Shift']), key: shortcut.key };
}

const MAC_KEYS: Readonly<Record<string, string>> = {
  Comma: ',',
  Equal: '+',
  Minus: '−',
  BracketLeft: '[',
  BracketRight: ']',
  Backspace: '⌫',
  Delete: '⌦',
  Insert: 'Insert',
  Enter: '↩',
  Escape: 'esc',
  ArrowUp: '↑',
  ArrowDown: '↓',
};

const WORD_KEYS: Readonly<Record<string, string>> = {
  ...MAC_KEYS,
  Backspace: 'Backspace',
  Delete: 'Delete',
  Escape: 'Esc',
  Enter: 'Enter',
};

export function shortcutLabel(text: string, platform: ShortcutPlatform): string {
  const { modifiers, key } = terminalVariant(parseShortcut(text), platform);
  if (platform === 'macos') {
    const glyphs = [modifiers.has('Ctrl') && '⌃', modifiers.has('Alt') && '⌥', modifiers.has('Shift') && '⇧', modifiers.has('Mod') && '⌘'];
    return `${glyphs.filter(Boolean).join('')}${MAC_KEYS[key] ?? key}`;
  }
  const words = [(modifiers.has('Mod') || modifiers.has('Ctrl')) && 'Ctrl', modifiers.has('Shift') && 'Shift', modifiers.has('Alt') && 'Alt'];
  return [...words.filter(Boolean), WORD_KEYS[key] ?? key].join(' ');
}

// The platform the labels are for: the document's, else the page's description of it.
export function labelPlatform(fallback: ShortcutPlatform): ShortcutPlatform {
  const attribute = typeof document === 'undefined' ? undefined : document.documentElement.dataset.platform;
  return attribute === 'macos' || attribute === 'windows' || attribute === 'linux' ? attribute : fallback;
}
