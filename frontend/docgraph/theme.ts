// The graph's colours, read from the page's design tokens with fallbacks for each theme, and the
// session colours as tones.

import { SESSION_COLORS } from '../terminais/runtime/colors';
import { NEUTRAL_TONE } from './tones';

export interface GraphTheme {
  dark: boolean;
  surface: string;
  ink: string;
  ink2: string;
  ink3: string;
  accent: string;
  accentRing: string;
  warn: string;
  font: string;
  tones: Record<string, string>;
  neutral: string;
  washAlpha: number;
  ringAlpha: number;
}

const SYSTEM_FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Cantarell, Ubuntu, Roboto, sans-serif';

// Fallbacks: dark first, light second.
const TOKENS = {
  surface: ['--mac-surface', '#1c1c1e', '#ffffff'],
  ink: ['--mac-label', '#f5f5f7', '#1d1d1f'],
  ink2: ['--mac-label-2', 'rgba(235,235,245,.62)', '#6e6e73'],
  ink3: ['--mac-label-3', 'rgba(235,235,245,.40)', '#a1a1a6'],
  accent: ['--mac-accent', '#4a8ae6', '#1a4fa0'],
  accentRing: ['--mac-accent-ring', 'rgba(26,79,160,.18)', 'rgba(26,79,160,.18)'],
  warn: ['--mac-warn', '#f0a629', '#c27a00'],
  font: ['--mac-font', SYSTEM_FONT, SYSTEM_FONT],
} as const;

export function readGraphTheme(element: HTMLElement | null = typeof document === 'undefined' ? null : document.documentElement): GraphTheme {
  const dark = element?.dataset.theme === 'dark';
  const style = element && typeof getComputedStyle === 'function' ? getComputedStyle(element) : null;
  const read = ([name, darkValue, lightValue]: readonly [string, string, string]) => style?.getPropertyValue(name).trim() || (dark ? darkValue : lightValue);
  const tones = Object.fromEntries(SESSION_COLORS.map((color) => [color.id, dark ? color.dark : color.light]));
  return {
    dark,
    surface: read(TOKENS.surface),
    ink: read(TOKENS.ink),
    ink2: read(TOKENS.ink2),
    ink3: read(TOKENS.ink3),
    accent: read(TOKENS.accent),
    accentRing: read(TOKENS.accentRing),
    warn: read(TOKENS.warn),
    font: read(TOKENS.font),
    tones,
    neutral: tones[NEUTRAL_TONE]!,
    washAlpha: dark ? 0.09 : 0.06,
    ringAlpha: dark ? 0.24 : 0.16,
  };
}

// A 3- or 6-digit hex colour with an alpha; any other colour text is returned as it is.
export function withAlpha(color: string, alpha: number): string {
  const digits = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim())?.[1];
  if (!digits) return color;
  const full = digits.length === 3 ? [...digits].map((digit) => digit + digit).join('') : digits;
  const channel = (offset: number) => parseInt(full.slice(offset, offset + 2), 16);
  return `rgba(${channel(0)},${channel(2)},${channel(4)},${alpha})`;
}
