// The usage bar's preferences (the `notch` section of the preferences file): their defaults, how a
// stored or received record is read, and the order and visibility rules of the settings block.

export const NOTCH_VISIBILITIES = ['open', 'collapsed', 'hidden'] as const;
export type NotchVisibility = (typeof NOTCH_VISIBILITIES)[number];

export const RESET_TIME_FORMATS = ['automatic', 'remaining'] as const;
export type ResetTimeFormat = (typeof RESET_TIME_FORMATS)[number];

export interface ProfilePreference {
  enabled: boolean;
  alias: string | null;
  muted: boolean;
}

export interface NotchAlerts {
  threshold: boolean;
  limitReached: boolean;
  reset: boolean;
}

export interface NotchPreferences {
  visibility: NotchVisibility;
  profiles: Readonly<Record<string, ProfilePreference>>;
  order: readonly string[];
  hideDefaultWhenDuplicate: boolean;
  watchLimit: number;
  criticalLimit: number;
  alerts: NotchAlerts;
  resetTimeFormat: ResetTimeFormat;
}

export const DEFAULT_WATCH_LIMIT = 0.5;
export const DEFAULT_CRITICAL_LIMIT = 0.7;
export const NEW_PROFILE_PREFERENCE: ProfilePreference = { enabled: true, alias: null, muted: false };

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

function oneOf<T extends string>(allowed: readonly T[], value: unknown, fallback: T): T {
  return (allowed as readonly unknown[]).includes(value) ? (value as T) : fallback;
}

// A visibility the bar does not know reads as the default, open.
export function notchVisibility(prefs: { visibility?: unknown } | null | undefined): NotchVisibility {
  return oneOf(NOTCH_VISIBILITIES, prefs?.visibility, 'open');
}

// A limit written as a number or as a numeric text, above 0 and at most 1.
function limit(value: unknown, fallback: number): number {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(number) && number > 0 && number <= 1 ? number : fallback;
}

function normaliseProfilePreference(value: Record<string, unknown>): ProfilePreference {
  const alias = typeof value.alias === 'string' ? value.alias.trim() : '';
  return { enabled: value.enabled !== false, alias: alias === '' ? null : alias, muted: value.muted === true };
}

// Profile ids as texts, trimmed, without empties or repeats. Only texts and numbers are ids;
// anything else in the list is dropped rather than turned into a made-up id like "null".
function normaliseOrder(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const ids: string[] = [];
  for (const entry of value) {
    if (typeof entry !== 'string' && !(typeof entry === 'number' && Number.isFinite(entry))) continue;
    const id = String(entry).trim();
    if (id !== '' && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

export function normaliseNotchPreferences(value: unknown): NotchPreferences {
  const record = isRecord(value) ? value : {};
  const profiles: Record<string, ProfilePreference> = {};
  if (isRecord(record.profiles)) {
    for (const [id, preference] of Object.entries(record.profiles)) if (isRecord(preference)) profiles[id] = normaliseProfilePreference(preference);
  }
  const alerts = isRecord(record.alerts) ? record.alerts : {};
  return {
    visibility: notchVisibility(record),
    profiles,
    order: normaliseOrder(record.order),
    hideDefaultWhenDuplicate: record.hideDefaultWhenDuplicate !== false,
    watchLimit: limit(record.watchLimit, DEFAULT_WATCH_LIMIT),
    criticalLimit: limit(record.criticalLimit, DEFAULT_CRITICAL_LIMIT),
    alerts: { threshold: alerts.threshold === true, limitReached: alerts.limitReached === true, reset: alerts.reset === true },
    resetTimeFormat: oneOf(RESET_TIME_FORMATS, record.resetTimeFormat, 'automatic'),
  };
}

// The profiles named in `order` by their place there, then the rest as delivered.
export function settingsOrder<T extends { id?: unknown }>(profiles: readonly T[], order: readonly string[]): T[] {
  const listed = profiles.filter((profile) => typeof profile.id === 'string' && profile.id !== '');
  const place = (profile: T) => order.indexOf(profile.id as string);
  const ordered = listed.filter((profile) => place(profile) >= 0).sort((a, b) => place(a) - place(b));
  return [...ordered, ...listed.filter((profile) => place(profile) < 0)];
}

// The list with `id` one place earlier (-1) or later (+1); the same list when it cannot move.
export function moveProfile(ids: readonly string[], id: string, step: -1 | 1): readonly string[] {
  const from = ids.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= ids.length) return ids;
  const next = [...ids];
  next.splice(from, 1);
  next.splice(to, 0, id);
  return next;
}

// A folder that reads the same account as a named profile stays out of the bar, unless the user
// gave it a nickname of its own.
export function hiddenAsDuplicate(profile: { id: string; duplicate?: unknown }, prefs: NotchPreferences): boolean {
  return profile.duplicate === true && prefs.hideDefaultWhenDuplicate && !prefs.profiles[profile.id]?.alias;
}
