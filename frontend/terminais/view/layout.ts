// Which columns of the Terminals view are shown, how wide they are, and focus mode.
//
// A column is hidden by its stored flag, by focus mode, or by a window too narrow for it. The
// narrow-window collapse lives only in memory: it never touches the stored flags, so widening the
// window again brings back exactly what the user had chosen.

import { LAYOUT_BOUNDS, type TerminalLayout } from '../runtime';

export type Panel = 'sessions' | 'explorer';

// Below these widths of the view the column folds away by itself.
export const COLLAPSE_BELOW: Readonly<Record<Panel, number>> = { sessions: 720, explorer: 980 };

export interface AutoCollapse {
  sessions: boolean;
  explorer: boolean;
  // The user asked to see the column although the width folded it.
  shown: Readonly<Record<Panel, boolean>>;
}

export const NO_AUTO_COLLAPSE: AutoCollapse = { sessions: false, explorer: false, shown: { sessions: false, explorer: false } };

const STORED_FLAG = { sessions: 'sessionsCollapsed', explorer: 'explorerCollapsed' } as const;
const NOTICED_FLAG = { sessions: 'noticedSessions', explorer: 'noticedExplorer' } as const;

// The record for a new view width; the same record when nothing crossed a threshold. A panel whose
// threshold was crossed forgets that the user had asked to see it.
export function collapseForWidth(record: AutoCollapse, width: number): AutoCollapse {
  let next = record;
  for (const panel of ['sessions', 'explorer'] as const) {
    const narrow = width < COLLAPSE_BELOW[panel];
    if (narrow === next[panel]) continue;
    next = { ...next, [panel]: narrow, shown: { ...next.shown, [panel]: false } };
  }
  return next;
}

export function withShown(record: AutoCollapse, panel: Panel, shown: boolean): AutoCollapse {
  return record.shown[panel] === shown ? record : { ...record, shown: { ...record.shown, [panel]: shown } };
}

function collapsedApartFromFocus(panel: Panel, layout: TerminalLayout, auto: AutoCollapse): boolean {
  return layout[STORED_FLAG[panel]] || (auto[panel] && !auto.shown[panel]);
}

export function isCollapsed(panel: Panel, layout: TerminalLayout, auto: AutoCollapse): boolean {
  return layout.focus || collapsedApartFromFocus(panel, layout, auto);
}

// What a toggle (shortcut or palette) asks for: to show a hidden column, else to hide it. Focus
// mode is left out of the question: there both columns are hidden whatever the flags say, and a
// toggle then flips what will show once focus mode ends.
export function toggleWantsShown(panel: Panel, layout: TerminalLayout, auto: AutoCollapse): boolean {
  return collapsedApartFromFocus(panel, layout, auto);
}

export interface ColumnChange {
  layout: Partial<TerminalLayout>;
  // Hiding the column for the first time ever: the one-time notice is due.
  notice: boolean;
}

export function columnChange(panel: Panel, show: boolean, layout: TerminalLayout): ColumnChange {
  const change: Partial<TerminalLayout> = { [STORED_FLAG[panel]]: !show };
  const notice = !show && !layout[NOTICED_FLAG[panel]];
  if (notice) change[NOTICED_FLAG[panel]] = true;
  return { layout: change, notice };
}

// Column widths. Dragging the sessions splitter right widens the sessions column; dragging the
// explorer splitter left widens the explorer, which sits to its right.
const WIDTH_FIELD = { sessions: 'sessionsWidth', explorer: 'explorerWidth' } as const;
const GROWS_WITH = { sessions: 1, explorer: -1 } as const;

export const WIDTH_PROPERTY: Readonly<Record<Panel, string>> = { sessions: '--terminais-sessions', explorer: '--terminais-explorer' };

export function widthOf(panel: Panel, layout: TerminalLayout): number {
  return layout[WIDTH_FIELD[panel]];
}

export function draggedWidth(panel: Panel, start: number, offset: number): number {
  const { min, max } = LAYOUT_BOUNDS[WIDTH_FIELD[panel]];
  return Math.min(max, Math.max(min, start + GROWS_WITH[panel] * offset));
}

// The change for an arrow key on the splitter; the store clamps it.
export function steppedWidth(panel: Panel, layout: TerminalLayout, delta: number): Partial<TerminalLayout> {
  return { [WIDTH_FIELD[panel]]: widthOf(panel, layout) + GROWS_WITH[panel] * delta };
}

export function widthChange(panel: Panel, width: number): Partial<TerminalLayout> {
  return { [WIDTH_FIELD[panel]]: width };
}

export function defaultWidth(panel: Panel): Partial<TerminalLayout> {
  return { [WIDTH_FIELD[panel]]: LAYOUT_BOUNDS[WIDTH_FIELD[panel]].fallback };
}

// A width read back from the live style property ("248px"), or null when there is none.
export function parseWidth(text: string): number | null {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : null;
}

// Focus mode hides both columns and the desktop shell's sidebar. Leaving it gives the sidebar back
// only when it was shown on entering, so a sidebar the user had hidden stays hidden.
export interface SidebarControl {
  isSidebarHidden(): boolean;
  setSidebarHidden(hidden: boolean): void;
}

export interface LayoutControl {
  getLayout(): TerminalLayout;
  updateLayout(partial: Partial<TerminalLayout>): TerminalLayout;
}

export class FocusMode {
  private sidebarWasHidden = false;

  constructor(
    private readonly sidebar: SidebarControl,
    private readonly store: LayoutControl,
  ) {}

  enter(): void {
    if (this.store.getLayout().focus) return;
    this.sidebarWasHidden = this.sidebar.isSidebarHidden();
    this.sidebar.setSidebarHidden(true);
    this.store.updateLayout({ focus: true });
  }

  leave(): void {
    if (!this.store.getLayout().focus) return;
    this.store.updateLayout({ focus: false });
    if (!this.sidebarWasHidden) this.sidebar.setSidebarHidden(false);
  }

  toggle(): void {
    if (this.store.getLayout().focus) this.leave();
    else this.enter();
  }
}
