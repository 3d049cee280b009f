// Everything the command palette lists, in its order: what the page's modules offer through the
// palette registry, one entry per view, then the shell's own commands.

import BrightnessAutoOutlined from '@mui/icons-material/BrightnessAutoOutlined';
import DarkModeOutlined from '@mui/icons-material/DarkModeOutlined';
import LightModeOutlined from '@mui/icons-material/LightModeOutlined';
import NoteAddOutlined from '@mui/icons-material/NoteAddOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import SettingsOutlined from '@mui/icons-material/SettingsOutlined';
import SpeedOutlined from '@mui/icons-material/SpeedOutlined';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import VisibilityOffOutlined from '@mui/icons-material/VisibilityOffOutlined';
import { t } from '../../shared/locale';
import type { PaletteEntry, PaletteIcon } from '../../shared/ui/palette';
import { shortcutLabel, type ShortcutPlatform } from '../../shared/ui/shortcut';
import type { ShellActions } from '../actions';
import { SIDEBAR_SHORTCUT_MAC, notchToggleShortcut } from '../menu/shortcuts';

export interface PaletteView {
  id: string;
  label: string;
  sub: string;
  icon: PaletteIcon;
}

export function paletteEntries(registered: readonly PaletteEntry[], views: readonly PaletteView[], actions: ShellActions, platform: ShortcutPlatform): PaletteEntry[] {
  const action = t('desktop.palette.action');
  const terminals = t('view.terminais.label');
  const appearance = t('desktop.preferences.appearance');
  const label = (shortcut: string | null) => (shortcut ? { shortcut: shortcutLabel(shortcut, platform) } : {});
  const fixed = (id: string, kind: string, key: string, shortcut: string | null, icon: PaletteIcon, run: () => unknown): PaletteEntry => ({
    id,
    kind,
    label: t(key),
    ...label(shortcut),
    icon,
    run: () => void run(),
  });
  return [
    ...registered,
    ...views.map(
      (view): PaletteEntry => ({
        id: `view:${view.id}`,
        kind: t('desktop.palette.section'),
        label: view.label,
        hint: view.sub,
        icon: view.icon,
        run: () => actions.navigate(view.id),
      }),
    ),
    fixed('reload', action, 'desktop.action.reloadBrowser', 'Mod+R', RefreshOutlined, actions.reloadData),
    fixed('sidebar', action, 'desktop.action.toggleSidebar', platform === 'macos' ? SIDEBAR_SHORTCUT_MAC : null, ViewSidebarOutlined, actions.toggleSidebar),
    fixed('notch-toggle', action, 'desktop.notch.action.toggle', notchToggleShortcut(platform), SpeedOutlined, actions.toggleNotch),
    fixed('notch-hide', action, 'desktop.notch.action.hide', null, VisibilityOffOutlined, actions.hideNotch),
    fixed('prefs', action, 'desktop.preferences.title', 'Mod+Comma', SettingsOutlined, () => actions.openPreferences()),
    fixed('new-terminal', terminals, 'desktop.action.newTerminal', 'Mod+T', TerminalOutlined, actions.newTerminal),
    fixed('new-file', terminals, 'desktop.action.newTemporaryFile', 'Mod+N', NoteAddOutlined, actions.newFile),
    fixed('ap-system', appearance, 'desktop.appearance.system', null, BrightnessAutoOutlined, () => actions.setAppearance('system')),
    fixed('ap-light', appearance, 'desktop.appearance.light', null, LightModeOutlined, () => actions.setAppearance('light')),
    fixed('ap-dark', appearance, 'desktop.appearance.dark', null, DarkModeOutlined, () => actions.setAppearance('dark')),
  ];
}
