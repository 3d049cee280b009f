// Which view the desktop page shows: the address's hash first, then the stored choice, else the
// Terminals view. Any id that is not a known view means the Terminals view.

import { readStored, writeStored } from '../shared/storage';

export const VIEW_IDS = ['terminais', 'dispositivos'] as const;
export type ViewId = (typeof VIEW_IDS)[number];
export const DEFAULT_VIEW: ViewId = 'terminais';
export const VIEW_STORAGE_KEY = 'quenda_view';

export function normalizeViewId(id: unknown): ViewId {
  return (VIEW_IDS as readonly unknown[]).includes(id) ? (id as ViewId) : DEFAULT_VIEW;
}

export function initialView(hash: string, stored: string | null): ViewId {
  const fromHash = hash.replace(/^#/, '');
  return normalizeViewId(fromHash !== '' ? fromHash : stored || DEFAULT_VIEW);
}

export function pageInitialView(): ViewId {
  return initialView(location.hash, readStored(VIEW_STORAGE_KEY));
}

// Stores the choice and puts it in the address without adding a history entry.
export function routeTo(id: unknown): ViewId {
  const view = normalizeViewId(id);
  writeStored(VIEW_STORAGE_KEY, view);
  if (location.hash !== `#${view}`) history.replaceState(history.state, '', `#${view}`);
  return view;
}

// A hash change (the user's, or a link's) switches the view without storing it.
export function followHash(onView: (view: ViewId) => void): () => void {
  const listener = () => onView(normalizeViewId(location.hash.replace(/^#/, '')));
  window.addEventListener('hashchange', listener);
  return () => window.removeEventListener('hashchange', listener);
}
