// The toolbar over the content: the sidebar toggle, the current view's titles, the slot a view may
// fill with its own controls, and the appearance switch.

import DarkModeOutlined from '@mui/icons-material/DarkModeOutlined';
import LightModeOutlined from '@mui/icons-material/LightModeOutlined';
import ViewSidebarOutlined from '@mui/icons-material/ViewSidebarOutlined';
import { DRAG_REGION_ATTRIBUTE } from '../shared/host/drag-region';
import { t } from '../shared/locale';
import { useAppearance, type ViewEntry } from '../shared/ui';

export interface ToolbarProps {
  view: ViewEntry;
  sidebarHidden: boolean;
  onToggleSidebar(): void;
}

export function Toolbar({ view, sidebarHidden, onToggleSidebar }: ToolbarProps) {
  const { resolved, setMode } = useAppearance();
  const dark = resolved === 'dark';
  const appearanceLabel = t(dark ? 'desktop.appearance.light' : 'desktop.appearance.dark');
  const drag = { [DRAG_REGION_ATTRIBUTE]: '' };
  return (
    <header className={sidebarHidden ? 'mac-toolbar is-sidebar-hidden' : 'mac-toolbar'} {...drag}>
      <div className="mac-toolbar__leading">
        <button
          type="button"
          className="mac-tool"
          title={t('desktop.action.toggleSidebar')}
          aria-label={t('desktop.action.toggleSidebar')}
          onClick={onToggleSidebar}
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
        <div className="mac-toolbar-slot" />
        <button
          type="button"
          className="mac-tool mac-tool--appearance"
          title={appearanceLabel}
          aria-label={appearanceLabel}
          onClick={() => setMode(dark ? 'light' : 'dark')}
        >
          {dark ? <LightModeOutlined fontSize="inherit" /> : <DarkModeOutlined fontSize="inherit" />}
        </button>
      </div>
    </header>
  );
}
