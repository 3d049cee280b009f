import { describe, expect, it } from 'vitest';
import type { Activity, UsageRecord } from '../../terminais/runtime/metrics';
import { installerScript, missingUsageHint, planSummary, updatedAgo, usageBand } from '../../terminais/view/plan';
import { groupProfiles, readProfiles } from '../../terminais/view/AgentProfilePicker';

// Noon, so that a reset two and a half hours later is still today.
const NOW = new Date(2026, 0, 15, 12, 0, 0).getTime();

const activity = (fields: Partial<Activity>): Activity => ({
  available: true,
  cpu: 0,
  memory: 0,
  processes: 1,
  foreground: null,
  agent: null,
  profile: null,
  profileName: null,
  configDir: null,
  shellCwd: null,
  usage: null,
  ...fields,
});

const usage = (fields: Partial<UsageRecord>): UsageRecord => ({
  agent: 'Claude Code',
  profile: 'claude-work',
  profileName: 'work',
  configDir: null,
  model: null,
  plan: null,
  source: null,
  stale: false,
  updatedAtMs: 0,
  windows: [],
  sessions: [],
  ...fields,
});

describe('usage band', () => {
  it.each([
    [0, 'ok'],
    [74.9, 'ok'],
    [75, 'warn'],
    [89.9, 'warn'],
    [90, 'bad'],
    [100, 'bad'],
  ] as const)('usage_band_changes_at_the_wrong_share: %s %%', (percent, band) => {
    expect(usageBand(percent)).toBe(band);
  });
});

describe('updated ago', () => {
  it.each([
    [-5_000, 'há 0 s'],
    [89_000, 'há 89 s'],
    [90_000, 'há 2 min'],
    [89 * 60_000, 'há 89 min'],
    [90 * 60_000, 'há 2 h'],
  ])('updated_time_picks_the_wrong_unit: %s ms ago', (ago, text) => {
    expect(updatedAgo(NOW - ago, NOW)).toBe(text);
  });
});

describe('plan summary', () => {
  it('plan_summary_misses_a_line_without_a_plan_or_a_reset', () => {
    const record = usage({
      windows: [
        { id: 'five_hour', label: 'Sessão', usedPercent: 41, windowMinutes: 300, resetsAtMs: new Date(2026, 0, 15, 14, 30).getTime() },
        { id: 'seven_day', label: 'Semana', usedPercent: 63, windowMinutes: 10_080, resetsAtMs: null },
      ],
    });
    expect(planSummary(record, null, null, NOW).split('\n')).toEqual(['Perfil work', 'Uso do plano no Claude Code', '', 'Sessão 41%, renova hoje às 14:30', 'Semana 63%']);
  });

  it('plan_summary_drops_the_model_the_folder_or_the_update_time', () => {
    const record = usage({
      plan: 'Max',
      configDir: '/srv/agents/.claude-work',
      updatedAtMs: NOW - 30_000,
      windows: [{ id: 'five_hour', label: 'Sessão', usedPercent: 4.25, windowMinutes: 300, resetsAtMs: null }],
    });
    // The session's own profile name wins over the record's.
    const session = activity({ agent: 'Claude Code', profileName: 'trabalho' });
    expect(planSummary(record, session, 'Opus', NOW).split('\n')).toEqual([
      'Perfil trabalho, /srv/agents/.claude-work',
      'Plano Max do Claude Code',
      '',
      'Sessão 4,3%',
      '',
      'Modelo Opus',
      'Atualizado há 30 s',
    ]);
  });
});

describe('missing usage hint', () => {
  it.each([
    ['linux', 'scripts/install-claude-statusline.sh'],
    ['macos', 'scripts/install-claude-statusline.sh'],
    ['windows', 'scripts/install-claude-statusline.ps1'],
  ] as const)('installer_script_is_wrong_for_the_system: %s', (os, script) => {
    expect(installerScript(os)).toBe(script);
  });

  it.each([
    [
      'Claude Code on Windows, named profile',
      activity({ agent: 'Claude Code', profile: 'claude-work', profileName: 'work' }),
      'windows',
      'O perfil work ainda não informa o uso do plano. Instale a linha de estado do Quenda: scripts/install-claude-statusline.ps1',
    ],
    [
      'Claude Code on Linux, profile id only',
      activity({ agent: 'Claude Code', profile: 'claude' }),
      'linux',
      'O perfil claude ainda não informa o uso do plano. Instale a linha de estado do Quenda: scripts/install-claude-statusline.sh',
    ],
    ['Codex with its folder', activity({ agent: 'Codex', profile: 'codex-lab', configDir: '/srv/agents/.codex-lab' }), 'linux', 'Sem sessão recente do Codex em /srv/agents/.codex-lab'],
    ['Codex in its usual folder', activity({ agent: 'Codex', profile: 'codex' }), 'macos', 'Sem sessão recente do Codex em ~/.codex'],
    ['another program', activity({ agent: 'Aider' }), 'linux', ''],
    ['no activity', null, 'linux', ''],
  ] as const)('missing_usage_hint_is_wrong_for: %s', (_case, session, os, hint) => {
    expect(missingUsageHint(session, os)).toBe(hint);
  });

});

describe('profile list', () => {
  it('profile_list_keeps_entries_it_cannot_show_or_loses_the_agent_order', () => {
    const answer = [
      { id: 'codex', agent: 'codex', label: 'Codex', plan: 'Plus', isDefault: true, active: true, needsLogin: false, windows: [] },
      { id: 'claude-work', agent: 'claude', label: 'work', plan: null, isDefault: false, active: false, needsLogin: true, windows: [{ id: 'w', label: 'Sessão', usedPercent: 80 }] },
      { agent: 'claude', label: 'no id' },
      'not a record',
      { id: 'aider', agent: 'aider', label: 'Aider' },
      { id: 'claude', agent: 'claude', label: 'Claude Code', isDefault: true, active: true, windows: 'none' },
    ];
    const sections = groupProfiles(readProfiles(answer));
    expect(sections.map((section) => [section.agent, section.profiles.map((profile) => profile.id)])).toEqual([
      ['claude', ['claude-work', 'claude']],
      ['codex', ['codex']],
    ]);
    expect(sections[0]!.profiles[0]!.windows).toEqual([{ id: 'w', label: 'Sessão', usedPercent: 80, windowMinutes: null, resetsAtMs: null }]);
    expect(sections[0]!.profiles[1]!.windows).toEqual([]);
  });

  it.each([null, {}, 'claude', 3])('profile_list_breaks_on_an_answer_that_is_no_list: %j', (answer) => {
    expect(readProfiles(answer)).toEqual([]);
  });
});
