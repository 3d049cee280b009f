// Keyboard shortcuts: how they are written, which key events they match and how they are shown.
// Shortcuts are written as modifier words and a key joined by "+" ("Mod+K",
// "Mod+Shift+BracketRight"); "Mod" is the Command key on macOS and Ctrl elsewhere. Off macOS a
// plain Mod shortcut also gets a Shift variant, so that plain Ctrl keys stay with the shell inside
// a terminal: there only the variant matches. Labels always show the variant, since it works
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

// The modifier and key state of a keyboard event; a DOM KeyboardEvent has all of it.
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// Named keys that layouts report under more than one `key` value (shifted or not).
const KEY_VALUES: Readonly<Record<string, readonly string[]>> = {
  Comma: [','],
  Equal: ['=', '+'],
  Minus: ['-', '_'],
  BracketLeft: ['[', '{'],
  BracketRight: [']', '}'],
};
const NAMED_KEYS = new Set([...Object.keys(KEY_VALUES), 'Backspace', 'Delete', 'Insert', 'Enter', 'Escape', 'ArrowUp', 'ArrowDown']);

function keyMatches(key: string, event: KeyPress): boolean {
  // Browsers send some synthetic key events (form autofill) without a key value.
  const pressed = typeof event.key === 'string' ? event.key : '';
  if (NAMED_KEYS.has(key)) return event.code === key || (KEY_VALUES[key] ?? [key]).includes(pressed);
  if (/^[a-z]$/i.test(key)) return event.code === `Key${key.toUpperCase()}` || pressed.toLowerCase() === key.toLowerCase();
  if (/^[0-9]$/.test(key)) return event.code === `Digit${key}`;
  return pressed === key;
}

// Whether the event is exactly this shortcut: every written modifier held and no other.
export function eventMatches(event: KeyPress, shortcut: Shortcut, platform: ShortcutPlatform): boolean {
  const { modifiers } = shortcut;
  if (platform === 'macos') {
    if (event.metaKey !== modifiers.has('Mod') || event.ctrlKey !== modifiers.has('Ctrl')) return false;
  } else if (event.metaKey || event.ctrlKey !== (modifiers.has('Mod') || modifiers.has('Ctrl'))) {
    return false;
  }
  return event.shiftKey === modifiers.has('Shift') && event.altKey === modifiers.has('Alt') && keyMatches(shortcut.key, event);
}

// Whether the event triggers the shortcut, given whether the keyboard focus is in a terminal:
// there only the terminal variant does, so the plain Ctrl form reaches the shell.
export function matchesShortcut(event: KeyPress, text: string, platform: ShortcutPlatform, inTerminal: boolean): boolean {
  const shortcut = parseShortcut(text);
  const variant = terminalVariant(shortcut, platform);
  if (eventMatches(event, variant, platform)) return true;
  return !inTerminal && variant !== shortcut && eventMatches(event, shortcut, platform);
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

// The platform shortcuts are matched and labelled for: the document's, else the page's
// description of it.
export function labelPlatform(fallback: ShortcutPlatform): ShortcutPlatform {
  const attribute = typeof document === 'undefined' ? undefined : document.documentElement.dataset.platform;
  return attribute === 'macos' || attribute === 'windows' || attribute === 'linux' ? attribute : fallback;
}
