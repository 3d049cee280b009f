// The toolbar over the content: the sidebar toggle and the current view's titles; then the slot a
// view may fill with its own controls, the usage bar's show button while the bar is hidden, the
// network status, the browser reload, the appearance switch, the preferences and the search; then,
// by platform, the application menu's button and the window's own buttons. A button whose feature
// this build does not offer is left out.

import DarkModeOutlined from '@mui/icons-material/DarkModeOutlined';
import LightModeOutlined from '@mui/icons-material/LightModeOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import SearchOutlined from '@mui/icons-material/SearchOutlined';
import SettingsOutlined from '@mui/icons-material/SettingsOutlined';
import SpeedOutlined from '@mui/icons-material/SpeedOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import { DRAG_REGION_ATTRIBUTE } from '../shared/host/drag-region';
import { t } from '../shared/locale';
import { platform } from '../shared/native';
import { labelPlatform, shortcutLabel, useAppearance, type ViewEntry } from '../shared/ui';
import type { ShellActions } from './actions';
import { MenuButton } from './chrome/MenuButton';
import { platformChrome } from './chrome/platform';
import { WindowButtons } from './chrome/WindowButtons';
import { useOffers } from './features';
import { useShownNetworkStatus } from './networkStatus';

export interface ToolbarProps {
  view: ViewEntry;
  views: readonly ViewEntry[];
  sidebarHidden: boolean;
  notchHidden: boolean;
  actions: ShellActions;
}

export function Toolbar({ view, views, sidebarHidden, notchHidden, actions }: ToolbarProps) {
  const { resolved } = useAppearance();
  const dark = resolved === 'dark';
  const appearanceLabel = t(dark ? 'desktop.appearance.light' : 'desktop.appearance.dark');
  const status = useShownNetworkStatus();
  const pair = t('desktop.action.pairPhone');
  const reload = t('desktop.action.reloadBrowser');
  const preferences = t('desktop.preferences.title');
  const showNotch = t('desktop.notch.action.show');
  const drag = { [DRAG_REGION_ATTRIBUTE]: '' };
  const offered = {
    usageBar: useOffers('usageBar'),
    pairing: useOffers('pairing'),
    reload: useOffers('browserReload'),
    preferences: useOffers('preferences'),
  };
  const os = labelPlatform(platform().os);
  const chrome = platformChrome(os);
  return (
    <header className={sidebarHidden ? 'mac-toolbar is-sidebar-hidden' : 'mac-toolbar'} {...drag}>
      <div className="mac-toolbar__leading">
        <button
          type="button"
          className="mac-tool mac-toolbar__sidebar"
          title={t('desktop.action.toggleSidebar')}
          aria-label={t('desktop.action.toggleSidebar')}
          onClick={actions.toggleSidebar}
        >
          <ViewSidebarOutlined fontSize="inherit" />
        </button>
        <div className="mac-toolbar__titles" key={view.id}>
          <div id="topbarTitle" className="mac-toolbar__title">
            {view.label}
          </div>
          <div id="topbarSub" className="mac-toolbar__sub">
            {view.sub}
          </div>
        </div>
      </div>
      <div className="mac-toolbar__trailing">
        <div id="mac-toolbar-slot" className="mac-toolbar-slot" />
        {notchHidden && offered.usageBar && (
          <button type="button" className="mac-tool mac-toolbar__notch" title={showNotch} aria-label={showNotch} onClick={() => void actions.showNotch()}>
            <SpeedOutlined fontSize="inherit" />
          </button>
        )}
        {offered.pairing && (
          <button type="button" className={`mac-tunnel-status is-${status.tone}`} title={pair} onClick={actions.openPair}>
            <span className={`mac-dot is-${status.tone}`} aria-hidden="true" />
            <span className="mac-tunnel-status__label">{status.label}</span>
          </button>
        )}
        {offered.reload && (
          <button type="button" className="mac-tool mac-toolbar__reload" title={reload} aria-label={reload} onClick={() => void actions.reloadData()}>
            <RefreshOutlined fontSize="inherit" />
          </button>
        )}
        <button
          type="button"
          className="mac-tool mac-tool--appearance"
          title={appearanceLabel}
          aria-label={appearanceLabel}
          onClick={() => actions.setAppearance(dark ? 'light' : 'dark')}
        >
          {dark ? <LightModeOutlined fontSize="inherit" /> : <DarkModeOutlined fontSize="inherit" />}
        </button>
        {offered.preferences && (
          <button type="button" className="mac-tool mac-toolbar__preferences" title={preferences} aria-label={preferences} onClick={() => actions.openPreferences()}>
            <SettingsOutlined fontSize="inherit" />
          </button>
        )}
        <button
          type="button"
          className="mac-tool mac-toolbar__search"
          title={t('desktop.palette.title')}
          aria-label={t('desktop.action.search')}
          onClick={actions.openPalette}
        >
          <SearchOutlined fontSize="inherit" />
          <span className="mac-toolbar__search-text">{t('desktop.action.search')}</span>
          <kbd className="mac-toolbar__search-key">{shortcutLabel('Mod+K', os)}</kbd>
        </button>
        {chrome.menuButton && <MenuButton actions={() => actions} views={views} platform={os} />}
      </div>
      {chrome.windowControls && <WindowButtons />}
    </header>
  );
}
