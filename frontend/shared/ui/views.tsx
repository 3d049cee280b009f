// Entries of the desktop page's view list, and their grouping in the sidebar.

import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import { t } from '../locale';

export interface ViewEntry {
  id: string;
  label: string;
  sub: string;
  icon: ComponentType<{ fontSize?: 'inherit' | 'small' | 'medium' }>;
  group?: string;
  component: LazyExoticComponent<ComponentType>;
}

const TerminaisView = lazy(() => import('../../terminais/TerminaisView'));

// Built again on every locale change, so the texts follow the language.
export function terminaisViewEntry(): ViewEntry {
  return {
    id: 'terminais',
    label: t('view.terminais.label'),
    sub: t('view.terminais.sub'),
    icon: TerminalOutlined,
    component: TerminaisView,
  };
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
