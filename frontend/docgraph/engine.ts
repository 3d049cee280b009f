// The engine's face: one controller per terminal session, kept while the session exists, and the
// operations the panel calls, each taking the session id first.

import { DocGraphController, type ViewCallbacks } from './controller';
import type { DocGraphHost } from './host';
import type { View } from './layout';
import { makeBootId } from './scheduler';

export class DocGraphEngine {
  private readonly controllers = new Map<string, DocGraphController>();
  private readonly bootId = makeBootId();

  constructor(private readonly host: DocGraphHost) {
    host.onSessionClosed((id) => this.disposeSession(id));
  }

  getController(sessionId: string): DocGraphController {
    const kept = this.controllers.get(sessionId);
    if (kept) return kept;
    const controller = new DocGraphController(sessionId, this.host, this.bootId);
    if (this.host.getSession(sessionId)) this.controllers.set(sessionId, controller);
    return controller;
  }

  peekController(sessionId: string): DocGraphController | null {
    return this.controllers.get(sessionId) ?? null;
  }

  attach(sessionId: string, callbacks: ViewCallbacks): DocGraphController {
    const controller = this.getController(sessionId);
    // An attached controller is always found again by `detach`, so its listeners never outlive
    // the panel, even for a session the store no longer knows.
    this.controllers.set(sessionId, controller);
    controller.attach(callbacks);
    return controller;
  }

  detach(sessionId: string): void {
    this.peekController(sessionId)?.detach();
  }

  disposeSession(sessionId: string): void {
    this.peekController(sessionId)?.dispose();
    this.controllers.delete(sessionId);
  }

  syncRoot(sessionId: string): void {
    this.getController(sessionId).syncRoot();
  }

  refresh(sessionId: string): void {
    this.peekController(sessionId)?.scanNow();
  }

  confirmBroad(sessionId: string): void {
    this.peekController(sessionId)?.confirmBroad();
  }

  toggle(sessionId: string, id: string): void {
    this.peekController(sessionId)?.toggle(id);
  }

  select(sessionId: string, id: string | null, options: { keyboard?: boolean } = {}): void {
    this.peekController(sessionId)?.select(id, options);
  }

  reveal(sessionId: string, id: string, options: { focus?: boolean } = {}): boolean {
    return this.peekController(sessionId)?.reveal(id, options) ?? false;
  }

  expandAll(sessionId: string): void {
    this.peekController(sessionId)?.expandAll();
  }

  collapseAll(sessionId: string): void {
    this.peekController(sessionId)?.collapseAll();
  }

  regroupColors(sessionId: string): void {
    this.peekController(sessionId)?.regroupColors();
  }

  setQuery(sessionId: string, text: string): void {
    this.peekController(sessionId)?.setQuery(text);
  }

  setView(sessionId: string, view: View, options: { byUser?: boolean } = {}): void {
    this.peekController(sessionId)?.setView(view, options);
  }

  fitToArea(target: string | DocGraphController, options: { animate?: boolean } = {}): void {
    (typeof target === 'string' ? this.peekController(target) : target)?.fitToArea(options);
  }

  dragStart(sessionId: string, id: string): boolean {
    return this.peekController(sessionId)?.dragStart(id) ?? false;
  }

  dragMove(sessionId: string, dx: number, dy: number): void {
    this.peekController(sessionId)?.dragMove(dx, dy);
  }

  dragEnd(sessionId: string): void {
    this.peekController(sessionId)?.dragEnd();
  }

  pathToRoot(sessionId: string, id: string): Set<string> | null {
    return this.peekController(sessionId)?.pathToRoot(id) ?? null;
  }

  watchCount(): number {
    let count = 0;
    for (const controller of this.controllers.values()) count += controller.watched.size;
    return count;
  }

  debugCounts() {
    const all = [...this.controllers.values()];
    return {
      controllers: all.length,
      attached: all.filter((controller) => controller.attached).length,
      loops: all.filter((controller) => controller.looping).length,
      watched: this.watchCount(),
    };
  }
}
