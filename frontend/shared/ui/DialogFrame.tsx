// The frame every modal dialog of the page uses: title, close button, content between dividers,
// and an optional row of actions.

import type { ReactNode } from 'react';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import IconButton from '@mui/material/IconButton';
import Close from '@mui/icons-material/Close';
import { t } from '../locale';

export interface DialogFrameProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  maxWidth?: 'xs' | 'sm' | 'md';
}

export function DialogFrame({ open, title, onClose, children, footer, maxWidth = 'sm' }: DialogFrameProps) {
  return (
    <Dialog open={open} onClose={onClose} fullWidth maxWidth={maxWidth} className="mac-dialog">
      <DialogTitle sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <span className="mac-dialog__title">{title}</span>
        <IconButton size="small" aria-label={t('shared.action.close')} onClick={onClose} sx={{ ml: 'auto' }}>
          <Close sx={{ fontSize: 16 }} />
        </IconButton>
      </DialogTitle>
      <DialogContent dividers>{children}</DialogContent>
      {footer != null && <DialogActions>{footer}</DialogActions>}
    </Dialog>
  );
}
