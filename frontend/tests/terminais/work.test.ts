import { describe, expect, it } from 'vitest';
import { setLocale } from '../../shared/locale';
import type { SessionStatus, TerminalSession } from '../../terminais/runtime';
import { bannerFor, bodyParts, clampRatio, exitText, ratioAt, ratioInUse, steppedRatio } from '../../terminais/view/work-rules';
import { FakeNative, buildRuntime } from './harness';

setLocale('pt-BR');

const HOME = '/home/tester';
const STEP = 16 / 600;

function session(fields: Partial<TerminalSession> = {}, status: SessionStatus = 'running'): TerminalSession {
  const { runtime } = buildRuntime(new FakeNative());
  return Object.assign(runtime.createSession({ cwd: `${HOME}/proj` }, status), fields);
}

const withEditor = (tabs: number, maximized: string | null, ratio: number | null = null) =>
  session({ editor: { tabs: Array.from({ length: tabs }, (_, index) => ({ id: `t${index}`, kind: 'code' })), activeId: null, ratio, maximized, restoreTabs: [], restoreActive: null } });

describe('editor height', () => {
  it.each([
    ['pointer above the body', ratioAt(40, 100, 600), 0.2],
    ['pointer below the body', ratioAt(900, 100, 600), 0.85],
    ['pointer halfway', ratioAt(400, 100, 600), 0.5],
    ['body without height', ratioAt(400, 100, 0), 0.55],
    ['arrow down', steppedRatio(0.55, 1), 0.55 + STEP],
    ['arrow up', steppedRatio(0.55, -1), 0.55 - STEP],
    ['arrow down at the bottom', steppedRatio(0.84, 1), 0.85],
    ['arrow up at the top', steppedRatio(0.21, -1), 0.2],
    ['a ratio that is not a number', clampRatio(Number.NaN), 0.55],
  ])('editor_ratio_leaves_its_bounds: %s', (_case, ratio, expected) => {
    expect(ratio).toBeCloseTo(expected, 10);
  });

  it('session_without_a_ratio_ignores_the_layout_default', () => {
    expect(ratioInUse(withEditor(1, null), 0.4)).toBe(0.4);
    expect(ratioInUse(withEditor(1, null, 0.7), 0.4)).toBe(0.7);
  });

  it.each([
    [0, null, { editor: false, terminal: true, className: 'terminais-work__body' }],
    [0, 'editor', { editor: false, terminal: true, className: 'terminais-work__body' }],
    [2, null, { editor: true, terminal: true, className: 'terminais-work__body is-split' }],
    [2, 'editor', { editor: true, terminal: false, className: 'terminais-work__body is-editor-only' }],
    [2, 'terminal', { editor: false, terminal: true, className: 'terminais-work__body' }],
  ] as const)('work_body_shows_the_wrong_parts: %i tabs, maximized %s', (tabs, maximized, expected) => {
    expect(bodyParts(withEditor(tabs, maximized))).toEqual(expected);
  });
});

describe('banners', () => {
  it.each([
    [{ exitCode: 2, signal: null, early: false }, 'Processo finalizado, código 2'],
    [{ exitCode: null, signal: 'SIGTERM', early: false }, 'Sessão encerrada por SIGTERM'],
    [{ exitCode: 1, signal: null, early: true }, 'Processo finalizado, código 1. O shell saiu logo após abrir. Confira o .zshrc'],
    [{ exitCode: null, signal: 'SIGHUP', early: true }, 'Sessão encerrada por SIGHUP. O shell saiu logo após abrir. Confira o .zshrc'],
  ])('exit_text_misreports_how_the_shell_ended %#', (fields, text) => {
    expect(exitText(fields)).toBe(text);
  });

  const saved = (historyBytes: unknown, agent: string | null) => ({
    tag: 's', cwd: `${HOME}/proj`, cols: 80, rows: 24, updatedAtMs: 1, historyBytes,
    resume: agent ? { agent, sessionId: 'c1', command: 'claude --resume c1' } : null,
  });

  it.each([
    ['exited', session({ exitCode: 0 }, 'exited'), false, { kind: 'exited', text: 'Processo finalizado, código 0' }],
    ['error', session({ error: 'pasta inexistente' }, 'error'), false, { kind: 'error', text: 'pasta inexistente' }],
    ['error without a text', session({ error: null }, 'error'), false, { kind: 'error', text: 'Falha ao abrir' }],
    [
      'history and an agent',
      session({ saved: saved(120, 'Claude Code') }, 'disconnected'),
      false,
      { kind: 'disconnected', title: null, text: 'Histórico restaurado. Claude Code volta à mesma conversa.', action: 'Reabrir e retomar Claude Code' },
    ],
    [
      'history without an agent',
      session({ saved: saved(120, null) }, 'disconnected'),
      false,
      { kind: 'disconnected', title: null, text: 'Histórico restaurado. O shell anterior foi encerrado e nada foi executado de novo.', action: 'Abrir shell em ~/proj' },
    ],
    [
      'no history',
      session({ saved: null }, 'disconnected'),
      false,
      { kind: 'disconnected', title: 'Sessão desconectada', text: 'O shell anterior não sobreviveu ao reinício do app. Nada foi executado de novo.', action: 'Abrir shell em ~/proj' },
    ],
    [
      'an agent but no history',
      session({ saved: saved(0, 'Codex') }, 'disconnected'),
      false,
      {
        kind: 'disconnected',
        title: 'Sessão desconectada',
        text: 'O shell anterior não sobreviveu ao reinício do app. Reabra para voltar à mesma conversa do agente.',
        action: 'Reabrir e retomar Codex',
      },
    ],
    [
      'a history size that is not a number',
      session({ saved: saved('120', null) }, 'disconnected'),
      false,
      { kind: 'disconnected', title: 'Sessão desconectada', text: 'O shell anterior não sobreviveu ao reinício do app. Nada foi executado de novo.', action: 'Abrir shell em ~/proj' },
    ],
    ['a shell still alive being attached again', session({ saved: saved(120, null) }, 'disconnected'), true, null],
    ['running', session(), true, null],
    ['starting', session({}, 'starting'), false, null],
  ] as const)('banner_misdescribes_the_session: %s', (_case, target, alive, banner) => {
    expect(bannerFor(target, alive, HOME)).toEqual(banner);
  });
});
