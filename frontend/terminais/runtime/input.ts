// Input into sessions' terminals: what the user types reaches the process, and the views type,
// paste, drop paths and submit prompts. Outside the demo, input goes out only while this page
// holds the terminal's view lease, which it claims first (except on a phone whose desktop keeps
// terminals from phones).

import { quoteShellArg } from '../workspace/paths';
import { messageOf } from '../workspace/call';
import type { ProcessBinding } from './binding';
import type { TerminalDisplay } from './display';
import type { RuntimeContext } from './link';
import type { TerminalSession } from './session';
import { identityKey, type SessionStore } from './sessions';

// How often and how long dropped paths wait for their session's terminal to be shown.
const DELIVERY_TRIES = 40;
const DELIVERY_STEP_MS = 50;

export class TerminalInput {
  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly binding: ProcessBinding,
    private readonly display: TerminalDisplay,
  ) {}

  // Typed in the terminal.
  typed(session: TerminalSession, text: string): void {
    if (session.ptyId === null || session.status !== 'running' || session.output.replaying) return;
    if (session.attention) this.store.clearAttention(session);
    void this.sendInput(session, text);
  }

  // Only legacy mouse reports travel as bytes; other byte data has no reader on the other side.
  typedBinary(session: TerminalSession, data: string): void {
    if (!data.startsWith('\x1b[M')) return;
    if (session.ptyId === null || session.status !== 'running' || session.output.replaying) return;
    void this.sendInput(session, data, true);
  }

  async insertText(id: string, text: string): Promise<boolean> {
    const session = this.store.getSession(id);
    if (!runningWithPty(session)) return false;
    const sent = await this.sendInput(session, text);
    session.surface.focus();
    return sent;
  }

  sendKey(id: string, data: string): Promise<boolean> {
    const session = this.store.getSession(id);
    return runningWithPty(session) ? this.sendInput(session, data) : Promise.resolve(false);
  }

  pasteText(id: string, text: string): void {
    const session = this.store.getSession(id);
    if (session?.status === 'running') session.surface.paste(text);
  }

  insertPaths(id: string, paths: readonly string[]): boolean {
    const session = this.store.getSession(id);
    if (session?.status !== 'running') return false;
    // A path with a control character would run as a command line of its own.
    const clean = paths.filter((path) => typeof path === 'string' && path !== '' && !/[\x00-\x1f\x7f]/.test(path));
    if (clean.length === 0) return false;
    session.surface.paste(`${clean.map((path) => quoteShellArg(path, session.shellFlavor)).join(' ')} `);
    session.surface.focus();
    return true;
  }

  bracketedPaste(id: string): boolean {
    return this.store.getSession(id)?.surface.bracketedPaste() ?? false;
  }

  // Pastes a prompt and, once it is written, presses Enter; false when nothing was sent.
  async submitText(id: string, text: string, { enter = false }: { enter?: boolean } = {}): Promise<boolean> {
    const session = this.store.getSession(id);
    if (!runningWithPty(session) || session.output.replaying || text === '') return false;
    if (this.needsLease()) {
      try {
        await this.binding.requestTerminalControl(id);
      } catch {
        return false;
      }
      if (!session.host || !session.viewport?.owns) return false;
    }
    const before = session.lastWrite;
    session.surface.paste(text);
    const written = session.lastWrite !== before && session.lastWrite ? await session.lastWrite : false;
    if (written && enter) return this.sendInput(session, '\r');
    return written;
  }

  // Drops paths into a session that may not be shown yet: it is selected, and the paths go in once
  // its terminal is in the view.
  async deliverPaths(id: string, paths: readonly string[]): Promise<boolean> {
    const session = this.store.getSession(id);
    if (session?.status !== 'running') return false;
    this.store.selectSession(id);
    for (let attempt = 0; attempt < DELIVERY_TRIES; attempt++) {
      if (this.display.hostedId === id && session.host) return this.insertPaths(id, paths);
      await new Promise((resolve) => this.context.timers.setTimeout(() => resolve(undefined), DELIVERY_STEP_MS));
      if (session.closed) return false;
    }
    return false;
  }

  // Every write is kept as the session's last one, so a submit can wait for the paste it caused;
  // false when the lease was not had or the session was bound to another process meanwhile.
  private sendInput(session: TerminalSession, data: string, binary = false): Promise<boolean> {
    const write = (async () => {
      const identity = identityKey(session);
      if (this.needsLease()) {
        // A held lease is not claimed again: the claim measures the terminal, a layout forced on
        // every key, and the size it would send already went out with the terminal's last resize.
        if (!session.viewport?.owns) await this.binding.requestTerminalControl(session.id);
        if (identityKey(session) !== identity || !session.host || !session.viewport?.owns) return false;
      }
      if (session.ptyId === null) return false;
      const args: Record<string, unknown> = { id: session.ptyId, data };
      if (binary) args.binary = true;
      await this.context.native.invoke('pty_write', args);
      return true;
    })().catch((error: unknown) => {
      this.context.emit({ type: 'error', message: messageOf(error) });
      return false;
    });
    session.lastWrite = write;
    return write;
  }

  private needsLease(): boolean {
    return this.binding.supportsPhoneTerminal() && !this.context.demo;
  }
}

function runningWithPty(session: TerminalSession | null): session is TerminalSession {
  return session !== null && session.status === 'running' && session.ptyId !== null;
}
