// Opening a session's document graph tab, the one way every entry point does it. Kept out of the
// engine module so the entry points do not load the engine before the tab is shown.

import { t } from '../shared/locale';
import type { TerminalRuntime } from '../terminais/runtime/runtime';
import type { EditorTab } from '../terminais/runtime/session';

export const DOCGRAPH_TAB_KIND = 'docgraph';
export const docGraphTabId = (sessionId: string) => `docgraph-${sessionId}`;

export function openDocGraphTab(
  runtime: TerminalRuntime,
  sessionId: string,
  { focusPath = null, activate = true }: { focusPath?: string | null; activate?: boolean } = {},
): EditorTab | null {
  const session = runtime.getSession(sessionId);
  if (!session) return null;
  if (focusPath) session.docgraph.focusRequest = { path: focusPath, at: Date.now() };
  let tab = session.editor.tabs.find((candidate) => candidate.kind === DOCGRAPH_TAB_KIND) ?? null;
  if (tab) {
    if (activate) runtime.activateTab(sessionId, tab.id);
  } else {
    const name = t('terminal.docgraph.name');
    tab = runtime.addTab(
      sessionId,
      {
        id: docGraphTabId(sessionId),
        kind: DOCGRAPH_TAB_KIND,
        path: null,
        name,
        title: name,
        session: null,
        view: null,
        savedDoc: '',
        dirty: false,
        conflict: null,
        loading: false,
        error: null,
        mode: 'edit',
        watchPath: null,
      },
      { activate },
    );
  }
  runtime.emitDocgraphEvent(sessionId);
  return tab;
}
