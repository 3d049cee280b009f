import { describe, expect, it } from 'vitest';
import { checkLayout, defaultLayout, type TerminalLayout } from '../../terminais/runtime/store';
import {
  FocusMode,
  NO_AUTO_COLLAPSE,
  collapseForWidth,
  columnChange,
  draggedWidth,
  isCollapsed,
  toggleWantsShown,
  withShown,
  type AutoCollapse,
} from '../../terminais/view/layout';

// The layout store as the runtime keeps it: every change clamped, focus never read back.
class LayoutStore {
  layout: TerminalLayout = defaultLayout();
  getLayout = () => this.layout;
  updateLayout = (partial: Partial<TerminalLayout>) => {
    this.layout = checkLayout({ ...this.layout, ...partial }, partial.focus ?? this.layout.focus);
    return this.layout;
  };
}

class Sidebar {
  constructor(public hidden: boolean) {}
  isSidebarHidden = () => this.hidden;
  setSidebarHidden = (hidden: boolean) => {
    this.hidden = hidden;
  };
}

// A toggle as the shortcuts run it: show a hidden column, hide a shown one.
function toggle(store: LayoutStore, auto: AutoCollapse, panel: 'sessions' | 'explorer'): AutoCollapse {
  const show = toggleWantsShown(panel, store.layout, auto);
  store.updateLayout(columnChange(panel, show, store.layout).layout);
  return withShown(auto, panel, show);
}

describe('automatic collapse', () => {
  it('narrow_window_writes_the_stored_explorer_flag', () => {
    const store = new LayoutStore();
    let auto = collapseForWidth(NO_AUTO_COLLAPSE, 900);
    expect(isCollapsed('explorer', store.layout, auto)).toBe(true);
    expect(isCollapsed('sessions', store.layout, auto)).toBe(false);
    expect(store.layout.explorerCollapsed).toBe(false);

    // The shortcut shows it for now, still without touching the stored flag.
    auto = toggle(store, auto, 'explorer');
    expect(isCollapsed('explorer', store.layout, auto)).toBe(false);
    expect(store.layout.explorerCollapsed).toBe(false);

    // Widening past the threshold and narrowing again folds it away again.
    auto = collapseForWidth(collapseForWidth(auto, 1200), 900);
    expect(isCollapsed('explorer', store.layout, auto)).toBe(true);
    expect(store.layout.explorerCollapsed).toBe(false);
  });

  it.each([
    { width: 1200, sessions: false, explorer: false },
    { width: 980, sessions: false, explorer: false },
    { width: 979, sessions: false, explorer: true },
    { width: 720, sessions: false, explorer: true },
    { width: 719, sessions: true, explorer: true },
  ])('threshold_off_by_one: $width px', ({ width, sessions, explorer }) => {
    const auto = collapseForWidth(NO_AUTO_COLLAPSE, width);
    expect({ sessions: auto.sessions, explorer: auto.explorer }).toEqual({ sessions, explorer });
  });

  it('resize_within_a_band_forgets_what_the_user_showed', () => {
    const shown = withShown(collapseForWidth(NO_AUTO_COLLAPSE, 900), 'explorer', true);
    expect(collapseForWidth(shown, 850)).toBe(shown);
  });
});

describe('column toggles', () => {
  it('hiding_notice_comes_back_after_the_first_time', () => {
    const store = new LayoutStore();
    const first = columnChange('sessions', false, store.layout);
    expect(first.notice).toBe(true);
    store.updateLayout(first.layout);
    store.updateLayout(columnChange('sessions', true, store.layout).layout);
    expect(columnChange('sessions', false, store.layout).notice).toBe(false);
    expect(columnChange('explorer', false, store.layout).notice).toBe(true);
  });

  it('toggles_in_focus_mode_show_a_column', () => {
    const store = new LayoutStore();
    const focus = new FocusMode(new Sidebar(false), store);
    focus.enter();
    let auto = NO_AUTO_COLLAPSE;
    auto = toggle(store, auto, 'explorer');
    auto = toggle(store, auto, 'sessions');
    expect(store.layout).toMatchObject({ explorerCollapsed: true, sessionsCollapsed: true });
    expect(isCollapsed('explorer', store.layout, auto) && isCollapsed('sessions', store.layout, auto)).toBe(true);

    auto = toggle(store, auto, 'explorer');
    expect(store.layout.explorerCollapsed).toBe(false);
    expect(isCollapsed('explorer', store.layout, auto)).toBe(true);

    focus.leave();
    expect(isCollapsed('explorer', store.layout, auto)).toBe(false);
    expect(isCollapsed('sessions', store.layout, auto)).toBe(true);
  });
});

describe('focus mode', () => {
  it.each([
    { case: 'shown before', hiddenBefore: false },
    { case: 'hidden before', hiddenBefore: true },
  ])('leaving_focus_changes_the_sidebar_the_user_had: $case', ({ hiddenBefore }) => {
    const store = new LayoutStore();
    const sidebar = new Sidebar(hiddenBefore);
    const focus = new FocusMode(sidebar, store);
    focus.enter();
    expect(sidebar.hidden).toBe(true);
    expect(store.layout.focus).toBe(true);
    focus.leave();
    expect(sidebar.hidden).toBe(hiddenBefore);
    expect(store.layout.focus).toBe(false);
  });

  it('leaving_focus_twice_shows_a_sidebar_hidden_since', () => {
    const store = new LayoutStore();
    const sidebar = new Sidebar(false);
    const focus = new FocusMode(sidebar, store);
    focus.enter();
    focus.leave();
    sidebar.hidden = true;
    focus.leave();
    expect(sidebar.hidden).toBe(true);
  });
});

describe('column widths', () => {
  it.each([
    { panel: 'sessions', start: 240, offset: 50, width: 290 },
    { panel: 'sessions', start: 240, offset: 500, width: 360 },
    { panel: 'sessions', start: 240, offset: -500, width: 200 },
    { panel: 'explorer', start: 260, offset: -50, width: 310 },
    { panel: 'explorer', start: 260, offset: -500, width: 440 },
    { panel: 'explorer', start: 260, offset: 500, width: 220 },
  ] as const)('drag_escapes_the_column_bounds: $panel from $start by $offset', ({ panel, start, offset, width }) => {
    expect(draggedWidth(panel, start, offset)).toBe(width);
  });
});
