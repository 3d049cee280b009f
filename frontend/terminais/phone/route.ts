// Which pane the phone shows: the list, a session's terminal, its files or one file's preview.
// The route is kept in local storage so a reload of the phone page comes back where it was.

export type PhonePane = 'list' | 'terminal' | 'files' | 'preview';

export interface PhoneRoute {
  pane: PhonePane;
  sessionId: string | null;
  // The previewed file, relative to the session's folder.
  path: string | null;
}

export type RouteAction = { type: 'select'; id: string } | { type: 'reset' } | { type: 'files' } | { type: 'preview'; path: string } | { type: 'back' };

export const ROUTE_STORAGE_KEY = 'quenda_terminals_phone_route';
export const START_ROUTE: PhoneRoute = Object.freeze({ pane: 'list', sessionId: null, path: null });

export interface RouteStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function nextRoute(route: PhoneRoute, action: RouteAction): PhoneRoute {
  switch (action.type) {
    case 'select':
      return { pane: 'terminal', sessionId: action.id, path: null };
    case 'reset':
      return START_ROUTE;
    default:
      break;
  }
  if (route.sessionId === null) return route;
  switch (action.type) {
    case 'files':
      return { pane: 'files', sessionId: route.sessionId, path: null };
    case 'preview':
      return { pane: 'preview', sessionId: route.sessionId, path: action.path };
    case 'back':
      if (route.pane === 'preview') return { pane: 'files', sessionId: route.sessionId, path: null };
      if (route.pane === 'files') return { pane: 'terminal', sessionId: route.sessionId, path: null };
      return START_ROUTE;
  }
}

// Anything that is not a stored route of a session reads as the start; a preview without its file
// reads as the session's files.
export function parseRoute(text: string | null): PhoneRoute {
  let value: unknown;
  try {
    value = JSON.parse(text ?? '');
  } catch {
    return START_ROUTE;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return START_ROUTE;
  const { pane, sessionId, path } = value as Record<string, unknown>;
  if (pane !== 'terminal' && pane !== 'files' && pane !== 'preview') return START_ROUTE;
  if (typeof sessionId !== 'string' || sessionId === '') return START_ROUTE;
  if (pane === 'preview') {
    return typeof path === 'string' && path !== '' ? { pane, sessionId, path } : { pane: 'files', sessionId, path: null };
  }
  return { pane, sessionId, path: null };
}

export function readRoute(storage: RouteStorage | null): PhoneRoute {
  try {
    return parseRoute(storage?.getItem(ROUTE_STORAGE_KEY) ?? null);
  } catch {
    return START_ROUTE;
  }
}

export function storeRoute(storage: RouteStorage | null, route: PhoneRoute): void {
  try {
    if (route.sessionId === null) storage?.removeItem(ROUTE_STORAGE_KEY);
    else storage?.setItem(ROUTE_STORAGE_KEY, JSON.stringify({ pane: route.pane, sessionId: route.sessionId, path: route.path ?? null }));
  } catch {
    // A phone that refuses storage starts at the list next time.
  }
}

export interface PhoneSearchable {
  name: string;
  subtitle: string;
  cwd: string;
}

// The list's search: the text, trimmed and lower-cased by the page's language, inside a session's
// name, subtitle or folder. Accents count here, unlike the desktop column.
export function phoneMatches<T extends PhoneSearchable>(sessions: readonly T[], query: string, locale: string): readonly T[] {
  const needle = query.trim().toLocaleLowerCase(locale);
  if (needle === '') return sessions;
  return sessions.filter((session) => [session.name, session.subtitle, session.cwd].some((text) => text.toLocaleLowerCase(locale).includes(needle)));
}
