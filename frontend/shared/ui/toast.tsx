// Transient feedback: one toast at a time, replaced by the next one. It closes after 3.5 s, on
// its close button, on Escape or on a click elsewhere; the timer stops while the pointer is over
// it, while it has focus and while the window is in the background, and afterwards runs half the
// time again.

import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Snackbar, { type SnackbarCloseReason } from '@mui/material/Snackbar';
import { t } from '../locale';
import { isMacPlatform } from './platform';

export type ToastType = 'success' | 'warning' | 'danger' | 'info';

export interface Toast {
  message: string;
  type: ToastType;
  key: number; // when it was shown, in ms
}

export type ShowToast = (message: string, type?: unknown) => void;

export const TOAST_DURATION_MS = 3500;
const TOAST_RESUME_MS = TOAST_DURATION_MS / 2;

const TOAST_TYPES = new Set<unknown>(['success', 'warning', 'danger', 'info']);
const SEVERITY = { success: 'success', warning: 'warning', danger: 'error', info: 'info' } as const;

export function toastType(type: unknown): ToastType {
  return TOAST_TYPES.has(type) ? (type as ToastType) : 'info';
}

const ToastContext = createContext<ShowToast | null>(null);

export function useToast(): ShowToast {
  const show = useContext(ToastContext);
  if (!show) throw new Error('useToast is used outside a ToastProvider');
  return show;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<Toast | null>(null);
  const showToast = useCallback<ShowToast>((message, type = 'info') => {
    setToast({ message, type: toastType(type), key: Date.now() });
  }, []);
  const close = useCallback((_event?: unknown, _reason?: SnackbarCloseReason) => setToast(null), []);
  // Read at each render: the platform attribute is only settled during boot.
  const placement = { vertical: isMacPlatform() ? 'top' : 'bottom', horizontal: 'right' } as const;

  return (
    <ToastContext.Provider value={showToast}>
      {children}
      {toast && (
        <Snackbar
          key={toast.key}
          open
          anchorOrigin={placement}
          autoHideDuration={TOAST_DURATION_MS}
          resumeHideDuration={TOAST_RESUME_MS}
          onClose={close}
          className={`mac-toast mac-toast--${toast.type}`}
        >
          <Alert
            variant="outlined"
            severity={SEVERITY[toast.type]}
            onClose={close}
            closeText={t('shared.action.close')}
            sx={{
              bgcolor: 'background.paper',
              borderColor: 'divider',
              color: 'text.primary',
              boxShadow: 'var(--mac-shadow-popover)',
            }}
          >
            {toast.message}
          </Alert>
        </Snackbar>
      )}
    </ToastContext.Provider>
  );
}
