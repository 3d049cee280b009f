// The animated splash that takes over from the static one of index.html while the page boots.

import { DRAG_REGION_ATTRIBUTE } from '../shared/host/drag-region';
import { t } from '../shared/locale';
import type { BootPhase, RuntimeStatus } from './boot';

const STATUS_KEYS: Record<RuntimeStatus, string> = {
  loading: 'desktop.splash.loading',
  ready: 'desktop.splash.ready',
  error: 'desktop.splash.error',
};

export function Splash({ phase, status }: { phase: BootPhase; status: RuntimeStatus }) {
  const drag = { [DRAG_REGION_ATTRIBUTE]: 'deep' };
  return (
    <div className={phase === 'splash' ? 'mac-splash' : 'mac-splash is-leaving'} {...drag}>
      <div className="mac-splash__card">
        <div className="mac-splash__mark" aria-hidden="true">
          Q
        </div>
        <div className="mac-splash__name">Quenda</div>
        <div className="mac-splash__status" role="status">
          {t(STATUS_KEYS[status])}
        </div>
        <div className="mac-splash__bar" aria-hidden="true">
          <span />
        </div>
      </div>
    </div>
  );
}
