// The desktop page's view list, rebuilt when the language changes.

import { lazy } from 'react';
import PhoneIphoneOutlined from '@mui/icons-material/PhoneIphoneOutlined';
import { t } from '../shared/locale';
import { terminaisViewEntry, type ViewEntry } from '../shared/ui';

const DevicesView = lazy(() => import('./devices/DevicesView'));

export function builtInViews(): ViewEntry[] {
  return [
    terminaisViewEntry(),
    {
      id: 'dispositivos',
      label: t('desktop.view.devices.label'),
      sub: t('desktop.view.devices.sub'),
      icon: PhoneIphoneOutlined,
      component: DevicesView,
    },
  ];
}
