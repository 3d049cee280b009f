// The geometry and keyboard moves of the context menu, apart from its drawing.

export interface MenuPlacementAnchor {
  x: number;
  y: number;
  align: 'left' | 'right';
  flipOffset?: number;
}

export interface Size {
  width: number;
  height: number;
}

// Kept between the menu and every window edge.
export const MENU_INSET = 8;
export const SWATCHES_PER_ROW = 6;

// Where the menu's top left corner goes so that it stays inside the window: pushed in from the
// right edge, and flipped above its anchor when it would run past the bottom.
export function placeMenu(anchor: MenuPlacementAnchor, menu: Size, window: Size): { x: number; y: number } {
  let x = anchor.align === 'right' ? anchor.x - menu.width : anchor.x;
  let y = anchor.y;
  if (x + menu.width > window.width - MENU_INSET) x = window.width - MENU_INSET - menu.width;
  if (y + menu.height > window.height - MENU_INSET) y = Math.max(MENU_INSET, anchor.y - menu.height - (anchor.flipOffset ?? 0));
  if (x < MENU_INSET) x = MENU_INSET;
  return { x, y };
}

export type MenuDirection = 'up' | 'down' | 'left' | 'right';

// The highlight after an arrow key over the navigable items (entries and single swatches, in
// order); `swatch` tells which of them are swatches. −1 is no highlight. Swatches sit in rows, so
// up and down move a whole row inside a group and leave the group past its first or last row;
// left and right move only between swatches.
export function moveHighlight(swatch: readonly boolean[], highlight: number, direction: MenuDirection): number {
  const count = swatch.length;
  if (count === 0) return -1;
  const isSwatch = (index: number) => index >= 0 && index < count && swatch[index] === true;
  const within = (index: number) => Math.max(0, Math.min(count - 1, index));
  if (direction === 'left' || direction === 'right') {
    const step = direction === 'right' ? 1 : -1;
    return isSwatch(highlight) && isSwatch(highlight + step) ? highlight + step : highlight;
  }
  // From no highlight both directions start at the top: a menu that opens with a colour grid
  // would otherwise jump straight to its second row.
  if (highlight < 0) return 0;
  const step = direction === 'down' ? 1 : -1;
  if (!isSwatch(highlight)) return within(highlight + step);
  const row = highlight + step * SWATCHES_PER_ROW;
  if (isSwatch(row)) return row;
  let edge = highlight;
  while (isSwatch(edge + step)) edge += step;
  return within(edge + step);
}

const commandOf = (item: object): string | undefined => ('command' in item && typeof item.command === 'string' ? item.command : undefined);
const isSeparatorItem = (item: object | undefined): boolean => item !== undefined && 'separator' in item && item.separator === true;

// The items a menu shows: entries whose command `carries` denies are left out, and so are the
// separators that would then stand first, last or next to another one.
export function offeredItems<Item extends object>(items: readonly Item[], carries: (command: string) => boolean): Item[] {
  const kept = items.filter((item) => {
    const command = commandOf(item);
    return command === undefined || carries(command);
  });
  const shown: Item[] = [];
  for (const item of kept) {
    if (isSeparatorItem(item) && (shown.length === 0 || isSeparatorItem(shown.at(-1)))) continue;
    shown.push(item);
  }
  while (isSeparatorItem(shown.at(-1))) shown.pop();
  return shown;
}
