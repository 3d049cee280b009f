import { describe, expect, it } from 'vitest';
import { columnName, gridFromRows, looksNumeric, moreRows, rowsNote } from '../../terminais/editor/preview/grid';

describe('sheet grids', () => {
  it.each([
    [0, 'A'],
    [25, 'Z'],
    [26, 'AA'],
    [51, 'AZ'],
    [52, 'BA'],
    [199, 'GR'],
    [701, 'ZZ'],
    [702, 'AAA'],
  ])('column_%i_is_not_named_%s', (index, name) => expect(columnName(index)).toBe(name));

  it('wide_sheet_keeps_more_than_200_columns', () => {
    const grid = gridFromRows('wide', [Array.from({ length: 300 }, (_, index) => index), ['x']]);
    expect(grid.columns).toHaveLength(200);
    expect(grid.columns.at(-1)).toBe('GR');
    expect(grid.truncatedCols).toBe(true);
    expect(grid.rows[1]).toHaveLength(200);
    expect(rowsNote(grid, 250)).toEqual({ key: 'terminal.editor.showingRowsColumns', shown: 2, total: 2, columns: 200 });
  });

  it('long_sheet_keeps_every_row_or_drops_blank_ones_late', () => {
    const source = [['a', 1], ['', ''], null, ...Array.from({ length: 2500 }, (_, index) => [`r${index}`, null])];
    const grid = gridFromRows('long', source);
    expect(grid.rows).toHaveLength(2000);
    expect(grid.rows[0]).toEqual(['a', '1']);
    expect(grid.rows[1]).toEqual(['r0', '']);
    expect(grid.truncatedRows).toBe(true);
    expect(rowsNote(grid, 250)).toEqual({ key: 'terminal.editor.showingRowsMore', shown: 250, total: 2000 });
    expect(moreRows(grid, 250)).toBe(250);
    expect(moreRows(grid, 1900)).toBe(100);
  });

  it('small_sheet_shows_a_note', () => {
    const grid = gridFromRows('small', [['a'], ['b']]);
    expect(rowsNote(grid, 250)).toBeNull();
    expect(moreRows(grid, 250)).toBe(0);
  });

  it.each([
    ['12', true],
    ['-3,5', true],
    ['45%', true],
    [' 1.234,56 ', true],
    ['1e3', false],
    ['.', false],
    ['abc', false],
  ])('cell_%s_numeric_is_not_%s', (cell, numeric) => expect(looksNumeric(cell)).toBe(numeric));
});
