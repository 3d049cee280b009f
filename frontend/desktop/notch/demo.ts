// Fixed usage readings for the address switch `notch=demo:<name>`, so the bar can be seen and
// checked without agent accounts or a native side. The accounts, addresses and folders are made up.

import { t } from '../../shared/locale';
import { normaliseNotchPreferences, type NotchVisibility } from './prefs';
import type { NotchPanelState, NotchSession, ProfileActivity, ProviderSnapshot } from './panel';

const DEMO_NAMES = ['basic', 'states', 'single', 'collapsed'] as const;
export type DemoName = (typeof DEMO_NAMES)[number];

// The demo the address asks for; any name the bar does not know is the basic one.
export function demoNameOf(search: string): DemoName | null {
  const value = new URLSearchParams(search).get('notch');
  if (value === null || !value.startsWith('demo:')) return null;
  const name = value.slice('demo:'.length);
  return (DEMO_NAMES as readonly string[]).includes(name) ? (name as DemoName) : 'basic';
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const READING_AGE_MS = 45_000;

interface Account {
  id: string;
  provider: 'claude' | 'codex';
  label: string;
  fractions?: [number, number];
  status?: ProviderSnapshot['status'];
  fidelity?: string;
  ageMs?: number;
}

function snapshot(account: Account, now: number): ProviderSnapshot {
  const claude = account.provider === 'claude';
  const folder = claude ? `/home/quenda/.claude-${account.label}` : `/home/quenda/.codex-${account.label}`;
  const windows = account.fractions
    ? [
        {
          id: claude ? 'session' : 'primary',
          group: null,
          label: claude ? 'session' : 'duration',
          usedFraction: account.fractions[0],
          resetsAtMs: now + 2 * HOUR + 10 * MINUTE,
          durationMs: 5 * HOUR,
        },
        {
          id: claude ? 'weekly_all' : 'secondary',
          group: null,
          label: claude ? 'weeklyAll' : 'duration',
          usedFraction: account.fractions[1],
          resetsAtMs: now + 3 * 24 * HOUR + 5 * HOUR,
          durationMs: 168 * HOUR,
        },
      ]
    : [];
  return {
    id: account.id,
    provider: account.provider,
    label: account.label,
    account: `${account.label}@exemplo.com`,
    plan: claude ? 'Max' : 'Plus',
    configDir: folder,
    fidelity: account.fidelity ?? 'official',
    status: account.status ?? { kind: 'ok' },
    windows,
    headlineId: windows[0]?.id ?? null,
    fetchedAtMs: now - (account.ageMs ?? READING_AGE_MS),
  };
}

function session(id: string, profileId: string, fields: Partial<NotchSession>, now: number): NotchSession {
  return { id, profileId, name: id, detail: 'terminal', state: 'busy', waitingFor: '', sinceMs: now - 3 * MINUTE, pid: null, cwd: null, ptyTag: null, ...fields };
}

// The summary the native side makes of an account's sessions.
export function activityOf(sessions: readonly NotchSession[]): ProfileActivity {
  const waiting = sessions.filter((entry) => entry.state === 'waiting').length;
  const busy = sessions.filter((entry) => entry.state === 'busy').length;
  const state = waiting > 0 ? 'waiting' : busy > 0 ? 'busy' : sessions.some((entry) => entry.state === 'success') ? 'success' : 'idle';
  return { state, count: sessions.length, waiting, busy };
}

const BASIC: Account[] = [
  { id: 'claude-pessoal', provider: 'claude', label: 'pessoal', fractions: [0.23, 0.41] },
  { id: 'claude-trabalho', provider: 'claude', label: 'trabalho', fractions: [0.58, 0.36] },
  { id: 'claude-cliente', provider: 'claude', label: 'cliente', fractions: [0.84, 0.62] },
  { id: 'claude-pesquisa', provider: 'claude', label: 'pesquisa', fractions: [1, 0.93] },
  { id: 'codex-principal', provider: 'codex', label: 'principal', fractions: [0.12, 0.3] },
  { id: 'codex-time', provider: 'codex', label: 'time', fractions: [0.47, 0.52] },
  { id: 'codex-estudos', provider: 'codex', label: 'estudos', fractions: [0.66, 0.2] },
  { id: 'codex-reserva', provider: 'codex', label: 'reserva', status: { kind: 'needsAuth' } },
];

const STATES: Account[] = [
  { id: 'claude-pessoal', provider: 'claude', label: 'pessoal', fractions: [0.31, 0.18] },
  { id: 'claude-trabalho', provider: 'claude', label: 'trabalho', fractions: [1, 0.88] },
  { id: 'claude-antigo', provider: 'claude', label: 'antigo', fractions: [0.52, 0.4], status: { kind: 'stale', sinceMs: null }, ageMs: 40 * MINUTE },
  { id: 'codex-principal', provider: 'codex', label: 'principal', fractions: [0.74, 0.35], fidelity: 'derived' },
  { id: 'codex-reserva', provider: 'codex', label: 'reserva', status: { kind: 'needsAuth' } },
  { id: 'codex-time', provider: 'codex', label: 'time', status: { kind: 'error', message: 'http', detail: '503' } },
];

const SINGLE: Account[] = [{ id: 'codex-principal', provider: 'codex', label: 'principal', fractions: [0.42, 0.27] }];

function demoSessions(name: DemoName, now: number): Record<string, NotchSession[]> {
  if (name === 'states') {
    return {
      'claude-pessoal': [
        session('claude.4101', 'claude-pessoal', { name: 'site-exemplo', pid: 4101, ptyTag: 's_demo1', cwd: '/home/quenda/site-exemplo' }, now),
        session('claude.4102', 'claude-pessoal', { name: 'api-exemplo', state: 'waiting', waitingFor: t('desktop.notch.demo.permission'), sinceMs: now - 44_000 }, now),
        session('claude.4103', 'claude-pessoal', { name: 'relatórios', state: 'success', detail: 'vscode', ptyTag: 's_demo3', sinceMs: now - 61 * MINUTE }, now),
      ],
      'codex-principal': [session('codex.5101', 'codex-principal', { name: 'automações', detail: 'rollout', sinceMs: now - 90_000 }, now)],
    };
  }
  if (name === 'single') return {};
  return {
    'claude-pessoal': [session('claude.4101', 'claude-pessoal', { name: 'site-exemplo', pid: 4101, ptyTag: 's_demo1', cwd: '/home/quenda/site-exemplo' }, now)],
    'codex-principal': [session('codex.5101', 'codex-principal', { name: 'automações', detail: 'rollout', cwd: '/home/quenda/automacoes' }, now)],
  };
}

// Built again on a change of language, so the translated texts follow it.
export function demoPanel(name: DemoName, now: number, visibility: NotchVisibility = name === 'collapsed' ? 'collapsed' : 'open'): NotchPanelState {
  const accounts = name === 'states' ? STATES : name === 'single' ? SINGLE : BASIC;
  const sessions = demoSessions(name, now);
  const activity = Object.fromEntries(Object.entries(sessions).map(([id, list]) => [id, activityOf(list)]));
  const profiles = accounts.map((account) => snapshot(account, now));
  return {
    prefs: normaliseNotchPreferences({ visibility }),
    profiles,
    sessions,
    activity,
    allProfiles: profiles.map(({ id, provider, label, account, configDir }) => ({ id, provider, label, account, configDir, duplicate: false })),
  };
}
