// The shell's commands as menus: the pop-up behind the toolbar's menu button (Linux, Windows) and
// the application menu of macOS. Every item looks its action up when it fires, so a menu built
// once still runs the latest actions.

import { t } from '../../shared/locale';
import { shortcutLabel, type ShortcutPlatform } from '../../shared/ui/shortcut';
import type { ShellActions } from '../actions';
import { notchToggleShortcut } from './shortcuts';

export interface MenuView {
  id: string;
  label: string;
}

export interface ToolbarMenuEntry {
  id: string;
  label: string;
  hint: string; // the shortcut's label, empty when it has none
  run(): void;
}

export type ToolbarMenuItem = ToolbarMenuEntry | { separator: true };

const SEPARATOR = { separator: true } as const;
// The digits 1 to 9 reach the first nine views.
export const VIEWS_WITH_SHORTCUTS = 9;

export function toolbarMenuItems(actions: () => ShellActions, views: readonly MenuView[], platform: ShortcutPlatform): ToolbarMenuItem[] {
  const entry = (id: string, label: string, shortcut: string | null, run: (current: ShellActions) => unknown): ToolbarMenuEntry => ({
    id,
    label,
    hint: shortcut ? shortcutLabel(shortcut, platform) : '',
    run: () => void run(actions()),
  });
  return [
    entry('new-terminal', t('desktop.action.newTerminal'), 'Mod+T', (a) => a.newTerminal()),
    entry('new-file', t('desktop.action.newFile'), 'Mod+N', (a) => a.newFile()),
    entry('close-terminal', t('desktop.action.close'), 'Mod+W', (a) => a.closeActiveTerminalOrWindow()),
    entry('reload-data', t('desktop.action.reloadBrowserShort'), 'Mod+R', (a) => a.reloadData()),
    SEPARATOR,
    entry('command-palette', t('desktop.palette.title'), 'Mod+K', (a) => a.openPalette()),
    entry('toggle-sidebar', t('desktop.action.toggleSidebar'), null, (a) => a.toggleSidebar()),
    entry('notch-toggle', t('desktop.notch.action.toggle'), notchToggleShortcut(platform), (a) => a.toggleNotch()),
    entry('notch-hide', t('desktop.notch.action.hide'), null, (a) => a.hideNotch()),
    SEPARATOR,
    entry('appearance-system', t('desktop.appearance.systemMenu'), null, (a) => a.setAppearance('system')),
    entry('appearance-light', t('desktop.appearance.light'), null, (a) => a.setAppearance('light')),
    entry('appearance-dark', t('desktop.appearance.dark'), null, (a) => a.setAppearance('dark')),
    SEPARATOR,
    ...views.slice(0, VIEWS_WITH_SHORTCUTS).map((view, index) => entry(`view-${view.id}`, view.label, `Mod+${index + 1}`, (a) => a.navigate(view.id))),
    SEPARATOR,
    entry('preferences', t('desktop.preferences.title'), 'Mod+Comma', (a) => a.openPreferences()),
    entry('close-window', t('desktop.action.closeWindow'), null, (a) => a.closeWindow()),
    entry('quit', t('desktop.action.quit'), null, (a) => a.quitApp()),
  ];
}
