// The usage bar's copy of the native usage state: the answer of `notch_state`, patched by the
// native side's events. Payloads are read defensively: a missing list is empty, a missing map is
// empty, a reading that is not a number is no reading.

import { normaliseNotchPreferences, type NotchPreferences } from './prefs';

export type ProviderStatus =
  | { kind: 'ok' | 'needsAuth' | 'signedOutByOwner' | 'accessDenied' }
  | { kind: 'stale'; sinceMs: number | null }
  | { kind: 'unsupported'; message: string | null }
  | { kind: 'error'; message: string | null; detail: string | null }
  | { kind: 'other'; word: string };

export interface LimitWindow {
  id: string;
  group: string | null;
  label: string;
  usedFraction: number | null;
  resetsAtMs: number | null;
  durationMs: number | null;
}

export interface ProviderSnapshot {
  id: string;
  provider: string;
  label: string;
  account: string | null;
  plan: string | null;
  configDir: string | null;
  fidelity: string;
  status: ProviderStatus;
  windows: LimitWindow[];
  headlineId: string | null;
  fetchedAtMs: number | null;
}

export interface NotchSession {
  id: string;
  profileId: string;
  name: string;
  detail: string;
  state: string;
  waitingFor: string;
  sinceMs: number | null;
  pid: number | null;
  cwd: string | null;
  ptyTag: string | null;
}

export interface ProfileActivity {
  state: string;
  count: number;
  waiting: number;
  busy: number;
}

export interface UsageProfile {
  id: string;
  provider: string;
  label: string;
  account: string | null;
  configDir: string | null;
  duplicate: boolean;
}

export interface NotchPanelState {
  prefs: NotchPreferences | null; // nothing is drawn while there are none
  profiles: ProviderSnapshot[];
  sessions: Readonly<Record<string, NotchSession[]>>;
  activity: Readonly<Record<string, ProfileActivity>>;
  allProfiles: UsageProfile[];
}

export const EMPTY_PANEL: NotchPanelState = { prefs: null, profiles: [], sessions: {}, activity: {}, allProfiles: [] };

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);
const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const numberOrNull = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const records = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isRecord) : []);

const PLAIN_STATUSES = new Set(['ok', 'needsAuth', 'signedOutByOwner', 'accessDenied']);

export function readStatus(value: unknown): ProviderStatus {
  const status = isRecord(value) ? value : {};
  const kind = text(status.kind, 'ok');
  if (PLAIN_STATUSES.has(kind)) return { kind } as ProviderStatus;
  if (kind === 'stale') return { kind, sinceMs: numberOrNull(status.sinceMs) };
  if (kind === 'unsupported') return { kind, message: textOrNull(status.message) };
  // The detail is an HTTP status or a network error's text.
  if (kind === 'error') return { kind, message: textOrNull(status.message), detail: typeof status.detail === 'number' ? String(status.detail) : textOrNull(status.detail) };
  return { kind: 'other', word: kind };
}

function readWindow(value: Record<string, unknown>): LimitWindow {
  return {
    id: text(value.id),
    group: textOrNull(value.group),
    label: text(value.label),
    usedFraction: numberOrNull(value.usedFraction),
    resetsAtMs: numberOrNull(value.resetsAtMs),
    durationMs: numberOrNull(value.durationMs),
  };
}

export function readSnapshot(value: Record<string, unknown>): ProviderSnapshot {
  return {
    id: text(value.id),
    provider: text(value.provider),
    label: text(value.label),
    account: textOrNull(value.account),
    plan: textOrNull(value.plan),
    configDir: textOrNull(value.configDir),
    fidelity: text(value.fidelity, 'official'),
    status: readStatus(value.status),
    windows: records(value.windows).map(readWindow),
    headlineId: textOrNull(value.headlineId),
    fetchedAtMs: numberOrNull(value.fetchedAtMs),
  };
}

function readSession(value: Record<string, unknown>): NotchSession {
  return {
    id: text(value.id),
    profileId: text(value.profileId),
    name: text(value.name),
    detail: text(value.detail),
    state: text(value.state, 'idle'),
    waitingFor: text(value.waitingFor),
    sinceMs: numberOrNull(value.sinceMs),
    pid: numberOrNull(value.pid),
    cwd: textOrNull(value.cwd),
    ptyTag: textOrNull(value.ptyTag),
  };
}

function readActivity(value: Record<string, unknown>): ProfileActivity {
  const count = (field: unknown) => numberOrNull(field) ?? 0;
  return { state: text(value.state, 'idle'), count: count(value.count), waiting: count(value.waiting), busy: count(value.busy) };
}

function readMap<T>(value: unknown, read: (entry: unknown) => T | null): Record<string, T> {
  const map: Record<string, T> = {};
  if (!isRecord(value)) return map;
  for (const [key, entry] of Object.entries(value)) {
    const item = read(entry);
    if (item !== null) map[key] = item;
  }
  return map;
}

const readSessions = (value: unknown) => readMap(value, (entry) => (Array.isArray(entry) ? records(entry).map(readSession) : null));
const readActivities = (value: unknown) => readMap(value, (entry) => (isRecord(entry) ? readActivity(entry) : null));

export const readUsageProfiles = (value: unknown): UsageProfile[] => records(value).map(readProfile);

function readProfile(value: Record<string, unknown>): UsageProfile {
  return {
    id: text(value.id),
    provider: text(value.provider),
    label: text(value.label),
    account: textOrNull(value.account),
    configDir: textOrNull(value.configDir),
    duplicate: value.duplicate === true,
  };
}

type Field = keyof NotchPanelState;

// The state, and while a `notch_state` request is on its way, the fields that events have written
// since it left: the answer was read before those events, so it must not put older values back.
export interface PanelModel {
  state: NotchPanelState;
  writtenSinceRequest: ReadonlySet<Field> | null;
}

export const initialPanel = (state: NotchPanelState = EMPTY_PANEL): PanelModel => ({ state, writtenSinceRequest: null });

export function requestSent(model: PanelModel): PanelModel {
  return { ...model, writtenSinceRequest: new Set() };
}

function written(model: PanelModel, patch: Partial<NotchPanelState>): PanelModel {
  const fields = Object.keys(patch) as Field[];
  const since = model.writtenSinceRequest ? new Set([...model.writtenSinceRequest, ...fields]) : null;
  return { state: { ...model.state, ...patch }, writtenSinceRequest: since };
}

export const NOTCH_EVENTS = ['notch://usage', 'notch://sessions', 'notch://prefs'] as const;
export type NotchEvent = (typeof NOTCH_EVENTS)[number];

// Each event replaces only its own fields.
export function eventArrived(model: PanelModel, event: NotchEvent, payload: unknown): PanelModel {
  switch (event) {
    case 'notch://usage':
      return Array.isArray(payload) ? written(model, { profiles: records(payload).map(readSnapshot) }) : model;
    case 'notch://sessions': {
      const feed = isRecord(payload) ? payload : {};
      return written(model, { sessions: readSessions(feed.byProfile), activity: readActivities(feed.activity) });
    }
    case 'notch://prefs':
      return isRecord(payload) ? written(model, { prefs: normaliseNotchPreferences(payload) }) : model;
  }
}

// An answer that is no record is an empty answer and changes nothing.
export function answerArrived(model: PanelModel, answer: unknown): PanelModel {
  if (!isRecord(answer)) return { ...model, writtenSinceRequest: null };
  const fresh: NotchPanelState = {
    prefs: isRecord(answer.prefs) ? normaliseNotchPreferences(answer.prefs) : null,
    profiles: records(answer.profiles).map(readSnapshot),
    sessions: readSessions(answer.sessions),
    activity: readActivities(answer.activity),
    allProfiles: readUsageProfiles(answer.allProfiles),
  };
  const kept = model.writtenSinceRequest ?? new Set<Field>();
  const state = { ...fresh };
  for (const field of kept) (state as Record<Field, unknown>)[field] = model.state[field];
  return { state, writtenSinceRequest: null };
}

export const requestFailed = (model: PanelModel): PanelModel => ({ ...model, writtenSinceRequest: null });
