// What the Terminals view offers the command palette while it is shown: new sessions and files,
// the sessions and recent folders to go to, the column and focus toggles, and the selected
// session's file finder and restart. Read at collection time, so each opening of the palette sees
// the sessions as they are.

import AccountTreeOutlined from '@mui/icons-material/AccountTreeOutlined';
import CenterFocusStrongOutlined from '@mui/icons-material/CenterFocusStrongOutlined';
import FolderOpenOutlined from '@mui/icons-material/FolderOpenOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import NoteAddOutlined from '@mui/icons-material/NoteAddOutlined';
import NotificationsActiveOutlined from '@mui/icons-material/NotificationsActiveOutlined';
import RestartAltOutlined from '@mui/icons-material/RestartAltOutlined';
import SearchOutlined from '@mui/icons-material/SearchOutlined';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import { t } from '../../shared/locale';
import { baseName } from '../../shared/native';
import type { PaletteEntry } from '../../shared/ui/palette';
import { shortcutLabel, type ShortcutPlatform } from '../../shared/ui/shortcut';
import type { TerminalSession } from '../runtime';
import { homePath } from '../workspace';

export const RECENT_IN_PALETTE = 6;

export interface PaletteState {
  sessions: readonly TerminalSession[];
  selected: TerminalSession | null;
  recent: readonly string[];
  needAttention: number;
  explorerCollapsed: boolean;
  sessionsCollapsed: boolean;
  focus: boolean;
  platform: ShortcutPlatform;
  stateLabel(session: TerminalSession): string;
}

export interface PaletteActions {
  newSession(): void;
  newFile(): void;
  goTo(session: TerminalSession): void;
  nextAttention(): void;
  openAt(folder: string): void;
  quickOpen(): void;
  toggleExplorer(): void;
  openDocGraph(session: TerminalSession): void;
  toggleSessions(): void;
  toggleFocus(): void;
  restart(session: TerminalSession): void;
}

export function terminalPaletteEntries(state: PaletteState, actions: PaletteActions): PaletteEntry[] {
  const sessions = t('terminal.palette.sessions');
  const studio = t('terminal.palette.studio');
  const recent = t('terminal.palette.recent');
  const keys = (shortcut: string) => shortcutLabel(shortcut, state.platform);
  const { selected } = state;
  const entries: (PaletteEntry | null)[] = [
    { id: 'terminais:new', kind: sessions, label: t('terminal.session.new'), shortcut: keys('Mod+T'), icon: TerminalOutlined, run: actions.newSession },
    { id: 'terminais:new-file', kind: studio, label: t('terminal.palette.newTemporaryFile'), shortcut: keys('Mod+N'), icon: NoteAddOutlined, run: actions.newFile },
    ...state.sessions.map(
      (session): PaletteEntry => ({
        id: `terminais:go:${session.id}`,
        kind: sessions,
        label: session.subtitle
          ? t('terminal.palette.goToSubtitle', { name: session.name, subtitle: session.subtitle })
          : t('terminal.palette.goTo', { name: session.name }),
        hint: state.stateLabel(session),
        icon: TerminalOutlined,
        run: () => actions.goTo(session),
      }),
    ),
    state.needAttention > 0
      ? { id: 'terminais:attention', kind: sessions, label: t('terminal.session.attentionNext'), icon: NotificationsActiveOutlined, run: actions.nextAttention }
      : null,
    ...state.recent.slice(0, RECENT_IN_PALETTE).map(
      (folder): PaletteEntry => ({
        id: `terminais:recent:${folder}`,
        kind: recent,
        label: t('terminal.palette.reopen', { name: baseName(folder) || folder }),
        hint: homePath(folder),
        icon: FolderOpenOutlined,
        run: () => actions.openAt(folder),
      }),
    ),
    selected && selected.status !== 'disconnected'
      ? { id: 'terminais:file', kind: studio, label: t('terminal.palette.findProjectFile'), shortcut: keys('Mod+P'), icon: SearchOutlined, run: actions.quickOpen }
      : null,
    {
      id: 'terminais:explorer',
      kind: studio,
      label: t(state.explorerCollapsed ? 'terminal.palette.showExplorer' : 'terminal.palette.hideExplorer'),
      shortcut: keys('Mod+Shift+E'),
      icon: FolderOutlined,
      run: actions.toggleExplorer,
    },
    selected
      ? {
          id: 'terminais:docgraph',
          kind: studio,
          label: t('terminal.palette.openDocGraph', { name: selected.name }),
          shortcut: keys('Mod+Shift+D'),
          icon: AccountTreeOutlined,
          run: () => actions.openDocGraph(selected),
        }
      : null,
    {
      id: 'terminais:sessions',
      kind: studio,
      label: t(state.sessionsCollapsed ? 'terminal.palette.showSessions' : 'terminal.palette.hideSessions'),
      shortcut: keys('Mod+Shift+J'),
      icon: ViewSidebarOutlined,
      run: actions.toggleSessions,
    },
    { id: 'terminais:focus', kind: studio, label: t(state.focus ? 'terminal.work.exitFocus' : 'terminal.work.focusMode'), icon: CenterFocusStrongOutlined, run: actions.toggleFocus },
    selected ? { id: 'terminais:restart', kind: studio, label: t('terminal.palette.restartNamed', { name: selected.name }), icon: RestartAltOutlined, run: () => actions.restart(selected) } : null,
  ];
  return entries.filter((entry): entry is PaletteEntry => entry !== null);
}
