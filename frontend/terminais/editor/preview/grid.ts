// Grids of cell texts for the sheet viewer, made from rows as a sheet reader gives them, within the
// viewer's limits; and the numbers the table shows about them.

export const MAX_ROWS = 2000;
export const MAX_COLUMNS = 200;
// One more row than is kept is read, so the viewer knows the sheet had more.
export const READ_ROWS = MAX_ROWS + 1;
export const PAGE_ROWS = 250;
const TITLE_FROM = 40;
const CLIP_FROM = 20;

export interface Grid {
  name: string;
  columns: string[];
  rows: string[][];
  truncatedRows: boolean;
  truncatedCols: boolean;
}

// Bijective base 26: 0 is "A", 25 "Z", 26 "AA".
export function columnName(index: number): string {
  let name = '';
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}

const cellText = (value: unknown): string => (value === null || value === undefined ? '' : String(value));

export function gridFromRows(name: string, source: readonly (readonly unknown[] | null | undefined)[]): Grid {
  const kept = source.filter((row): row is readonly unknown[] => Array.isArray(row) && row.some((cell) => cellText(cell) !== ''));
  const truncatedRows = kept.length > MAX_ROWS;
  const rows = truncatedRows ? kept.slice(0, MAX_ROWS) : kept;
  const widest = rows.reduce((width, row) => Math.max(width, row.length), 0);
  const truncatedCols = widest > MAX_COLUMNS;
  const width = Math.min(widest, MAX_COLUMNS);
  return {
    name,
    columns: Array.from({ length: width }, (_, index) => columnName(index)),
    rows: rows.map((row) => Array.from({ length: width }, (_, index) => cellText(row[index]))),
    truncatedRows,
    truncatedCols,
  };
}

const NUMBER = /^-?[\d.,]+%?$/;
export const looksNumeric = (cell: string): boolean => NUMBER.test(cell.trim()) && /\d/.test(cell);
export const needsTitle = (cell: string): boolean => cell.length > TITLE_FROM;
// A cell's text is cut at the column's limit of 320 px. At the table's 12 px type no character is
// much wider than 15 px, so a cell of up to 20 characters never reaches the limit and is drawn
// without a clipping box of its own, which costs the web view a layer per cell.
export const mayOverflow = (cell: string): boolean => cell.length > CLIP_FROM;

export type RowsNote =
  | { key: 'terminal.editor.showingRows'; shown: number; total: number }
  | { key: 'terminal.editor.showingRowsMore'; shown: number; total: number }
  | { key: 'terminal.editor.showingRowsColumns'; shown: number; total: number; columns: number }
  | { key: 'terminal.editor.showingRowsMoreColumns'; shown: number; total: number; columns: number };

// What the foot of the table says when rows are hidden or the sheet was cut; null when all shows.
export function rowsNote(grid: Grid, shown: number): RowsNote | null {
  const total = grid.rows.length;
  const visible = Math.min(shown, total);
  if (visible >= total && !grid.truncatedRows && !grid.truncatedCols) return null;
  if (grid.truncatedCols) {
    const key = grid.truncatedRows ? 'terminal.editor.showingRowsMoreColumns' : 'terminal.editor.showingRowsColumns';
    return { key, shown: visible, total, columns: grid.columns.length };
  }
  return { key: grid.truncatedRows ? 'terminal.editor.showingRowsMore' : 'terminal.editor.showingRows', shown: visible, total };
}

export const moreRows = (grid: Grid, shown: number): number => Math.max(0, Math.min(grid.rows.length - shown, PAGE_ROWS));
