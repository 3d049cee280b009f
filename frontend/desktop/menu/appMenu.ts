// The macOS application menu, as data: custom items with an id, a text, an accelerator in the
// system's notation and the action they run; the platform's own items by name with translated
// texts. Only a desktop window that offers a native application menu can install it.

import { t } from '../../shared/locale';
import type { ShellActions } from '../actions';
import type { MenuView } from './items';
import { VIEWS_WITH_SHORTCUTS } from './items';

export type PredefinedItem =
  | 'About'
  | 'Services'
  | 'Hide'
  | 'HideOthers'
  | 'ShowAll'
  | 'Undo'
  | 'Redo'
  | 'Cut'
  | 'Copy'
  | 'Paste'
  | 'SelectAll'
  | 'Fullscreen'
  | 'Minimize'
  | 'Maximize';

export interface AboutBox {
  name: string;
  comments: string;
  copyrightHolder: string;
}

export type AppMenuNode =
  | { kind: 'item'; id: string; text: string; accelerator?: string; run(): void }
  | { kind: 'predefined'; item: PredefinedItem; text: string; about?: AboutBox }
  | { kind: 'separator' }
  | { kind: 'submenu'; text: string; items: AppMenuNode[] };

const SEPARATOR: AppMenuNode = { kind: 'separator' };
const MAKER = 'Halvert';

export function appMenuTree(actions: () => ShellActions, views: readonly MenuView[]): AppMenuNode[] {
  const item = (id: string, text: string, accelerator: string | null, run: (current: ShellActions) => unknown): AppMenuNode => ({
    kind: 'item',
    id,
    text,
    ...(accelerator ? { accelerator } : {}),
    run: () => void run(actions()),
  });
  const predefined = (name: PredefinedItem, key: string): AppMenuNode => ({ kind: 'predefined', item: name, text: t(key) });
  return [
    {
      kind: 'submenu',
      text: 'Quenda',
      items: [
        { kind: 'predefined', item: 'About', text: t('native.menu.about'), about: { name: 'Quenda', comments: t('native.menu.aboutComment'), copyrightHolder: MAKER } },
        SEPARATOR,
        item('preferences', t('desktop.preferences.title'), 'CmdOrCtrl+Comma', (a) => a.openPreferences()),
        SEPARATOR,
        predefined('Services', 'native.menu.services'),
        SEPARATOR,
        predefined('Hide', 'native.menu.hide'),
        predefined('HideOthers', 'native.menu.hideOthers'),
        predefined('ShowAll', 'native.menu.showAll'),
        SEPARATOR,
        item('quit', t('native.menu.quit'), 'CmdOrCtrl+Q', (a) => a.quitApp()),
      ],
    },
    {
      kind: 'submenu',
      text: t('native.menu.file'),
      items: [
        item('new-file', t('desktop.action.newFile'), 'CmdOrCtrl+N', (a) => a.newFile()),
        item('new-terminal', t('desktop.action.newTerminal'), 'CmdOrCtrl+T', (a) => a.newTerminal()),
        item('close-terminal', t('desktop.action.close'), 'CmdOrCtrl+W', (a) => a.closeActiveTerminalOrWindow()),
        SEPARATOR,
        item('reload-data', t('desktop.action.reloadBrowserShort'), 'CmdOrCtrl+R', (a) => a.reloadData()),
        SEPARATOR,
        item('close-window', t('desktop.action.closeWindow'), 'CmdOrCtrl+Shift+W', (a) => a.closeWindow()),
      ],
    },
    {
      kind: 'submenu',
      text: t('native.menu.edit'),
      items: [
        predefined('Undo', 'native.menu.undo'),
        predefined('Redo', 'native.menu.redo'),
        SEPARATOR,
        predefined('Cut', 'native.menu.cut'),
        predefined('Copy', 'native.menu.copy'),
        predefined('Paste', 'native.menu.paste'),
        predefined('SelectAll', 'native.menu.selectAll'),
      ],
    },
    {
      kind: 'submenu',
      text: t('native.menu.view'),
      items: [
        item('toggle-sidebar', t('desktop.action.toggleSidebar'), 'Ctrl+Cmd+S', (a) => a.toggleSidebar()),
        item('command-palette', t('desktop.palette.title'), 'CmdOrCtrl+K', (a) => a.openPalette()),
        SEPARATOR,
        item('notch-toggle', t('desktop.notch.action.toggle'), 'CmdOrCtrl+Shift+N', (a) => a.toggleNotch()),
        item('notch-hide', t('desktop.notch.action.hide'), null, (a) => a.hideNotch()),
        SEPARATOR,
        {
          kind: 'submenu',
          text: t('desktop.preferences.appearance'),
          items: [
            item('appearance-system', t('desktop.appearance.systemShort'), null, (a) => a.setAppearance('system')),
            item('appearance-light', t('desktop.appearance.lightShort'), null, (a) => a.setAppearance('light')),
            item('appearance-dark', t('desktop.appearance.darkShort'), null, (a) => a.setAppearance('dark')),
          ],
        },
        SEPARATOR,
        ...views.slice(0, VIEWS_WITH_SHORTCUTS).map((view, index) => item(`view-${view.id}`, view.label, `CmdOrCtrl+${index + 1}`, (a) => a.navigate(view.id))),
        SEPARATOR,
        predefined('Fullscreen', 'native.menu.fullscreen'),
      ],
    },
    {
      kind: 'submenu',
      text: t('native.menu.window'),
      items: [predefined('Minimize', 'native.menu.minimize'), predefined('Maximize', 'native.menu.zoom')],
    },
  ];
}

// What a desktop window with a native application menu offers the page.
export interface AppMenuHost {
  setApplicationMenu(menu: readonly AppMenuNode[]): Promise<unknown>;
}

// Builds and installs the menu for a locale it was not last built for; a failure is written to
// the console and leaves the next call free to try again.
export function createAppMenuInstaller(host: () => AppMenuHost | null, report: (error: unknown) => void = (error) => console.error('[menu]', error)) {
  let builtFor: string | null = null;
  return async function installAppMenu(locale: string, build: () => AppMenuNode[]): Promise<void> {
    if (locale === builtFor) return;
    try {
      const menu = host();
      if (!menu) throw new Error('this desktop window has no native application menu');
      await menu.setApplicationMenu(build());
      builtFor = locale;
    } catch (error) {
      report(error);
    }
  };
}
