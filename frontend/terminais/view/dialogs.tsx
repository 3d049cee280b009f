// The small confirmations of the Terminals view. Each is open exactly while its caller holds a
// request; what a confirmation then does is the caller's.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import DialogActions from '@mui/material/DialogActions';
import DialogContent from '@mui/material/DialogContent';
import DialogTitle from '@mui/material/DialogTitle';
import { getLocale, t } from '../../shared/locale';

export interface CloseSessionRequest {
  id: string;
  name: string;
  running: string | null;
  dirtyTabs: number;
}

export interface UnsavedChangesRequest {
  name: string;
}

export interface SaveConflictRequest {
  name?: string | null;
  conflict: string;
}

export interface TrashRequest {
  kind: string;
  name: string;
}

export interface TextPromptRequest {
  title?: string;
  description?: string;
  initial?: string;
  placeholder?: string;
  required: boolean;
  confirmLabel?: string;
}

export interface CloseSessionDialogProps {
  request: CloseSessionRequest | null;
  onCancel: () => void;
  onConfirm: (request: CloseSessionRequest) => void;
}

export interface UnsavedChangesDialogProps<R extends UnsavedChangesRequest> {
  request: R | null;
  onCancel: () => void;
  onDiscard: (request: R) => void;
  onSave: (request: R) => void;
}

export interface SaveConflictDialogProps<R extends SaveConflictRequest> {
  request: R | null;
  onCancel: () => void;
  onReload: (request: R) => void;
  onOverwrite: (request: R) => void;
}

export interface TrashDialogProps<R extends TrashRequest> {
  request: R | null;
  onCancel: () => void;
  onConfirm: (request: R) => void;
}

export interface TextPromptProps<R extends TextPromptRequest> {
  request: R | null;
  onCancel: () => void;
  // Gets the trimmed text; the caller clears the request before acting on it.
  onConfirm: (text: string, request: R) => void;
}

const PROMPT_FOCUS_DELAY_MS = 60;

export interface SmallDialogProps {
  open: boolean;
  title: string;
  onCancel: () => void;
  children: ReactNode;
  actions: ReactNode;
}

// A dialog closes on its own exit animation after the request is gone, so the last request is
// kept for drawing while it fades out.
function useShownRequest<R>(request: R | null): R | null {
  const last = useRef<R | null>(request);
  if (request !== null) last.current = request;
  return request ?? last.current;
}

// The frame of every small dialog: the kit's narrowest modal, a title, a body and one row of
// buttons; dismissing it cancels.
export function SmallDialog({ open, title, onCancel, children, actions }: SmallDialogProps) {
  return (
    <Dialog open={open} onClose={onCancel} fullWidth maxWidth="xs" className="mac-dialog terminais-dialog">
      <DialogTitle className="terminais-dialog__title">{title}</DialogTitle>
      <DialogContent className="terminais-dialog__body">{typeof children === 'string' ? <p className="terminais-dialog__text">{children}</p> : children}</DialogContent>
      <DialogActions>{actions}</DialogActions>
    </Dialog>
  );
}

export function CancelButton({ onCancel }: { onCancel: () => void }) {
  return (
    <Button variant="text" color="inherit" onClick={onCancel}>
      {t('terminal.common.cancel')}
    </Button>
  );
}

export function closeSessionText(request: Pick<CloseSessionRequest, 'running' | 'dirtyTabs'>): string {
  let text = request.running ? t('terminal.dialog.closeRunning', { running: request.running }) : t('terminal.dialog.closeDescription');
  if (request.dirtyTabs > 0) {
    const dirty =
      request.dirtyTabs === 1
        ? t('terminal.dialog.oneDirty')
        : t('terminal.dialog.manyDirty', { count: new Intl.NumberFormat(getLocale()).format(request.dirtyTabs) });
    text = `${text} ${dirty}`;
  }
  return text;
}

export function CloseSessionDialog({ request, onCancel, onConfirm }: CloseSessionDialogProps) {
  const shown = useShownRequest(request);
  if (!shown) return null;
  return (
    <SmallDialog
      open={request !== null}
      title={shown.name ? t('terminal.dialog.closeNamed', { name: shown.name }) : t('terminal.dialog.closeSession')}
      onCancel={onCancel}
      actions={
        <>
          <CancelButton onCancel={onCancel} />
          <Button variant="contained" color="error" onClick={() => request && onConfirm(request)}>
            {t('terminal.dialog.closeSession')}
          </Button>
        </>
      }
    >
      {closeSessionText(shown)}
    </SmallDialog>
  );
}

export function UnsavedChangesDialog<R extends UnsavedChangesRequest>({ request, onCancel, onDiscard, onSave }: UnsavedChangesDialogProps<R>) {
  const shown = useShownRequest(request);
  if (!shown) return null;
  return (
    <SmallDialog
      open={request !== null}
      title={t('terminal.dialog.unsavedTitle')}
      onCancel={onCancel}
      actions={
        <>
          <CancelButton onCancel={onCancel} />
          <Button variant="text" color="error" onClick={() => request && onDiscard(request)}>
            {t('terminal.dialog.discard')}
          </Button>
          <Button variant="contained" onClick={() => request && onSave(request)}>
            {t('terminal.common.save')}
          </Button>
        </>
      }
    >
      {t('terminal.dialog.unsavedDescription', { name: shown.name })}
    </SmallDialog>
  );
}

export function SaveConflictDialog<R extends SaveConflictRequest>({ request, onCancel, onReload, onOverwrite }: SaveConflictDialogProps<R>) {
  const shown = useShownRequest(request);
  if (!shown) return null;
  const name = shown.name || t('terminal.dialog.fileFallback');
  const deleted = shown.conflict === 'deleted';
  return (
    <SmallDialog
      open={request !== null}
      title={t(deleted ? 'terminal.dialog.deletedTitle' : 'terminal.dialog.changedTitle')}
      onCancel={onCancel}
      actions={
        <>
          <CancelButton onCancel={onCancel} />
          {!deleted && (
            <Button variant="text" color="error" onClick={() => request && onReload(request)}>
              {t('terminal.editor.reloadDisk')}
            </Button>
          )}
          <Button variant="contained" onClick={() => request && onOverwrite(request)}>
            {t(deleted ? 'terminal.editor.saveAgain' : 'terminal.editor.overwrite')}
          </Button>
        </>
      }
    >
      {t(deleted ? 'terminal.dialog.deletedDescription' : 'terminal.dialog.changedDescription', { name })}
    </SmallDialog>
  );
}

export function TrashDialog<R extends TrashRequest>({ request, onCancel, onConfirm }: TrashDialogProps<R>) {
  const shown = useShownRequest(request);
  if (!shown) return null;
  const folder = shown.kind === 'dir';
  return (
    <SmallDialog
      open={request !== null}
      title={t(folder ? 'terminal.dialog.trashFolderTitle' : 'terminal.dialog.trashFileTitle')}
      onCancel={onCancel}
      actions={
        <>
          <CancelButton onCancel={onCancel} />
          <Button variant="contained" color="error" onClick={() => request && onConfirm(request)}>
            {t('terminal.dialog.moveTrash')}
          </Button>
        </>
      }
    >
      {t(folder ? 'terminal.dialog.trashFolderDescription' : 'terminal.dialog.trashFileDescription', { name: shown.name })}
    </SmallDialog>
  );
}

export function TextPrompt<R extends TextPromptRequest>({ request, onCancel, onConfirm }: TextPromptProps<R>) {
  const shown = useShownRequest(request);
  const [text, setText] = useState('');
  const field = useRef<HTMLInputElement>(null);

  // Every new request starts from its own initial text, selected so typing replaces it.
  useEffect(() => {
    if (!request) return;
    setText(request.initial ?? '');
    const timer = setTimeout(() => {
      field.current?.focus();
      field.current?.select();
    }, PROMPT_FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [request]);

  if (!shown) return null;
  const title = shown.title ?? t('terminal.common.name');
  const blocked = shown.required && text.trim() === '';
  const confirm = () => {
    if (!request || (request.required && text.trim() === '')) return;
    onConfirm(text.trim(), request);
  };
  return (
    <SmallDialog
      open={request !== null}
      title={title}
      onCancel={onCancel}
      actions={
        <>
          <CancelButton onCancel={onCancel} />
          <Button variant="contained" disabled={blocked} onClick={confirm}>
            {shown.confirmLabel ?? t('terminal.common.save')}
          </Button>
        </>
      }
    >
      {shown.description !== undefined && <p className="terminais-dialog__hint">{shown.description}</p>}
      <input
        ref={field}
        className="terminais-dialog__field"
        type="text"
        value={text}
        placeholder={shown.placeholder}
        aria-label={title}
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        autoComplete="off"
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== 'Enter') return;
          event.preventDefault();
          confirm();
        }}
      />
    </SmallDialog>
  );
}
