// The Terminals view. Sessions, the work pane and the explorer are drawn here once the terminal
// runtime exists; until then the view says it is unavailable.

import { t } from '../shared/locale';
import { StateView } from '../shared/ui';

export default function TerminaisView() {
  return (
    <div className="view active terminais-page">
      <StateView type="empty" message={t('desktop.common.unavailable')} />
    </div>
  );
}
