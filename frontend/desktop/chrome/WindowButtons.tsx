// Windows draws no frame around the page, so the toolbar ends with the page's own minimise,
// maximise or restore, and close buttons.

import { useEffect, useState } from 'react';
import CloseOutlined from '@mui/icons-material/Close';
import CropSquare from '@mui/icons-material/CropSquare';
import FilterNone from '@mui/icons-material/FilterNone';
import Minimize from '@mui/icons-material/Minimize';
import { t } from '../../shared/locale';
import { windowControls } from '../../shared/native';

export function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => windowControls.onMaximizedChange(setMaximized), []);
  const minimize = t('desktop.window.minimize');
  const resize = t(maximized ? 'desktop.window.restore' : 'desktop.window.maximize');
  const close = t('desktop.window.close');
  return (
    <div className="mac-window-buttons" role="group" aria-label={t('desktop.window.controls')}>
      <button type="button" className="mac-window-button" title={minimize} aria-label={minimize} onClick={() => void windowControls.minimize()}>
        <Minimize fontSize="inherit" />
      </button>
      <button type="button" className="mac-window-button" title={resize} aria-label={resize} onClick={() => void windowControls.toggleMaximize()}>
        {maximized ? <FilterNone fontSize="inherit" /> : <CropSquare fontSize="inherit" />}
      </button>
      <button type="button" className="mac-window-button is-close" title={close} aria-label={close} onClick={() => void windowControls.close()}>
        <CloseOutlined fontSize="inherit" />
      </button>
    </div>
  );
}
