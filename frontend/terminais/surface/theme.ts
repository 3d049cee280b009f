// The terminal's colours, read from the page's design tokens so terminals follow the theme.

import type { ITheme } from '@xterm/xterm';

const FIXED = {
  light: {
    black: '#1d1d1f', blue: '#1a4fa0', magenta: '#8a3fb2', cyan: '#0f7f8c', white: '#d2d2d7',
    brightBlack: '#6e6e73', brightBlue: '#4a8ae6', brightMagenta: '#a55ad0', brightCyan: '#1a9aa8', brightWhite: '#f5f6f8',
  },
  dark: {
    black: '#2f2f34', blue: '#4a8ae6', magenta: '#c67de8', cyan: '#3fc1cf', white: '#d8d8dc',
    brightBlack: '#8e8e93', brightBlue: '#5f9aeb', brightMagenta: '#d9a0f2', brightCyan: '#66d3de', brightWhite: '#f5f5f7',
  },
} as const;

export const FALLBACK_FONT = '"SF Mono", SFMono-Regular, ui-monospace, Menlo, monospace';

export function isDarkDocument(doc: Document = document): boolean {
  return doc.documentElement.dataset.theme === 'dark';
}

export function cssToken(name: string, fallback: string, doc: Document = document): string {
  const value = getComputedStyle(doc.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

export function terminalTheme(doc: Document = document): ITheme {
  const dark = isDarkDocument(doc);
  const token = (name: string, light: string, darkValue: string = light) => cssToken(name, dark ? darkValue : light, doc);
  const background = token('--mac-surface-2', '#f5f6f8', '#26262a');
  const foreground = token('--mac-label', '#1d1d1f', '#f5f5f7');
  const red = token('--mac-bad', '#d83a3a');
  const green = token('--mac-ok', '#1f9d5b');
  const yellow = token('--mac-warn', '#c27a00');
  return {
    background,
    cursorAccent: background,
    foreground,
    cursor: foreground,
    selectionBackground: token('--mac-accent-soft-hover', 'rgba(26,79,160,.14)'),
    selectionInactiveBackground: token('--mac-neutral-bg', 'rgba(0,0,0,.05)'),
    red,
    brightRed: red,
    green,
    brightGreen: green,
    yellow,
    brightYellow: yellow,
    ...FIXED[dark ? 'dark' : 'light'],
  };
}

// Parses #rgb, #rgba, #rrggbb, #rrggbbaa, rgb(...) and rgba(...).
export function parseColor(text: string): [number, number, number, number] | null {
  const value = text.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3,8})$/.exec(value);
  if (hex) {
    let digits = hex[1]!;
    if (digits.length === 3 || digits.length === 4) digits = [...digits].map((digit) => digit + digit).join('');
    if (digits.length !== 6 && digits.length !== 8) return null;
    const channel = (index: number) => parseInt(digits.slice(index, index + 2), 16);
    return [channel(0), channel(2), channel(4), digits.length === 8 ? channel(6) / 255 : 1];
  }
  const functional = /^rgba?\(([^)]*)\)$/.exec(value);
  if (!functional) return null;
  const parts = functional[1]!.split(/[\s,/]+/).filter(Boolean).map(Number);
  if (parts.length < 3 || parts.some((part) => !Number.isFinite(part))) return null;
  return [parts[0]!, parts[1]!, parts[2]!, Math.min(1, parts[3] ?? 1)];
}

// The opaque colour seen when `color` is laid over `base`.
export function layColor(color: string, base: string = '#ffffff'): string {
  const top = parseColor(color);
  const under = parseColor(base) ?? [255, 255, 255, 1];
  if (!top) return base;
  const mix = (index: number) => Math.round(under[index]! + (top[index]! - under[index]!) * top[3]);
  return `#${[0, 1, 2].map((index) => mix(index).toString(16).padStart(2, '0')).join('')}`;
}
