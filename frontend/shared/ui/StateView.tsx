// What an empty, loading or failed pane shows in place of its content.

import type { ReactNode } from 'react';
import ErrorOutline from '@mui/icons-material/ErrorOutlineOutlined';
import InboxOutlined from '@mui/icons-material/InboxOutlined';

export type StateViewType = 'empty' | 'loading' | 'error';

export interface StateViewProps {
  type?: StateViewType | string;
  message?: string;
  action?: ReactNode;
}

export function StateView({ type = 'empty', message = '', action }: StateViewProps) {
  if (type === 'loading') {
    return (
      <div className="mac-state mac-state--loading" role="status" aria-live="polite">
        <div className="mac-skeleton" aria-hidden="true">
          <span className="mac-skeleton__line" style={{ width: '58%' }} />
          <span className="mac-skeleton__line" style={{ width: '92%' }} />
          <span className="mac-skeleton__line" style={{ width: '74%' }} />
        </div>
        {message !== '' && <p className="mac-state__text">{message}</p>}
      </div>
    );
  }
  const failed = type === 'error';
  const Glyph = failed ? ErrorOutline : InboxOutlined;
  return (
    <div className={failed ? 'mac-state mac-state--error' : 'mac-state'} role={failed ? 'alert' : undefined}>
      <span className="mac-state__glyph" aria-hidden="true">
        <Glyph fontSize="inherit" />
      </span>
      {message !== '' && <p className="mac-state__text">{message}</p>}
      {action != null && <div className="mac-state__action">{action}</div>}
    </div>
  );
}
