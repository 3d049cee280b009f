// The phone's way to start an agent in a session's terminal under a chosen profile.

import { t } from '../../shared/locale';
import { invoke } from '../../shared/native';
import { useToast } from '../../shared/ui';
import type { TerminalSession } from '../runtime';
import { toWorkspaceError } from '../workspace/call';
import { AgentProfilePicker, type AgentProfileInfo } from './AgentProfilePicker';
import { CancelButton, SmallDialog } from './dialogs';

export interface ProfileLaunchDialogProps {
  session: Pick<TerminalSession, 'ptyId'> | null;
  open: boolean;
  onClose: () => void;
}

export function ProfileLaunchDialog({ session, open, onClose }: ProfileLaunchDialogProps) {
  const showToast = useToast();
  // The picker has made the profile the one new sessions use by now. The terminal id is read at
  // this moment: the terminal may have ended while the list was open.
  const launch = (profile: AgentProfileInfo) => {
    const id = session?.ptyId ?? null;
    onClose();
    if (id === null) return;
    invoke('pty_launch_agent', { id, agent: profile.agent, profile: profile.id }).catch((error: unknown) => showToast(toWorkspaceError(error).message, 'warning'));
  };
  return (
    <SmallDialog open={open && session !== null} title={t('terminal.profiles.launchHere')} onCancel={onClose} actions={<CancelButton onCancel={onClose} />}>
      {open && <AgentProfilePicker onSelected={launch} />}
    </SmallDialog>
  );
}
