import { describe, expect, it } from 'vitest';
import { moveHighlight, offeredItems, placeMenu, type MenuDirection } from '../../terminais/view/menuModel';

const WINDOW = { width: 1000, height: 700 };
const MENU = { width: 200, height: 300 };

describe('menu placement', () => {
  it.each([
    ['fits below the pointer', { x: 100, y: 100, align: 'left' as const }, WINDOW, { x: 100, y: 100 }],
    ['right aligned ends at the anchor', { x: 500, y: 100, align: 'right' as const }, WINDOW, { x: 300, y: 100 }],
    ['pushed in from the right edge', { x: 950, y: 100, align: 'left' as const }, WINDOW, { x: 792, y: 100 }],
    ['flipped above the anchor', { x: 100, y: 600, align: 'left' as const, flipOffset: 30 }, WINDOW, { x: 100, y: 270 }],
    ['flipped but kept under the top edge', { x: 100, y: 200, align: 'left' as const }, { width: 1000, height: 400 }, { x: 100, y: 8 }],
    ['kept off the left edge', { x: 50, y: 100, align: 'right' as const }, WINDOW, { x: 8, y: 100 }],
  ])('menu_leaves_the_window: %s', (_case, anchor, window, expected) => {
    expect(placeMenu(anchor, MENU, window)).toEqual(expected);
  });
});

// entry, 18 swatches (rows of six), entry, entry
const LIST = [false, ...Array<boolean>(18).fill(true), false, false];

describe('menu keyboard', () => {
  it.each<[string, number, MenuDirection, number]>([
    ['down from none starts at the top', -1, 'down', 0],
    ['up from none starts at the top', -1, 'up', 0],
    ['down from an entry', 0, 'down', 1],
    ['down a swatch row', 3, 'down', 9],
    ['down from the last row leaves the group', 15, 'down', 19],
    ['up from the first row leaves the group', 3, 'up', 0],
    ['up a swatch row', 9, 'up', 3],
    ['right along a row', 3, 'right', 4],
    ['right from the last swatch stays', 18, 'right', 18],
    ['left from the first swatch stays', 1, 'left', 1],
    ['right on an entry stays', 0, 'right', 0],
    ['down from the last entry stays', 20, 'down', 20],
    ['up from the first entry stays', 0, 'up', 0],
  ])('arrow_keys_lose_the_swatch_grid: %s', (_case, from, direction, expected) => {
    expect(moveHighlight(LIST, from, direction)).toBe(expected);
  });

  it('arrow_keys_on_an_empty_menu_highlight_something', () => {
    expect(moveHighlight([], -1, 'down')).toBe(-1);
  });
});

describe('entries of commands the build lacks', () => {
  const entry = (id: string, command?: string) => ({ id, command });
  const separator = { separator: true as const };
  it.each([
    ['nothing missing', [entry('a'), separator, entry('b', 'fs_reveal')], [], ['a', '|', 'b']],
    ['the entry goes', [entry('a'), separator, entry('b', 'fs_reveal'), entry('c')], ['fs_reveal'], ['a', '|', 'c']],
    ['a group emptied takes a separator with it', [entry('a'), separator, entry('b', 'fs_reveal'), separator, entry('c')], ['fs_reveal'], ['a', '|', 'c']],
    ['no separator first or last', [entry('b', 'fs_reveal'), separator, entry('a'), separator, entry('c', 'git_status')], ['fs_reveal', 'git_status'], ['a']],
  ])('menu_keeps_entries_or_separators_of_missing_commands: %s', (_case, items, missing, shown) => {
    const kept = offeredItems(items, (command) => !missing.includes(command));
    expect(kept.map((item) => ('separator' in item ? '|' : item.id))).toEqual(shown);
  });
});
