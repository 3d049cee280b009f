// The Terminals view's keys: the view shortcuts heard on the window, and the selected terminal's
// own key handling (new line, delete line, copy and paste, and the shortcuts kept from it).

import { useEffect, useLayoutEffect, useRef } from 'react';
import { platform } from '../../shared/native';
import { labelPlatform } from '../../shared/ui/shortcut';
import { LAYOUT_BOUNDS, type TerminalRuntime, type TerminalSession } from '../runtime';
import { openBrowserFor } from './browserEntries';
import type { Panel } from './layout';
import { useTerminalClipboard } from './terminalClipboard';
import {
  DELETE_LINE,
  SHELL_SHORTCUTS,
  SHORTCUT_OF,
  focusInTerminal,
  terminalKeyOf,
  viewActionOf,
  type TerminalKey,
  type ViewAction,
} from './shortcuts';

const OFFERED_ACTIONS: ReadonlySet<ViewAction> = new Set<ViewAction>([
  'toggle-explorer',
  'toggle-sessions',
  'open-browser',
  'next-session',
  'previous-session',
  'quick-open',
  'find',
  'font-increase',
  'font-decrease',
  'font-reset',
]);
const WITHHELD_FROM_TERMINAL = [...[...OFFERED_ACTIONS].map((action) => SHORTCUT_OF[action]), ...SHELL_SHORTCUTS];

const FONT_STEP: Partial<Record<ViewAction, number>> = { 'font-increase': 1, 'font-decrease': -1 };

const keyPlatform = () => labelPlatform(platform().os);

type TerminalAction = Exclude<TerminalKey, 'pass' | 'withhold'>;

export interface ViewKeyActions {
  toggleColumn(panel: Panel): void;
  openFind(): void;
  // False when there is no session to search in, or it is disconnected.
  openQuick(): boolean;
}

export function useViewKeys(runtime: TerminalRuntime, selectedId: string | null, actions: ViewKeyActions): void {
  const clipboard = useTerminalClipboard(runtime);

  const runViewAction = (action: ViewAction, inTerminal: boolean): boolean => {
    switch (action) {
      case 'toggle-explorer':
        actions.toggleColumn('explorer');
        return true;
      case 'toggle-sessions':
        actions.toggleColumn('sessions');
        return true;
      case 'next-session':
      case 'previous-session':
        runtime.selectNext(action === 'next-session' ? 1 : -1);
        return true;
      case 'open-browser':
        return openBrowserFor(selectedId);
      case 'quick-open':
        return actions.openQuick();
      case 'find':
        if (!inTerminal) return false;
        actions.openFind();
        return true;
      case 'font-increase':
      case 'font-decrease':
      case 'font-reset':
        if (!inTerminal) return false;
        runtime.updateLayout({ fontSize: action === 'font-reset' ? LAYOUT_BOUNDS.fontSize.fallback : runtime.getLayout().fontSize + (FONT_STEP[action] ?? 0) });
        return true;
      default:
        return false;
    }
  };

  const runTerminalKey = (session: TerminalSession, key: TerminalAction) => {
    switch (key) {
      case 'newline':
        void runtime.insertText(session.id, '\n');
        return;
      case 'delete-line':
        void runtime.insertText(session.id, DELETE_LINE);
        return;
      case 'copy':
        clipboard.copy(session);
        return;
      case 'paste':
        clipboard.paste(session);
    }
  };

  // The listeners are installed once and reach the latest render's actions through this.
  const latest = useRef({ runViewAction, runTerminalKey });
  useLayoutEffect(() => {
    latest.current = { runViewAction, runTerminalKey };
  });

  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      const inTerminal = focusInTerminal();
      const action = viewActionOf(event, OFFERED_ACTIONS, keyPlatform(), inTerminal);
      if (action && latest.current.runViewAction(action, inTerminal)) event.preventDefault();
    };
    window.addEventListener('keydown', keydown);
    return () => window.removeEventListener('keydown', keydown);
  }, []);

  useSelectedTerminalKeys(runtime, selectedId, (session, key) => latest.current.runTerminalKey(session, key));
}

// The selected terminal's own key handling, kept on whichever terminal is selected after each
// commit; a terminal that is no longer selected gets every key again.
function useSelectedTerminalKeys(runtime: TerminalRuntime, selectedId: string | null, run: (session: TerminalSession, key: TerminalAction) => void) {
  const installed = useRef<TerminalSession | null>(null);
  const runKey = useRef(run);
  runKey.current = run;
  useEffect(() => {
    const session = runtime.getSession(selectedId);
    if (installed.current === session) return;
    installed.current?.surface.setKeyHandler(null);
    installed.current = session;
    session?.surface.setKeyHandler((event) => {
      const key = terminalKeyOf(event, keyPlatform(), session.activity?.foreground != null, WITHHELD_FROM_TERMINAL);
      if (key === 'pass') return true;
      if (key !== 'withhold' && event.type === 'keydown') {
        event.preventDefault();
        runKey.current(session, key);
      }
      return false;
    });
  });
  useEffect(
    () => () => {
      installed.current?.surface.setKeyHandler(null);
      installed.current = null;
    },
    [],
  );
}
