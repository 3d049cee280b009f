// The accounts of the AI agents on this computer, with their plan and usage, and the choice of the
// one each agent uses in sessions started from now on.

import { useCallback, useEffect, useRef, useState } from 'react';
import CheckRounded from '@mui/icons-material/CheckRounded';
import { useLocaleState } from '../../shared/locale/react';
import { invoke } from '../../shared/native';
import { isRecord } from '../../shared/values';
import { formatUsedPercent } from '../runtime/metrics';
import { messageOf } from '../workspace';
import { usageBand } from './plan';

export const AGENT_ORDER = ['claude', 'codex'] as const;
export type AgentId = (typeof AGENT_ORDER)[number];

export interface ProfileWindow {
  id: string;
  label: string;
  usedPercent: number;
  windowMinutes: number | null;
  resetsAtMs: number | null;
}

export interface AgentProfileInfo {
  id: string;
  agent: string;
  label: string;
  plan: string | null;
  isDefault: boolean;
  active: boolean;
  needsLogin: boolean;
  windows: ProfileWindow[];
}

export interface AgentSection {
  agent: AgentId;
  profiles: AgentProfileInfo[];
}

const textOr = <T,>(value: unknown, fallback: T): string | T => (typeof value === 'string' ? value : fallback);
const numberOr = <T,>(value: unknown, fallback: T): number | T => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

function readWindow(value: unknown): ProfileWindow | null {
  if (!isRecord(value)) return null;
  return {
    id: textOr(value.id, ''),
    label: textOr(value.label, ''),
    usedPercent: numberOr(value.usedPercent, 0),
    windowMinutes: numberOr(value.windowMinutes, null),
    resetsAtMs: numberOr(value.resetsAtMs, null),
  };
}

// An entry without an id or an agent could be neither shown in its section nor selected, so it
// is left out rather than drawn as a row that fails when pressed.
function readProfile(value: unknown): AgentProfileInfo | null {
  if (!isRecord(value) || typeof value.id !== 'string' || value.id === '' || typeof value.agent !== 'string') return null;
  const windows = Array.isArray(value.windows) ? value.windows.map(readWindow).filter((window) => window !== null) : [];
  return {
    id: value.id,
    agent: value.agent,
    label: textOr(value.label, value.id),
    plan: textOr(value.plan, null) || null,
    isDefault: value.isDefault === true,
    active: value.active === true,
    needsLogin: value.needsLogin === true,
    windows,
  };
}

export function readProfiles(answer: unknown): AgentProfileInfo[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(readProfile).filter((profile) => profile !== null);
}

export function groupProfiles(profiles: readonly AgentProfileInfo[]): AgentSection[] {
  return AGENT_ORDER.map((agent) => ({ agent, profiles: profiles.filter((profile) => profile.agent === agent) })).filter(
    (section) => section.profiles.length > 0,
  );
}

export interface AgentProfilePickerProps {
  onCreate?: (agent: AgentId, reload: () => void) => void;
  onSelected?: (profile: AgentProfileInfo) => void;
}

export function AgentProfilePicker({ onCreate, onSelected }: AgentProfilePickerProps) {
  const { t } = useLocaleState();
  const [profiles, setProfiles] = useState<AgentProfileInfo[] | null>(null);
  const [selecting, setSelecting] = useState('');
  const [error, setError] = useState<string | null>(null);
  // Answers can arrive out of order (a refresh while the mount's load is still out): only the
  // latest load may set the list. A load that ends after the picker is gone sets nothing.
  const loadSeq = useRef(0);
  const mounted = useRef(false);
  // One selection at a time: two in flight would leave the native side with whichever came last
  // and would re-enable a row whose selection is still running.
  const selectionRunning = useRef(false);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    let next: AgentProfileInfo[];
    let failure: string | null = null;
    try {
      next = readProfiles(await invoke('agent_profiles'));
    } catch (caught) {
      next = [];
      failure = messageOf(caught);
    }
    if (!mounted.current || seq !== loadSeq.current) return;
    setProfiles(next);
    setError(failure);
  }, []);

  const reload = useCallback(() => void load(), [load]);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const choose = async (profile: AgentProfileInfo) => {
    if (selectionRunning.current) return;
    selectionRunning.current = true;
    setSelecting(profile.id);
    let chosen = false;
    try {
      await invoke('agent_profile_select', { agent: profile.agent, id: profile.id });
      chosen = true;
    } catch (caught) {
      if (mounted.current) setError(messageOf(caught));
    }
    if (chosen) await load();
    selectionRunning.current = false;
    if (mounted.current) setSelecting('');
    if (chosen) onSelected?.(profile);
  };

  const sections = profiles ? groupProfiles(profiles) : [];

  return (
    <div className="agent-profiles">
      <p className="agent-profiles__note">{t('terminal.profiles.runningStays')}</p>
      {error !== null && (
        <p className="agent-profiles__error" role="alert">
          {error}
        </p>
      )}
      {profiles === null ? (
        <p className="agent-profiles__status" role="status">
          {t('terminal.profiles.loading')}
        </p>
      ) : (
        sections.length === 0 && <p className="agent-profiles__status">{t('terminal.profiles.none')}</p>
      )}
      {sections.map((section) => (
        <section key={section.agent} className="agent-profiles__section" data-agent={section.agent}>
          <header className="agent-profiles__head">
            <h3 className="agent-profiles__agent">{t(`terminal.profiles.agent.${section.agent}`)}</h3>
            {onCreate && (
              <button type="button" className="btn btn-quiet btn-sm agent-profiles__create" onClick={() => onCreate(section.agent, reload)}>
                {t('terminal.profiles.create')}
              </button>
            )}
          </header>
          <ul className="agent-profiles__list">
            {section.profiles.map((profile) => {
              const first = profile.windows[0];
              const usage = first ? formatUsedPercent(first.usedPercent) : '';
              return (
                <li key={profile.id} className={`agent-profiles__row${profile.active ? ' is-active' : ''}`} data-profile-id={profile.id}>
                  <div className="agent-profiles__who">
                    <span className="agent-profiles__label">{profile.label}</span>
                    {profile.isDefault && <span className="agent-profiles__tag">{t('terminal.profiles.default')}</span>}
                    {profile.needsLogin && <span className="agent-profiles__tag agent-profiles__tag--warn">{t('terminal.profiles.needsLogin')}</span>}
                  </div>
                  {profile.plan && <span className="agent-profiles__plan">{profile.plan}</span>}
                  {first && (
                    <span
                      className={`agent-profiles__used agent-profiles__used--${usageBand(first.usedPercent)}`}
                      title={t('terminal.profiles.windowUsed', { label: first.label, usage })}
                    >
                      {usage}
                    </span>
                  )}
                  {profile.active ? (
                    <span className="agent-profiles__in-use">
                      <CheckRounded fontSize="inherit" aria-hidden="true" />
                      {t('terminal.profiles.inUse')}
                    </span>
                  ) : (
                    <button
                      type="button"
                      className="btn btn-secondary btn-sm agent-profiles__use"
                      disabled={selecting !== ''}
                      aria-busy={selecting === profile.id}
                      onClick={() => void choose(profile)}
                    >
                      {t('terminal.profiles.useForNew')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      <div className="agent-profiles__foot">
        <button type="button" className="btn btn-secondary btn-sm agent-profiles__refresh" onClick={reload}>
          {t('terminal.profiles.refresh')}
        </button>
      </div>
    </div>
  );
}
