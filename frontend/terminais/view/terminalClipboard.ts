// Copying a terminal's selection and pasting into it, as the keys and the terminal's menu do it,
// with the notices that tell how it went.

import { t } from '../../shared/locale';
import { useToast } from '../../shared/ui';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { copyText, readClipboardText } from './clipboard';

export interface TerminalClipboard {
  copy(session: TerminalSession): void;
  paste(session: TerminalSession): void;
}

export function useTerminalClipboard(runtime: TerminalRuntime): TerminalClipboard {
  const toast = useToast();
  return {
    copy(session) {
      const selection = session.surface.selection();
      if (selection === '') {
        toast(t('terminal.common.nothingSelected'), 'info');
        return;
      }
      void copyText(selection).then((copied) =>
        copied ? toast(t('terminal.common.selectionCopied'), 'success') : toast(t('terminal.common.copyFailed'), 'warning'),
      );
    },
    paste(session) {
      void readClipboardText().then((text) => {
        if (text === null) toast(t('terminal.common.pasteFailed'), 'warning');
        else if (text !== '') runtime.pasteText(session.id, text);
      });
    },
  };
}
