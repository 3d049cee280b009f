// The few layout members of a kit-style `sx` record that the plain fields honour, as inline style.

import type { CSSProperties } from 'react';

const COPIED = ['minWidth', 'width', 'maxWidth', 'flex', 'flexGrow', 'flexBasis', 'gridColumn', 'alignSelf', 'justifySelf'] as const;
const MARGINS = { m: 'margin', mt: 'marginTop', mb: 'marginBottom', ml: 'marginLeft', mr: 'marginRight' } as const;

// A number n in a margin means n spacing units of 8px.
export function sxToStyle(sx: unknown): CSSProperties {
  if (typeof sx !== 'object' || sx === null || Array.isArray(sx)) return {};
  const record = sx as Record<string, unknown>;
  const style: Record<string, unknown> = {};
  for (const name of COPIED) if (record[name] !== undefined) style[name] = record[name];
  for (const [short, name] of Object.entries(MARGINS)) {
    const value = record[short];
    if (value !== undefined) style[name] = typeof value === 'number' ? `${value * 8}px` : value;
  }
  return style as CSSProperties;
}

export interface SelectOption {
  value: unknown;
  label: string;
}

export function selectOptions(options: readonly (string | SelectOption)[] = []): SelectOption[] {
  return options.map((option) => (typeof option === 'string' ? { value: option, label: option } : option));
}

export const optionText = (value: unknown): string => (value == null ? '' : String(value));

// The option's own value (a number stays a number); the raw text when none matches (the placeholder).
export function chosenValue(options: readonly SelectOption[], text: string): unknown {
  const match = options.find((option) => optionText(option.value) === text);
  return match ? match.value : text;
}
