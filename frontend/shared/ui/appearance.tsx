// Light, dark, or following the system: the user's choice, what it resolves to, and applying it to
// the document, the stored choice and the native window.

import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { setWindowTheme } from '../native/window';
import { readStored, writeStored } from '../storage';
import type { ResolvedAppearance } from './theme';

export type AppearanceMode = 'system' | 'light' | 'dark';

export interface AppearanceState {
  mode: AppearanceMode;
  resolved: ResolvedAppearance;
  setMode(mode: unknown): void;
}

export const THEME_STORAGE_KEY = 'quenda_theme';
const LEGACY_THEME_STORAGE_KEY = 'hq_theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isAppearanceMode(value: unknown): value is AppearanceMode {
  return value === 'system' || value === 'light' || value === 'dark';
}

export function initialAppearanceMode(): AppearanceMode {
  const stored = readStored(THEME_STORAGE_KEY);
  if (stored !== null) return isAppearanceMode(stored) ? stored : 'system';
  const legacy = readStored(LEGACY_THEME_STORAGE_KEY);
  if (!isAppearanceMode(legacy)) return 'system';
  writeStored(THEME_STORAGE_KEY, legacy);
  return legacy;
}

export function resolveAppearance(mode: AppearanceMode, systemDark: boolean): ResolvedAppearance {
  if (mode === 'system') return systemDark ? 'dark' : 'light';
  return mode;
}

function subscribeSystemScheme(onChange: () => void): () => void {
  const query = window.matchMedia?.(DARK_QUERY);
  query?.addEventListener('change', onChange);
  return () => query?.removeEventListener('change', onChange);
}

const systemPrefersDark = (): boolean => window.matchMedia?.(DARK_QUERY).matches ?? false;

// For the page root: creates the one appearance state of the page.
export function useAppearanceRoot(): AppearanceState {
  const [mode, setModeState] = useState<AppearanceMode>(initialAppearanceMode);
  const systemDark = useSyncExternalStore(subscribeSystemScheme, systemPrefersDark);
  const resolved = resolveAppearance(mode, systemDark);

  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = resolved;
    root.style.colorScheme = resolved;
    writeStored(THEME_STORAGE_KEY, mode);
    void setWindowTheme(mode === 'system' ? null : mode);
  }, [mode, resolved]);

  return useMemo(
    () => ({ mode, resolved, setMode: (next: unknown) => setModeState(isAppearanceMode(next) ? next : 'system') }),
    [mode, resolved],
  );
}

export const AppearanceContext = createContext<AppearanceState | null>(null);

export function useAppearance(): AppearanceState {
  const state = useContext(AppearanceContext);
  if (!state) throw new Error('useAppearance is used outside the page root that provides the appearance');
  return state;
}
