// Showing terminals: which session's terminal the view hosts (one at a time, the others parked
// with their screens intact), whether the view is mounted and visible, and the terminal's focus,
// scrolling and renderer as the views ask for them.

import { messageOf } from '../workspace/call';
import type { ProcessBinding } from './binding';
import type { FeatureHooks } from './handoffs';
import type { RuntimeContext } from './link';
import type { TerminalSession } from './session';
import type { SessionStore } from './sessions';

export interface DisplayLinks {
  // The view was mounted: the metrics loop runs while it is.
  mounted(): void;
  renderer(): { gpu: string; software: boolean };
}

export class TerminalDisplay {
  private viewMounted = false;
  private viewVisible = false;
  private hosted: string | null = null;

  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly binding: ProcessBinding,
    private readonly hooks: FeatureHooks,
    private readonly links: DisplayLinks,
  ) {}

  get hostedId(): string | null {
    return this.hosted;
  }

  // Whether the Terminals view is mounted and the document visible.
  shown(): boolean {
    return this.viewMounted && this.viewVisible;
  }

  hostTerminal(id: string, element: HTMLElement): void {
    const session = this.store.getSession(id);
    if (!session) return;
    const previous = this.store.getSession(this.hosted);
    if (previous && previous !== session) this.park(previous);
    session.surface.mount(element);
    session.host = element;
    this.hosted = session.id;
    if (!this.context.phone) session.surface.setGpu(true);
    this.binding.fitSession(session);
    if (!this.context.phone && this.store.selectedId === session.id) session.surface.focus();
    if (session.status === 'disconnected' && session.ptyId !== null && !session.spawning) void this.binding.attachProcess(session);
    // A phone takes the terminal it shows (a re-attach claims once it is bound).
    else if (this.context.phone && session.status === 'running') {
      this.binding.requestTerminalControl(session.id).catch((error: unknown) => this.context.emit({ type: 'error', message: messageOf(error) }));
    }
  }

  // A shown terminal whose emulator came only now is fitted and, on a phone, claimed: neither
  // could measure it before.
  surfaceReady(session: TerminalSession): void {
    if (!session.host || this.hosted !== session.id) return;
    this.binding.fitSession(session);
    if (this.context.phone && session.status === 'running') {
      this.binding.requestTerminalControl(session.id).catch((error: unknown) => this.context.emit({ type: 'error', message: messageOf(error) }));
    }
  }

  releaseTerminal(id: string): void {
    const session = this.store.getSession(id);
    if (session) this.park(session);
  }

  // A closed session is hosted no more.
  forget(id: string): void {
    if (this.hosted === id) this.hosted = null;
  }

  setViewMounted(mounted: boolean): void {
    this.viewMounted = mounted;
    this.viewVisible = mounted && this.context.signals.documentVisible();
    this.hooks.visibility(this.viewVisible);
    if (mounted) {
      this.links.mounted();
      this.store.clearSelectedAttentionInView();
    }
  }

  // The document was shown or hidden, or the window gained or lost focus.
  pageChanged(): void {
    const visible = this.viewMounted && this.context.signals.documentVisible();
    if (visible !== this.viewVisible) this.hooks.visibility(visible);
    this.viewVisible = visible;
    if (!visible) this.releaseViews();
    // The renewals that waited while nobody was at the window go on.
    else if (this.context.signals.windowFocused()) {
      for (const session of this.store.sessions.values()) session.viewport?.wake();
    }
    this.store.clearSelectedAttentionInView();
  }

  // Every terminal this page holds goes back to the other viewer (the phone app was locked).
  releaseViews(): void {
    for (const session of this.store.sessions.values()) session.viewport?.release();
  }

  focusTerminal(id: string | null = this.store.selectedId): void {
    const session = this.store.getSession(id);
    if (session?.host) session.surface.focus();
  }

  terminalHasFocus(id: string | null = this.store.selectedId): boolean {
    return this.store.getSession(id)?.surface.hasFocus() ?? false;
  }

  watchTail(id: string, listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void {
    return this.store.getSession(id)?.surface.watchTail(listener) ?? (() => {});
  }

  scrollToBottom(id: string): void {
    this.store.getSession(id)?.surface.scrollToBottom();
  }

  terminalRenderer(): { webgl: boolean; gpu: string; software: boolean } {
    return { webgl: this.store.getSession(this.hosted)?.surface.gpu ?? false, ...this.links.renderer() };
  }

  private park(session: TerminalSession): void {
    session.viewport?.release();
    // Parked first, so the renderer that takes over from the GPU one keeps the blink it gets.
    session.surface.mount(null);
    session.surface.setGpu(false);
    session.host = null;
    if (this.hosted === session.id) this.hosted = null;
  }
}
