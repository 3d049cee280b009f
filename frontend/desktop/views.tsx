// The desktop page's view list, rebuilt when the language changes.

import PhoneIphoneOutlined from '@mui/icons-material/PhoneIphoneOutlined';
import TerminalOutlined from '@mui/icons-material/TerminalOutlined';
import { t } from '../shared/locale';
import { viewOnDemand, type ViewEntry } from '../shared/ui';
import type { Feature } from './features';

const TerminaisView = viewOnDemand(() => import('../terminais/TerminaisView'));
const DevicesView = viewOnDemand(() => import('./devices/DevicesView'));

// A view that needs a feature is listed only while the build offers it.
export type DesktopView = ViewEntry & { feature?: Feature };

export function builtInViews(): DesktopView[] {
  return [
    {
      id: 'terminais',
      label: t('view.terminais.label'),
      sub: t('view.terminais.sub'),
      icon: TerminalOutlined,
      component: TerminaisView,
    },
    {
      id: 'dispositivos',
      label: t('desktop.view.devices.label'),
      sub: t('desktop.view.devices.sub'),
      icon: PhoneIphoneOutlined,
      component: DevicesView,
      feature: 'devices',
    },
  ];
}
