// The phone's permission gate, which every remote command passes before it is sent: reading is
// free, typing into a terminal needs one approval per terminal (shared by every write that waits
// for it), ending a terminal and changing the computer ask every time, and anything else never
// leaves the phone. The gate is the user's confirmation; what the phone may do at all is enforced
// by the desktop's bridge, which knows only the same commands.

import { t } from '../locale';
import { BridgeClientError } from './bridge';
import type { ApprovalLevel, SensitiveReason } from './shell';

export type CommandLevel = 'read' | 'terminal' | 'action' | 'session';

export const phoneCommandLevels: Readonly<Record<string, CommandLevel>> = Object.freeze({
  pty_list: 'read',
  pty_metrics: 'read',
  ai_usage: 'read',
  pty_attach: 'read',
  pty_ack: 'read',
  list_repo_dirs: 'read',
  pty_view_renew: 'read',
  pty_view_release: 'read',
  pty_files_list: 'read',
  pty_file_read: 'read',
  agent_profiles: 'read',
  pty_write: 'terminal',
  pty_view_claim: 'terminal',
  pty_launch_agent: 'terminal',
  pty_kill: 'action',
  pty_spawn: 'session',
  pty_presentation: 'session',
  list_dirs: 'session',
  agent_profile_select: 'session',
  agent_profile_create: 'session',
});

export interface GateLinks {
  requireSensitive(level: ApprovalLevel, reason: SensitiveReason): Promise<void>;
  onLock(listener: () => void): () => void;
}

function terminalIdOf(args: unknown): unknown {
  return typeof args === 'object' && args !== null ? (args as { id?: unknown }).id : undefined;
}

export class SensitiveGate {
  private readonly approved = new Set<unknown>();
  private readonly inProgress = new Map<unknown, Promise<void>>();
  private lockEpoch = 0;
  private readonly stopLock: () => void;

  constructor(private readonly links: GateLinks) {
    this.stopLock = links.onLock(() => this.reset());
  }

  async authorize(command: string, args: unknown): Promise<void> {
    const level = Object.hasOwn(phoneCommandLevels, command) ? phoneCommandLevels[command] : undefined;
    switch (level) {
      case 'read':
        return;
      case 'terminal':
        return this.terminalInput(terminalIdOf(args));
      case 'action':
        await this.links.requireSensitive('action', 'terminal_close');
        this.approved.delete(terminalIdOf(args));
        return;
      case 'session':
        return this.links.requireSensitive('session', 'computer_change');
      default:
        throw new BridgeClientError('MOBILE_READ_ONLY', t('shared.bridge.readOnly'));
    }
  }

  // Forgets every approval; one still being asked for fails when it is given.
  reset(): void {
    this.lockEpoch++;
    this.approved.clear();
    this.inProgress.clear();
  }

  dispose(): void {
    this.stopLock();
    this.reset();
  }

  private terminalInput(id: unknown): Promise<void> {
    if (this.approved.has(id)) return Promise.resolve();
    const running = this.inProgress.get(id);
    if (running) return running;
    const epoch = this.lockEpoch;
    const approval = this.links.requireSensitive('action', 'terminal_input').then(() => {
      if (this.lockEpoch !== epoch) throw new BridgeClientError('session_locked', t('shared.bridge.sessionLocked'));
      this.approved.add(id);
    });
    const settled = () => {
      if (this.inProgress.get(id) === approval) this.inProgress.delete(id);
    };
    approval.then(settled, settled);
    this.inProgress.set(id, approval);
    return approval;
  }
}
