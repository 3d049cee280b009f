// The phone's session menu as a list of entries, built afresh from the session's state at every
// opening.

import { t } from '../../shared/locale';
import type { TerminalSession } from '../runtime';

export type PhoneMenuKind = 'rename' | 'subtitle' | 'color' | 'pin' | 'up' | 'down' | 'clone' | 'launch' | 'directory' | 'copy' | 'restart' | 'close';

export interface PhoneMenuEntry {
  kind: PhoneMenuKind;
  label: string;
  disabled?: boolean;
  hint?: string;
  danger?: boolean;
}

export type PhoneMenuSession = Pick<TerminalSession, 'id' | 'name' | 'subtitle' | 'pinned' | 'status' | 'activity'>;
export type CanMoveSession = (id: string, delta: number) => boolean;

export function phoneMenuEntries(session: PhoneMenuSession, canMove: CanMoveSession): PhoneMenuEntry[] {
  const running = session.status === 'running';
  const busy = session.activity?.foreground != null;
  return [
    { kind: 'rename', label: t('terminal.menu.renameSession') },
    { kind: 'subtitle', label: t(session.subtitle ? 'terminal.menu.editSubtitle' : 'terminal.menu.setSubtitle') },
    { kind: 'color', label: t('terminal.menu.sessionColor') },
    { kind: 'pin', label: t(session.pinned ? 'terminal.menu.unpin' : 'terminal.menu.pin') },
    { kind: 'up', label: t('terminal.menu.moveUp'), disabled: !canMove(session.id, -1) },
    { kind: 'down', label: t('terminal.menu.moveDown'), disabled: !canMove(session.id, 1) },
    { kind: 'clone', label: t('terminal.menu.newSessionDirectory') },
    {
      kind: 'launch',
      label: t('terminal.profiles.launchHere'),
      disabled: !running || busy,
      ...(busy ? { hint: t('terminal.profiles.launchBusy') } : {}),
    },
    { kind: 'directory', label: t('terminal.menu.changeFolder'), disabled: !running },
    { kind: 'copy', label: t('terminal.explorer.copyPath') },
    { kind: 'restart', label: t('terminal.menu.restartTerminal') },
    { kind: 'close', label: t('terminal.menu.closeSession'), danger: true },
  ];
}
