// What an entry of the desktop page's view list is, and the grouping of entries in the sidebar.
// The entries themselves belong to the desktop page.

import type { ComponentType } from 'react';

export interface ViewEntry {
  id: string;
  label: string;
  sub: string;
  icon: ComponentType<{ fontSize?: 'inherit' | 'small' | 'medium' }>;
  group?: string;
  component: ComponentType; // made by viewOnDemand: its module loads on first use
}

export interface ViewGroup<T> {
  key: string; // empty for views without a group
  name?: string;
  views: T[];
}

// Groups in the order their first view appears; views keep their order inside a group.
export function groupViews<T extends { group?: string }>(views: readonly T[]): ViewGroup<T>[] {
  const groups = new Map<string, ViewGroup<T>>();
  for (const view of views) {
    const key = view.group ?? '';
    let group = groups.get(key);
    if (!group) groups.set(key, (group = key === '' ? { key, views: [] } : { key, name: key, views: [] }));
    group.views.push(view);
  }
  return [...groups.values()];
}
