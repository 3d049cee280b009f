// What the work pane shows for a session, worked out without the page: the editor's share of the
// height, which parts of the body are shown, the banner over the terminal and the exit text.

import { t } from '../../shared/locale';
import { LAYOUT_BOUNDS, type SavedRecord, type TerminalSession } from '../runtime';
import { homePath } from '../workspace';

const RATIO = LAYOUT_BOUNDS.editorRatio;

// The editor's share of the body height a session gets back with a reset.
export const RESET_RATIO = 0.55;
// One arrow key moves the editor splitter by 16 px of a 600 px tall body.
export const RATIO_KEY_STEP = 16 / 600;

export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return RATIO.fallback;
  return Math.min(RATIO.max, Math.max(RATIO.min, ratio));
}

// The ratio under a pointer at `y` over a body starting at `top` that is `height` tall.
export function ratioAt(y: number, top: number, height: number): number {
  if (!(height > 0)) return RATIO.fallback;
  return clampRatio((y - top) / height);
}

// The ratio after an arrow key; `direction` is −1 (up) or +1 (down).
export function steppedRatio(current: number, direction: number): number {
  return clampRatio(current + Math.sign(direction) * RATIO_KEY_STEP);
}

export function ratioInUse(session: TerminalSession, layoutRatio: number): number {
  return clampRatio(session.editor.ratio ?? layoutRatio);
}

export interface BodyParts {
  editor: boolean;
  terminal: boolean;
  className: string;
}

export function bodyParts(session: TerminalSession): BodyParts {
  const hasTabs = session.editor.tabs.length > 0;
  const editor = hasTabs && session.editor.maximized !== 'terminal';
  const terminal = !hasTabs || session.editor.maximized !== 'editor';
  const modifier = editor && terminal ? ' is-split' : editor ? ' is-editor-only' : '';
  return { editor, terminal, className: `terminais-work__body${modifier}` };
}

export function exitText(session: Pick<TerminalSession, 'exitCode' | 'signal' | 'early'>): string {
  const text = session.signal ? t('terminal.work.exitSignal', { signal: session.signal }) : t('terminal.work.exitCode', { code: session.exitCode ?? -1 });
  return session.early ? t('terminal.work.earlyExit', { message: text }) : text;
}

// The saved record holds whatever the native side answered; only its well-formed parts count.
function savedOf(session: TerminalSession): { historyBytes: number; agent: string | null } {
  const saved = session.saved as Partial<SavedRecord> | null | undefined;
  if (typeof saved !== 'object' || saved === null) return { historyBytes: 0, agent: null };
  const historyBytes = typeof saved.historyBytes === 'number' && Number.isFinite(saved.historyBytes) ? saved.historyBytes : 0;
  const agent = typeof saved.resume?.agent === 'string' && saved.resume.agent !== '' ? saved.resume.agent : null;
  return { historyBytes, agent };
}

export type Banner =
  | { kind: 'exited'; text: string }
  | { kind: 'error'; text: string }
  | { kind: 'disconnected'; title: string | null; text: string; action: string };

// The banner over the terminal. A disconnected session whose process is still alive is being
// attached again and gets none: its shell did survive.
export function bannerFor(session: TerminalSession, alive: boolean, home?: string): Banner | null {
  switch (session.status) {
    case 'exited':
      return { kind: 'exited', text: exitText(session) };
    case 'error':
      return { kind: 'error', text: session.error || t('terminal.session.openFailed') };
    case 'disconnected': {
      if (alive) return null;
      const { historyBytes, agent } = savedOf(session);
      const action = agent ? t('terminal.work.reopenResume', { agent }) : t('terminal.work.openShellAt', { path: homePath(session.cwd, home) });
      if (historyBytes > 0) {
        const text = agent ? t('terminal.work.historyRestoredResume', { agent }) : t('terminal.work.historyRestoredClosed');
        return { kind: 'disconnected', title: null, text, action };
      }
      const text = agent ? t('terminal.work.disconnectedResume') : t('terminal.work.disconnectedDescription');
      return { kind: 'disconnected', title: t('terminal.session.disconnected'), text, action };
    }
    default:
      return null;
  }
}

export function shownPath(session: TerminalSession, home?: string): string {
  return homePath(session.activity?.shellCwd || session.cwd, home);
}
