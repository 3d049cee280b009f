// The ways into a session's document graph from the Terminals view: its tab body, the work pane's
// button and the shortcut, heard before anything else on the window. The session menu, the
// palette and the explorer's menu have their entries among their own.

import AccountTreeOutlined from '@mui/icons-material/AccountTreeOutlined';
import { useEffect, useRef, type ReactNode } from 'react';
import { DocGraphPanel, type DocGraphActions } from '../../docgraph/DocGraphPanel';
import { DOCGRAPH_TAB_KIND, openDocGraphTab } from '../../docgraph/open';
import { t } from '../../shared/locale';
import { platform } from '../../shared/native';
import { labelPlatform, matchesShortcut, shortcutLabel } from '../../shared/ui/shortcut';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import type { EditorTab } from '../runtime/session';

export const DOCGRAPH_SHORTCUT = 'Mod+Shift+D';

const keys = () => labelPlatform(platform().os);

export function renderDocGraphTab(runtime: TerminalRuntime, tab: EditorTab, actions: DocGraphActions): ReactNode {
  if (tab.kind !== DOCGRAPH_TAB_KIND || !tab.session) return null;
  return <DocGraphPanel runtime={runtime} session={tab.session} actions={actions} />;
}

export function DocGraphTool({ runtime, session }: { runtime: TerminalRuntime; session: TerminalSession }) {
  const active = session.editor.tabs.find((tab) => tab.id === session.editor.activeId)?.kind === DOCGRAPH_TAB_KIND;
  const shortcut = shortcutLabel(DOCGRAPH_SHORTCUT, keys());
  return (
    <button
      type="button"
      className={`mac-tool terminais-work__tool terminais-work__docgraph${active ? ' is-on' : ''}`}
      aria-label={t('terminal.docgraph.name')}
      aria-pressed={active}
      title={t(active ? 'terminal.docgraph.openTitleOn' : 'terminal.docgraph.openTitle', { shortcut })}
      onClick={() => openDocGraphTab(runtime, session.id)}
    >
      <AccountTreeOutlined fontSize="inherit" />
    </button>
  );
}

// Mod+Shift+D, heard in the capturing phase so that neither a terminal nor an editor takes it
// first: the selected session's graph, or the folder picker with a word on why.
export function useDocGraphShortcut(runtime: TerminalRuntime, selectedId: string | null, noSession: () => void): void {
  const latest = useRef({ selectedId, noSession });
  latest.current = { selectedId, noSession };
  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      if (!matchesShortcut(event, DOCGRAPH_SHORTCUT, keys(), false)) return;
      event.preventDefault();
      event.stopPropagation();
      const { selectedId: id, noSession: none } = latest.current;
      if (id && runtime.getSession(id)) openDocGraphTab(runtime, id);
      else none();
    };
    window.addEventListener('keydown', keydown, true);
    return () => window.removeEventListener('keydown', keydown, true);
  }, [runtime]);
}
