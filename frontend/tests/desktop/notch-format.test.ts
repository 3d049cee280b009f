import { describe, expect, it } from 'vitest';
import {
  ageText,
  bandOf,
  barWidthPercent,
  cardPlace,
  durationLabel,
  elapsedText,
  percentText,
  readingOf,
  resetText,
  ringDash,
  sessionDetail,
  sessionStateLabel,
  statusMessage,
  usedText,
  windowLabel,
} from '../../desktop/notch/format';
import { readSnapshot, readStatus } from '../../desktop/notch/panel';
import { normaliseNotchPreferences } from '../../desktop/notch/prefs';

// Noon on a Thursday, so that a reset a few hours later is still today.
const NOW = new Date(2026, 0, 15, 12, 0, 0).getTime();
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

describe('usage readings', () => {
  it.each([
    { fraction: 0.0004, text: '<0,1' },
    { fraction: 0.005, text: '0,5' },
    { fraction: 0.995, text: '99,5' },
    { fraction: 0.99, text: '99' },
    { fraction: 0, text: '0' },
    { fraction: 0.26, text: '26' },
    { fraction: 1, text: '100' },
    { fraction: 1.2, text: '120' },
    { fraction: Number.NaN, text: '—' },
    { fraction: null, text: '—' },
  ])('percent_reads_wrong: $fraction', ({ fraction, text }) => {
    expect(percentText(fraction)).toBe(text);
  });

  it.each([
    { fraction: 1.2, fidelity: 'official', text: '120% usado · 0% livre' },
    { fraction: 0.26, fidelity: 'derived', text: '~26% usado · 74% livre' },
    { fraction: 0.995, fidelity: 'manual', text: '~99,5% usado · 0,5% livre' },
    { fraction: null, fidelity: 'official', text: 'Sem leitura' },
  ])('used_text_reads_wrong: $fraction $fidelity', ({ fraction, fidelity, text }) => {
    expect(usedText({ usedFraction: fraction }, fidelity)).toBe(text);
  });

  it.each([
    { name: 'defaults', limits: { watchLimit: 0.5, criticalLimit: 0.7 }, bands: ['none', 'ample', 'watch', 'critical', 'exhausted', 'exhausted'] },
    // A critical limit under the watch limit: every reading at or above it is red, none amber.
    { name: 'critical below watch', limits: { watchLimit: 0.8, criticalLimit: 0.4 }, bands: ['none', 'ample', 'critical', 'critical', 'exhausted', 'exhausted'] },
  ])('band_is_painted_wrong: $name', ({ limits, bands }) => {
    expect([null, 0.3, 0.55, 0.85, 1, 1.4].map((fraction) => bandOf(fraction, limits))).toEqual(bands);
  });
});

describe('reset and elapsed times', () => {
  it.each([
    { in: 30_000, format: 'remaining', text: 'Renova em 1 min' },
    { in: 30_000, format: 'automatic', text: 'Renova em 1 min' },
    { in: 0, format: 'automatic', text: 'Renovando…' },
    { in: -5 * MINUTE, format: 'remaining', text: 'Renovando…' },
    { in: 90 * MINUTE, format: 'remaining', text: 'Renova em 1 h 30 min' },
    { in: 26 * HOUR, format: 'remaining', text: 'Renova em 1 dia 2 h' },
    { in: 75 * HOUR, format: 'remaining', text: 'Renova em 3 dias 3 h' },
    { in: 3 * HOUR, format: 'automatic', text: 'Renova hoje 15:00' },
    { in: 20 * HOUR, format: 'automatic', text: 'Renova amanhã 8:00' },
    { in: 3 * 24 * HOUR, format: 'automatic', text: 'Renova dom. 12:00' },
    { in: 8 * 24 * HOUR, format: 'automatic', text: 'Renova em 23 de jan.' },
  ] as const)('reset_reads_wrong: in $in ms, $format', ({ in: after, format, text }) => {
    expect(resetText(NOW + after, NOW, format)).toBe(text);
  });

  it('reset_without_a_time_reads_as_renewing', () => {
    expect([null, 0, -1, Number.NaN].map((at) => resetText(at, NOW, 'automatic'))).toEqual(['', '', '', '']);
  });

  it.each([
    { ago: 44_000, text: 'agora' },
    { ago: 90_000, text: '2 min' },
    { ago: 61 * MINUTE, text: '1 h 1 min' },
    { ago: 2 * HOUR, text: '2 h' },
    { ago: -5 * MINUTE, text: 'agora' },
  ])('elapsed_reads_wrong: $ago ms ago', ({ ago, text }) => {
    expect(elapsedText(NOW - ago, NOW)).toBe(text);
  });

  it('age_of_a_reading_without_time_reads_as_now', () => {
    expect([ageText(null, NOW), ageText(0, NOW), ageText(NOW - 30_000, NOW), ageText(NOW - 40 * MINUTE, NOW)]).toEqual(['', '', 'agora', 'há 40 min']);
  });
});

describe('labels and messages', () => {
  it.each([
    { window: { id: 'w', label: ' session ', durationMs: null }, text: 'Sessão atual' },
    { window: { id: 'w', label: 'weeklyAll', durationMs: null }, text: 'Todos os modelos' },
    { window: { id: 'w', label: 'duration', durationMs: 5 * HOUR }, text: 'Limite de 5 h' },
    { window: { id: 'w', label: 'duration', durationMs: 168 * HOUR }, text: 'Limite semanal' },
    { window: { id: 'w', label: 'duration', durationMs: 30 * 24 * HOUR }, text: 'Limite mensal' },
    { window: { id: 'w', label: 'duration', durationMs: 45 * MINUTE }, text: 'Limite de 45 min' },
    { window: { id: 'w', label: '', durationMs: 3 * 24 * HOUR }, text: 'Limite de 3 dias' },
    { window: { id: 'weekly_opus', label: 'duration', durationMs: null }, text: 'weekly_opus' },
    { window: { id: 'w', label: 'Opus', durationMs: 5 * HOUR }, text: 'Opus' },
  ])('window_label_reads_wrong: $window.label', ({ window, text }) => {
    expect(windowLabel(window)).toBe(text);
  });

  it('duration_without_length_has_a_label', () => {
    expect([durationLabel(null), durationLabel(0), durationLabel(-1)]).toEqual(['', '', '']);
  });

  it.each([
    { provider: 'claude', status: { kind: 'needsAuth' }, configDir: '/home/q/.claude-work/', text: 'Entre no Claude Code de .claude-work para ler o uso' },
    { provider: 'codex', status: { kind: 'needsAuth' }, configDir: 'C:\\Users\\q\\.codex', text: 'Entre no Codex de .codex para ler o uso' },
    { provider: 'claude', status: { kind: 'needsAuth' }, configDir: null, text: 'Entre no Claude Code de trabalho para ler o uso' },
    { provider: 'claude', status: { kind: 'unsupported', message: 'nothingMetered' }, configDir: null, text: 'Esta conta não tem limite medido.' },
    { provider: 'claude', status: { kind: 'unsupported', message: 'timeout' }, configDir: null, text: 'O provedor demorou demais para responder.' },
    { provider: 'claude', status: { kind: 'unsupported', message: 'Plano sem medição' }, configDir: null, text: 'Plano sem medição' },
    { provider: 'claude', status: { kind: 'unsupported' }, configDir: null, text: 'Esta conta não tem limite medido.' },
    { provider: 'claude', status: { kind: 'error', message: 'http', detail: 503 }, configDir: null, text: 'O provedor respondeu com o erro 503.' },
    { provider: 'claude', status: { kind: 'error', message: 'network', detail: 'dns' }, configDir: null, text: 'Sem conexão com o provedor: dns' },
    { provider: 'claude', status: { kind: 'error', message: 'curlMissing' }, configDir: null, text: 'O curl não foi encontrado neste computador.' },
    { provider: 'claude', status: { kind: 'error', message: 'quebrou' }, configDir: null, text: 'Não foi possível ler agora. quebrou' },
    { provider: 'claude', status: { kind: 'error' }, configDir: null, text: 'Não foi possível ler agora.' },
    { provider: 'claude', status: { kind: 'stale', sinceMs: 1 }, configDir: null, text: 'Esperando a primeira leitura…' },
    { provider: 'claude', status: { kind: 'brandNew' }, configDir: null, text: 'Esperando a primeira leitura…' },
  ])('status_message_reads_wrong: $status.kind $status.message', ({ provider, status, configDir, text }) => {
    expect(statusMessage({ provider, configDir, label: 'trabalho', status: readStatus(status) })).toBe(text);
  });

  it.each([
    { session: { waitingFor: '  Permissão para editar  ', detail: 'terminal', cwd: '/p/site' }, text: 'Permissão para editar' },
    { session: { waitingFor: '', detail: 'vscode', cwd: '/home/q/site/' }, text: 'VS Code · site' },
    { session: { waitingFor: '', detail: 'rollout', cwd: null }, text: 'Codex' },
    { session: { waitingFor: '', detail: 'zed', cwd: 'C:\\proj\\api' }, text: 'zed · api' },
  ])('session_detail_reads_wrong: $text', ({ session, text }) => {
    expect(sessionDetail(session)).toBe(text);
  });

  it('unknown_session_state_has_no_label', () => {
    expect(['busy', 'waiting', 'success', 'idle', 'sleeping'].map(sessionStateLabel)).toEqual(['trabalhando', 'aguardando', 'concluída', 'parada', 'parada']);
  });
});

describe('pictures of a reading', () => {
  it('snapshot_without_its_headline_draws_an_arc', () => {
    const snapshot = readSnapshot({ id: 'c', windows: [{ id: 'session', usedFraction: 0.4 }], headlineId: 'weekly' });
    expect(readingOf(snapshot, null)).toMatchObject({ headline: null, fraction: null, hasReading: true, band: 'none' });
    const text = readSnapshot({ id: 'c', windows: [{ id: 'session', usedFraction: '0.4' }], headlineId: 'session' });
    expect(readingOf(text, null)).toMatchObject({ fraction: null, band: 'none' });
    const stale = readSnapshot({ id: 'c', windows: [], status: { kind: 'ok' } });
    expect(readingOf(stale, null).stale).toBe(true);
  });

  it('ring_and_bar_are_drawn_past_their_ends', () => {
    expect([0, 0.5, 1.7, -1].map(ringDash)).toEqual(['0.000 113.097', '56.549 113.097', '113.097 113.097', '0.000 113.097']);
    expect([null, 0, 0.005, 0.5, 1.3].map(barWidthPercent)).toEqual([0, 2, 2, 50, 100]);
  });

  it.each([
    { name: 'a ring in the middle', window: { width: 1040, height: 680 }, barLeft: 956, cellTop: 200, place: { right: 94, width: 248, maxHeight: 420, top: 200 } },
    { name: 'a ring under the toolbar', window: { width: 1040, height: 680 }, barLeft: 956, cellTop: 20, place: { right: 94, width: 248, maxHeight: 420, top: 62 } },
    { name: 'a ring near the bottom', window: { width: 1040, height: 680 }, barLeft: 956, cellTop: 600, place: { right: 94, width: 248, maxHeight: 420, top: 250 } },
    { name: 'a short window', window: { width: 800, height: 300 }, barLeft: null, cellTop: 200, place: { right: 94, width: 248, maxHeight: 228, top: 62 } },
  ])('card_leaves_the_window: $name', ({ window, barLeft, cellTop, place }) => {
    expect(cardPlace(window, barLeft, cellTop)).toEqual(place);
  });

  it('limits_of_the_preferences_colour_the_reading', () => {
    const snapshot = readSnapshot({ id: 'c', windows: [{ id: 'h', usedFraction: 0.45 }], headlineId: 'h' });
    expect(readingOf(snapshot, normaliseNotchPreferences({ watchLimit: 0.4 })).band).toBe('watch');
    expect(readingOf(snapshot, null).band).toBe('ample');
  });
});
