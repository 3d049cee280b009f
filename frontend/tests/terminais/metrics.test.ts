import { describe, expect, it } from 'vitest';
import { setLocale } from '../../shared/locale';
import { classifyActivity, formatCpu, formatDuration, formatMemory, type ActivityEvidence } from '../../terminais/runtime/metrics';

const NOW = 1_000_000;
const job = { pid: 1, name: 'node', command: 'node', agent: null, stopped: false, cwd: '/p', profile: null, profileName: null, configDir: null };
const evidence = (fields: Partial<ActivityEvidence>): ActivityEvidence => ({
  agentTurn: null,
  foreground: null,
  outputAgeMs: null,
  cpuPercent: null,
  sampleAt: NOW,
  evidenceSince: null,
  ...fields,
});

describe('activity', () => {
  it.each([
    ['busy agent, fresh sample', { agentTurn: { state: 'busy', sinceMs: 5, waitingFor: null } }, 'agent-busy', true],
    ['busy agent, 16 s old sample', { agentTurn: { state: 'busy', sinceMs: 5, waitingFor: null }, sampleAt: NOW - 16_000 }, 'agent-busy', false],
    ['unknown turn state', { agentTurn: { state: 'thinking', sinceMs: null, waitingFor: null } }, 'agent-idle', false],
    ['recent output, sample 900 ms old', { foreground: job, cpuPercent: 1.9, outputAgeMs: 2000, sampleAt: NOW - 900 }, 'active', true],
    ['recent output, sample 1100 ms old', { foreground: job, cpuPercent: 1.9, outputAgeMs: 2000, sampleAt: NOW - 1100 }, 'open', false],
    ['busy CPU, unknown output age', { foreground: job, cpuPercent: 2 }, 'active', true],
    ['sample before the evidence cut', { foreground: job, cpuPercent: 50, evidenceSince: NOW + 1 }, 'open', false],
    ['stopped process', { foreground: { ...job, stopped: true }, cpuPercent: 50 }, 'stopped', false],
    ['no process', {}, 'idle', false],
  ] as const)('activity_shows_the_wrong_state: %s', (_case, fields, code, animated) => {
    const state = classifyActivity(evidence(fields as Partial<ActivityEvidence>), NOW);
    expect([state.code, state.animated]).toEqual([code, animated]);
  });
});

describe('formats', () => {
  it.each([
    [() => formatCpu(0.49), '0%'],
    [() => formatCpu(9.96), '10.0%'],
    [() => formatCpu(10.4), '10%'],
    [() => formatCpu(Number.NaN), null],
    [() => formatMemory(500), '1 KB'],
    [() => formatMemory(1_572_864), '2 MB'],
    [() => formatDuration(3_725_000), '1 h 02 min'],
    [() => formatDuration(59_999), '59 s'],
  ])('format_misreads_its_number %#', (format, expected) => {
    setLocale('en');
    expect(format()).toBe(expected);
    setLocale('pt-BR');
  });
});
