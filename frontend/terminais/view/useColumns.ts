// The columns of the Terminals view as the composition uses them: the layout the runtime keeps,
// the folding of narrow windows, focus mode, and the gestures that show and hide a column.

import { useCallback, useEffect, useMemo, useState, useSyncExternalStore, type CSSProperties, type RefObject } from 'react';
import { t } from '../../shared/locale';
import { platform } from '../../shared/native';
import { labelPlatform, shellInterface, shortcutLabel, useToast } from '../../shared/ui';
import type { TerminalLayout, TerminalRuntime } from '../runtime';
import {
  FocusMode,
  NO_AUTO_COLLAPSE,
  WIDTH_PROPERTY,
  collapseForWidth,
  columnChange,
  isCollapsed,
  toggleWantsShown,
  withShown,
  type AutoCollapse,
  type Panel,
} from './layout';
import { SHORTCUT_OF } from './shortcuts';

const FOCUS_AFTER_FOCUS_MODE_MS = 50;

export interface Columns {
  layout: TerminalLayout;
  sessionsCollapsed: boolean;
  explorerCollapsed: boolean;
  // The columns' widths as the style properties of the view's root.
  widths: CSSProperties;
  setColumn(panel: Panel, show: boolean): void;
  toggleColumn(panel: Panel): void;
  toggleFocusMode(): void;
  // The edge rails and the header's sessions toggle also end focus mode.
  showLeavingFocus(panel: Panel): void;
  toggleSessionsLeavingFocus(): void;
}

function useLayout(runtime: TerminalRuntime): TerminalLayout {
  return useSyncExternalStore(
    useCallback((changed: () => void) => runtime.subscribeLayout(changed), [runtime]),
    () => runtime.getLayout(),
  );
}

// Narrow windows fold the columns away; the record follows the view's width. The view keeps one
// root element through loading, the empty page and the columns, so one observer serves them all.
function useAutoCollapse(root: RefObject<HTMLDivElement | null>) {
  const [auto, setAuto] = useState<AutoCollapse>(NO_AUTO_COLLAPSE);
  useEffect(() => {
    const element = root.current;
    if (!element) return;
    const observer = new ResizeObserver((entries) => {
      const width = entries[0]?.contentRect.width ?? element.clientWidth;
      setAuto((current) => collapseForWidth(current, width));
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [root]);
  return [auto, setAuto] as const;
}

export function useColumns(runtime: TerminalRuntime, root: RefObject<HTMLDivElement | null>): Columns {
  const toast = useToast();
  const layout = useLayout(runtime);
  const [auto, setAuto] = useAutoCollapse(root);
  const focusMode = useMemo(() => new FocusMode(shellInterface, runtime), [runtime]);
  // Leaving the view leaves focus mode.
  useEffect(() => () => focusMode.leave(), [focusMode]);

  const focusSoon = () => window.setTimeout(() => runtime.focusTerminal(), FOCUS_AFTER_FOCUS_MODE_MS);

  const setColumn = (panel: Panel, show: boolean) => {
    const change = columnChange(panel, show, runtime.getLayout());
    runtime.updateLayout(change.layout);
    if (change.notice) {
      const notice = panel === 'sessions' ? 'terminal.work.sessionsHidden' : 'terminal.work.filesHidden';
      const shortcut = SHORTCUT_OF[panel === 'sessions' ? 'toggle-sessions' : 'toggle-explorer'];
      toast(t(notice, { shortcut: shortcutLabel(shortcut, labelPlatform(platform().os)) }), 'info');
    }
    setAuto((current) => withShown(current, panel, show));
  };

  const leaveFocusMode = () => {
    if (!runtime.getLayout().focus) return;
    focusMode.leave();
    focusSoon();
  };

  return {
    layout,
    sessionsCollapsed: isCollapsed('sessions', layout, auto),
    explorerCollapsed: isCollapsed('explorer', layout, auto),
    widths: { [WIDTH_PROPERTY.sessions]: `${layout.sessionsWidth}px`, [WIDTH_PROPERTY.explorer]: `${layout.explorerWidth}px` } as CSSProperties,
    setColumn,
    toggleColumn: (panel) => setColumn(panel, toggleWantsShown(panel, runtime.getLayout(), auto)),
    toggleFocusMode: () => {
      focusMode.toggle();
      focusSoon();
    },
    showLeavingFocus: (panel) => {
      leaveFocusMode();
      setColumn(panel, true);
    },
    toggleSessionsLeavingFocus: () => {
      const show = isCollapsed('sessions', runtime.getLayout(), auto);
      leaveFocusMode();
      setColumn('sessions', show);
    },
  };
}
