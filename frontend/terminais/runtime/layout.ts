// The Terminals view's layout as the runtime keeps it: read once from storage, every change
// checked against its bounds, written back (focus mode excepted) and told to its subscribers.

import { guarded } from '../../shared/guarded';
import { checkLayout, loadLayout, writeLayout, type StorageArea, type TerminalLayout } from './store';

export class LayoutStore {
  private layout: TerminalLayout;
  private readonly listeners = new Set<(layout: TerminalLayout) => void>();

  constructor(
    private readonly area: StorageArea | null | undefined,
    // Called after the subscribers when the font size changed.
    private readonly fontChanged: () => void,
  ) {
    this.layout = loadLayout(area);
  }

  get(): TerminalLayout {
    return this.layout;
  }

  update(partial: Partial<TerminalLayout>): TerminalLayout {
    const focus = typeof partial.focus === 'boolean' ? partial.focus : this.layout.focus;
    const next = checkLayout({ ...this.layout, ...partial }, focus);
    const differs = (Object.keys(next) as (keyof TerminalLayout)[]).some((key) => next[key] !== this.layout[key]);
    if (!differs) return this.layout;
    const fontChanged = next.fontSize !== this.layout.fontSize;
    this.layout = next;
    writeLayout(next, this.area);
    for (const listener of [...this.listeners]) guarded('[terminais/layout]', () => listener(next));
    if (fontChanged) this.fontChanged();
    return next;
  }

  subscribe(listener: (layout: TerminalLayout) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}
