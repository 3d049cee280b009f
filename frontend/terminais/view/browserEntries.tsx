// The ways into a session's development browser from the Terminals view: its tab body, the work
// pane's button, the session menu's entries, the palette's entries, the shortcut, the reopening of
// a tab that was open when the session was stored, and the adoption of browsers the native side
// still runs after the page reloaded. Each one is there only while the native side carries
// `browser_start`.

import ContentCopyOutlined from '@mui/icons-material/ContentCopyOutlined';
import PowerSettingsNewOutlined from '@mui/icons-material/PowerSettingsNewOutlined';
import PublicOutlined from '@mui/icons-material/PublicOutlined';
import { createElement, useEffect, type ReactNode } from 'react';
import { t } from '../../shared/locale';
import { carries, platform } from '../../shared/native';
import { useCarries } from '../../shared/ui';
import { registerPaletteProvider, type PaletteEntry } from '../../shared/ui/palette';
import { labelPlatform, shortcutLabel, type ShortcutPlatform } from '../../shared/ui/shortcut';
import { BrowserPanel } from '../../browser/BrowserPanel';
import { browserRuntime, BROWSER_TAB_KIND, stateOfSession, type BrowserState } from '../../browser';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import type { EditorTab } from '../runtime/session';
import type { MenuItem } from './ContextMenu';
import { SHORTCUT_OF } from './shortcuts';

const BROWSER_COMMAND = 'browser_start';
const OPEN_SHORTCUT = SHORTCUT_OF['open-browser'];
const ignore = () => {};

const running = (state: BrowserState | null) => state?.status === 'ready' || state?.status === 'starting';

export function renderBrowserTab(runtime: TerminalRuntime, tab: EditorTab): ReactNode {
  if (tab.kind !== BROWSER_TAB_KIND || !tab.session) return null;
  return <BrowserPanel sessions={runtime} browsers={browserRuntime()} session={tab.session} />;
}

// Opens the selected session's browser tab and starts its browser; false when nothing was opened.
export function openBrowserFor(sessionId: string | null): boolean {
  if (!sessionId || !carries(BROWSER_COMMAND)) return false;
  return browserRuntime().openBrowserTab(sessionId) !== null;
}

export function BrowserTool({ session }: { session: TerminalSession }) {
  const offered = useCarries(BROWSER_COMMAND);
  if (!offered) return null;
  const state = stateOfSession(session);
  const active = session.editor.tabs.find((tab) => tab.id === session.editor.activeId)?.kind === BROWSER_TAB_KIND;
  const on = running(state) || active;
  const keys = shortcutLabel(OPEN_SHORTCUT, labelPlatform(platform().os));
  return (
    <button
      type="button"
      className={`mac-tool terminais-work__tool terminais-work__browser${on ? ' is-on' : ''}`}
      aria-label="Dev Browser"
      aria-pressed={active}
      title={t(running(state) ? 'terminal.browser.currentOpen' : 'terminal.browser.openSession', { shortcut: keys })}
      onClick={() => openBrowserFor(session.id)}
    >
      <PublicOutlined fontSize="inherit" />
    </button>
  );
}

// The session menu's browser entries: open always, stop while the browser starts or runs.
export function browserMenuItems(session: TerminalSession, keys: ShortcutPlatform): MenuItem[] {
  const icon = (glyph: typeof PublicOutlined) => createElement(glyph, { fontSize: 'inherit' });
  const items: MenuItem[] = [
    {
      id: 'browser',
      label: t('terminal.browser.openDevBrowser'),
      icon: icon(PublicOutlined),
      hint: shortcutLabel(OPEN_SHORTCUT, keys),
      command: BROWSER_COMMAND,
      run: () => openBrowserFor(session.id),
    },
  ];
  if (running(stateOfSession(session))) {
    items.push({
      id: 'browser-stop',
      label: t('terminal.browser.stopDevBrowser'),
      icon: icon(PowerSettingsNewOutlined),
      command: BROWSER_COMMAND,
      run: () => browserRuntime().stopBrowser(session.id),
    });
  }
  return items;
}

export interface BrowserPaletteActions {
  open(session: TerminalSession): void;
  copyPort(session: TerminalSession): void;
  stop(session: TerminalSession): void;
}

// The palette's browser entries for the selected session: open it, and while it is ready copy its
// port or stop it.
export function browserPaletteEntries(selected: TerminalSession | null, state: BrowserState | null, keys: ShortcutPlatform, actions: BrowserPaletteActions): PaletteEntry[] {
  if (!selected || selected.status === 'disconnected') return [];
  const kind = t('terminal.palette.studio');
  const entries: PaletteEntry[] = [
    {
      id: 'terminais:browser',
      kind,
      label: t('terminal.browser.openForSession', { name: selected.name }),
      shortcut: shortcutLabel(OPEN_SHORTCUT, keys),
      icon: PublicOutlined,
      run: () => actions.open(selected),
    },
  ];
  if (state?.status === 'ready') {
    entries.push(
      {
        id: 'terminais:browser-port',
        kind,
        label: t('terminal.browser.copyPort', { port: state.info ? String(state.info.port) : '' }),
        icon: ContentCopyOutlined,
        run: () => actions.copyPort(selected),
      },
      { id: 'terminais:browser-stop', kind, label: t('terminal.browser.stopForSession', { name: selected.name }), icon: PowerSettingsNewOutlined, run: () => actions.stop(selected) },
    );
  }
  return entries;
}

// While the Terminals view is mounted: its palette entries, the browsers still running after a
// page reload adopted once the sessions are loaded, and the tab of a selected session whose
// browser tab was open when it was stored reopened without starting the browser.
export function useBrowserEntryPoints(runtime: TerminalRuntime, selected: TerminalSession | null, hydrated: boolean): void {
  const offered = useCarries(BROWSER_COMMAND);
  useEffect(() => {
    if (!offered) return undefined;
    return registerPaletteProvider(() => {
      const session = runtime.getState().selected;
      return browserPaletteEntries(session, session ? stateOfSession(session) : null, labelPlatform(platform().os), {
        open: (target) => openBrowserFor(target.id),
        copyPort: (target) => void browserRuntime().copyPort(target.id),
        stop: (target) => browserRuntime().stopBrowser(target.id),
      });
    });
  }, [runtime, offered]);

  useEffect(() => {
    if (offered && hydrated) browserRuntime().reconcileBrowsers().catch(ignore);
  }, [offered, hydrated]);

  useEffect(() => {
    if (!offered || !selected?.browser.restoreOpen) return;
    selected.browser.restoreOpen = false;
    browserRuntime().openBrowserTab(selected.id, { start: false });
  }, [offered, selected]);
}
