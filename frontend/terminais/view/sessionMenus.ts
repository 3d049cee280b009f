// The entry lists of the desktop session menu and of the two menus it opens: the session colour
// and the agent profile to start in the terminal. Lists are built afresh for every opening from
// the session's current state; what an entry does is the caller's.

import { createElement, type ComponentType } from 'react';
import AccountTreeOutlined from '@mui/icons-material/AccountTreeOutlined';
import ArrowDownwardOutlined from '@mui/icons-material/ArrowDownwardOutlined';
import ArrowUpwardOutlined from '@mui/icons-material/ArrowUpwardOutlined';
import ContentCopyOutlined from '@mui/icons-material/ContentCopyOutlined';
import DriveFileMoveOutlined from '@mui/icons-material/DriveFileMoveOutlined';
import EditOutlined from '@mui/icons-material/EditOutlined';
import FolderOpenOutlined from '@mui/icons-material/FolderOpenOutlined';
import PaletteOutlined from '@mui/icons-material/PaletteOutlined';
import PowerSettingsNewOutlined from '@mui/icons-material/PowerSettingsNewOutlined';
import PushPinOutlined from '@mui/icons-material/PushPinOutlined';
import RestartAltOutlined from '@mui/icons-material/RestartAltOutlined';
import ShortTextOutlined from '@mui/icons-material/ShortTextOutlined';
import SmartToyOutlined from '@mui/icons-material/SmartToyOutlined';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import { t } from '../../shared/locale';
import { shortcutLabel, type ShortcutPlatform } from '../../shared/ui/shortcut';
import { SESSION_COLORS, type TerminalSession } from '../runtime';
import { AGENT_ORDER, type AgentProfileInfo } from './AgentProfilePicker';
import { browserMenuItems } from './browserEntries';
import type { MenuItem } from './ContextMenu';

export interface SessionMenuActions {
  rename(session: TerminalSession): void;
  editSubtitle(session: TerminalSession): void;
  openColorMenu(session: TerminalSession): void;
  togglePinned(session: TerminalSession): void;
  move(session: TerminalSession, delta: -1 | 1): void;
  copyPath(session: TerminalSession): void;
  revealFolder(session: TerminalSession): void;
  openSessionHere(session: TerminalSession): void;
  openProfileMenu(session: TerminalSession): void;
  changeFolder(session: TerminalSession): void;
  openDocGraph(session: TerminalSession): void;
  restart(session: TerminalSession): void;
  close(session: TerminalSession): void;
}

export interface SessionMenuState {
  canMoveUp: boolean;
  canMoveDown: boolean;
  platform: ShortcutPlatform;
}

const SEPARATOR: MenuItem = { separator: true };
const icon = (glyph: ComponentType<{ fontSize?: 'inherit' }>) => createElement(glyph, { fontSize: 'inherit' });

export function sessionMenuItems(session: TerminalSession, state: SessionMenuState, actions: SessionMenuActions): MenuItem[] {
  const foreground = session.activity?.foreground ?? null;
  const idleShell = session.status === 'running' && !foreground;
  return [
    { id: 'rename', label: t('terminal.menu.renameSession'), icon: icon(EditOutlined), run: () => actions.rename(session) },
    {
      id: 'subtitle',
      label: t(session.subtitle ? 'terminal.menu.editSubtitle' : 'terminal.menu.setSubtitle'),
      icon: icon(ShortTextOutlined),
      run: () => actions.editSubtitle(session),
    },
    { id: 'color', label: t('terminal.menu.sessionColor'), icon: icon(PaletteOutlined), run: () => actions.openColorMenu(session) },
    { id: 'pin', label: t(session.pinned ? 'terminal.menu.unpin' : 'terminal.menu.pin'), icon: icon(PushPinOutlined), run: () => actions.togglePinned(session) },
    {
      id: 'up',
      label: t('terminal.menu.moveUp'),
      icon: icon(ArrowUpwardOutlined),
      hint: shortcutLabel('Alt+ArrowUp', state.platform),
      disabled: !state.canMoveUp,
      run: () => actions.move(session, -1),
    },
    {
      id: 'down',
      label: t('terminal.menu.moveDown'),
      icon: icon(ArrowDownwardOutlined),
      hint: shortcutLabel('Alt+ArrowDown', state.platform),
      disabled: !state.canMoveDown,
      run: () => actions.move(session, 1),
    },
    SEPARATOR,
    {
      id: 'docgraph',
      label: t('terminal.docgraph.name'),
      icon: icon(AccountTreeOutlined),
      hint: shortcutLabel('Mod+Shift+D', state.platform),
      run: () => actions.openDocGraph(session),
    },
    ...browserMenuItems(session, state.platform),
    SEPARATOR,
    { id: 'copy', label: t('terminal.explorer.copyPath'), icon: icon(ContentCopyOutlined), run: () => actions.copyPath(session) },
    { id: 'finder', label: t('terminal.menu.openFolder'), icon: icon(FolderOpenOutlined), command: 'fs_reveal', run: () => actions.revealFolder(session) },
    { id: 'clone', label: t('terminal.menu.newSessionDirectory'), icon: icon(TerminalOutlined), run: () => actions.openSessionHere(session) },
    {
      id: 'launch',
      label: t('terminal.profiles.launchHere'),
      icon: icon(SmartToyOutlined),
      hint: foreground ? t('terminal.profiles.launchBusy') : undefined,
      disabled: !idleShell,
      run: () => actions.openProfileMenu(session),
    },
    { id: 'dir', label: t('terminal.menu.changeFolder'), icon: icon(DriveFileMoveOutlined), run: () => actions.changeFolder(session) },
    SEPARATOR,
    { id: 'restart', label: t('terminal.menu.restartTerminal'), icon: icon(RestartAltOutlined), run: () => actions.restart(session) },
    { id: 'close', label: t('terminal.menu.closeSession'), icon: icon(PowerSettingsNewOutlined), danger: true, run: () => actions.close(session) },
  ];
}

export type ThemeName = 'light' | 'dark';

export function colorMenuItems(session: TerminalSession, theme: ThemeName, setColor: (color: string | null) => void): MenuItem[] {
  return [
    { id: 'no-color', label: t('terminal.menu.noColor'), hint: session.color ? undefined : t('terminal.common.current'), run: () => setColor(null) },
    SEPARATOR,
    {
      id: 'colors',
      swatches: SESSION_COLORS.map((color) => ({
        id: color.id,
        label: t(`terminal.color.${color.id}`),
        color: theme === 'dark' ? color.dark : color.light,
        current: session.color === color.id,
        run: () => setColor(color.id),
      })),
    },
  ];
}

// An agent the catalogue does not name is shown by its own id.
function agentName(agent: string): string {
  return (AGENT_ORDER as readonly string[]).includes(agent) ? t(`terminal.profiles.agent.${agent}`) : agent;
}

export function profileMenuItems(profiles: readonly AgentProfileInfo[], launch: (profile: AgentProfileInfo) => void): MenuItem[] {
  return profiles.map((profile) => ({
    id: `launch:${profile.id}`,
    label: t('terminal.profiles.launchAs', { agent: agentName(profile.agent), profile: profile.label }),
    run: () => launch(profile),
  }));
}
