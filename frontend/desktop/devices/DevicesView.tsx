// The Devices view. Paired phones and network access are drawn here once the network client
// exists; until then the view says it is unavailable.

import { t } from '../../shared/locale';
import { StateView } from '../../shared/ui';

export default function DevicesView() {
  return (
    <div className="view active mac-devices">
      <StateView type="empty" message={t('desktop.common.unavailable')} />
    </div>
  );
}
