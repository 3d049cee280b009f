// The explorer's entry rows as the page draws them. A folder lists up to 2,500 entries at once, so
// consecutive entry rows are drawn by hand as one run, in one pass, and a change afterwards touches
// only the rows whose look changed; the tree handles their presses, clicks and menus for all of
// them. The row being renamed, which holds a field, is drawn by React from the same look.

import { t } from '../../shared/locale';
import type { GitMarks, Row } from './model';
import { iconKindOf, statusLabelKey, statusLetter } from './model';

export type EntryRowModel = Extract<Row, { type: 'entry' }>;

// What the rows show beyond their entries: the same for every row of one paint.
export interface RowDecor {
  focused: string | null;
  marks: GitMarks;
  // The folder under a drag, when it is not the root.
  dropDir: string | null;
  // Rows new in this paint, with their place in the entrance stagger.
  fresh: ReadonlyMap<string, number>;
}

export interface RowLook {
  className: string;
  title: string;
  kind: 'dir' | 'file';
  expanded: boolean | undefined;
  selected: boolean;
  newIndex: number | undefined;
  status: string | undefined;
  changedInside: boolean;
}

export function rowLook(row: EntryRowModel, decor: RowDecor, dragTitle: (name: string) => string = dragTitles()): RowLook {
  const { entry, dir, expanded, path } = row;
  const status = decor.marks.files.get(path);
  const changedInside = dir && decor.marks.dirs.has(path);
  const newIndex = decor.fresh.get(path);
  const focused = path === decor.focused;
  let className = `terminais-row terminais-row--icon-${iconKindOf(entry.name, dir, expanded)}`;
  if (newIndex !== undefined) className += ' is-new';
  if (focused) className += ' is-focused';
  if (entry.hidden) className += ' is-hidden';
  if (status) className += ` is-git is-git--${status}`;
  if (changedInside) className += ' is-git-dir';
  if (dir && decor.dropDir === path) className += ' is-drop';
  const labelKey = status ? statusLabelKey(status) : null;
  return {
    className,
    title: status ? `${entry.name}: ${labelKey ? t(labelKey) : status}` : dragTitle(entry.name),
    kind: dir ? 'dir' : 'file',
    expanded: dir ? expanded : undefined,
    selected: focused,
    newIndex,
    status,
    changedInside,
  };
}

// The drag title of the rows of one drawing: the text is looked up once and each name put in it.
function dragTitles(): (name: string) => string {
  const mark = '\u0000';
  const parts = t('terminal.explorer.dragTitle', { path: mark }).split(mark);
  return (name) => parts.join(name);
}

// Everything a row's look depends on besides its path, which also fixes its name: a row whose
// key is unchanged is left alone.
function lookKey(row: EntryRowModel, decor: RowDecor): string {
  const { path, dir, expanded } = row;
  return `${dir ? 'd' : 'f'}${expanded ? 1 : 0}${row.entry.hidden ? 1 : 0}${path === decor.focused ? 1 : 0}${dir && decor.dropDir === path ? 1 : 0}${
    dir && decor.marks.dirs.has(path) ? 1 : 0
  }|${decor.marks.files.get(path) ?? ''}|${decor.fresh.get(path) ?? ''}`;
}

interface DrawnRow {
  element: HTMLDivElement;
  // What the row shows as drawn.
  look: RowLook;
  key: string;
  // The git letter or the dot after the name.
  mark: HTMLSpanElement | null;
}

// One run's rows as drawn, by path, the blocks holding them, and the language they were drawn in.
export interface DrawnRun {
  rows: Map<string, DrawnRow>;
  blocks: HTMLDivElement[];
  // The last block when it holds fewer rows than a whole one.
  short: HTMLDivElement | null;
  locale: string;
}

// The rows of a run sit in blocks of this many, which the engine lays out and paints only while
// they are in sight (content-visibility): a folder of 2,500 entries opened costs the window the
// rows it shows, not all of them, and a block scrolled into sight lays out 50 rows.
export const ROWS_PER_BLOCK = 50;

// Sets what differs from the row's last drawing, only that: most rows just made are files, not
// selected, with no mark.
function paintRow(drawn: DrawnRow, look: RowLook): void {
  const { element } = drawn;
  const was = drawn.look;
  drawn.look = look;
  if (was.className !== look.className) element.className = look.className;
  if (was.title !== look.title) element.setAttribute('title', look.title);
  if (was.kind !== look.kind) element.setAttribute('data-kind', look.kind);
  if (was.expanded !== look.expanded) {
    if (look.expanded === undefined) element.removeAttribute('aria-expanded');
    else element.setAttribute('aria-expanded', look.expanded ? 'true' : 'false');
  }
  if (was.selected !== look.selected) element.setAttribute('aria-selected', look.selected ? 'true' : 'false');
  if (was.newIndex !== look.newIndex) {
    if (look.newIndex === undefined) element.style.removeProperty('--i');
    else element.style.setProperty('--i', String(look.newIndex));
  }
  if (was.status === look.status && was.changedInside === look.changedInside) return;
  drawn.mark?.remove();
  drawn.mark = null;
  if (look.status) {
    const letter = document.createElement('span');
    letter.className = `terminais-row__git terminais-row__git--${look.status}`;
    letter.textContent = statusLetter(look.status);
    drawn.mark = letter;
  } else if (look.changedInside) {
    const dot = document.createElement('span');
    dot.className = 'terminais-row__dot';
    dot.title = t('terminal.explorer.containsChanges');
    drawn.mark = dot;
  }
  if (drawn.mark) element.append(drawn.mark);
}

// A row as made, before its first drawing: a file, not selected, with its name.
const BLANK_LOOK: RowLook = {
  className: '',
  title: '',
  kind: 'file',
  expanded: undefined,
  selected: false,
  newIndex: undefined,
  status: undefined,
  changedInside: false,
};
let blank: HTMLDivElement | null = null;

function newRow(row: EntryRowModel): DrawnRow {
  if (!blank) {
    blank = document.createElement('div');
    blank.setAttribute('role', 'treeitem');
    blank.setAttribute('data-kind', BLANK_LOOK.kind);
    blank.setAttribute('aria-selected', 'false');
    const name = document.createElement('span');
    name.className = 'terminais-row__name';
    blank.append(name);
  }
  const element = blank.cloneNode(true) as HTMLDivElement;
  element.setAttribute('data-path', row.path);
  element.firstChild!.textContent = row.entry.name;
  return { element, look: BLANK_LOOK, key: '', mark: null };
}

// The same entries, in the same order and open state: nothing of the run to draw again.
export function sameRun(before: readonly EntryRowModel[], after: readonly EntryRowModel[]): boolean {
  if (before.length !== after.length) return false;
  for (let index = 0; index < before.length; index++) {
    const was = before[index]!;
    const now = after[index]!;
    if (was.entry !== now.entry || was.expanded !== now.expanded) return false;
  }
  return true;
}

function newBlock(): HTMLDivElement {
  const block = document.createElement('div');
  block.className = 'terminais-tree__rows';
  block.setAttribute('role', 'none');
  return block;
}

// Draws the run's rows into `holder`: the first time all at once, afterwards only the rows that
// came, went, moved or look otherwise.
export function drawRun(holder: HTMLElement, rows: readonly EntryRowModel[], decor: RowDecor, locale: string, before: DrawnRun | null): DrawnRun {
  const fresh = !before || before.locale !== locale;
  const kept = fresh ? new Map<string, DrawnRow>() : before.rows;
  const blocks = fresh ? [] : before.blocks;
  const drawn = new Map<string, DrawnRow>();
  const order: HTMLDivElement[] = [];
  const dragTitle = dragTitles();
  for (const row of rows) {
    const key = lookKey(row, decor);
    let held = kept.get(row.path);
    if (!held) held = newRow(row);
    if (held.key !== key) {
      paintRow(held, rowLook(row, decor, dragTitle));
      held.key = key;
    }
    drawn.set(row.path, held);
    order.push(held.element);
  }
  for (const [path, held] of kept) if (!drawn.has(path)) held.element.remove();
  const wanted = Math.ceil(order.length / ROWS_PER_BLOCK);
  while (blocks.length > wanted) blocks.pop()!.remove();
  if (fresh) {
    const all = document.createDocumentFragment();
    for (let at = 0; at < order.length; at += ROWS_PER_BLOCK) {
      const block = newBlock();
      block.append(...order.slice(at, at + ROWS_PER_BLOCK));
      blocks.push(block);
      all.append(block);
    }
    holder.replaceChildren(all);
  } else {
    // Block by block, each row put in its place; a row moved from a later block is taken out of
    // it here, and one that belongs further on is moved when its own block comes.
    for (let index = 0; index < wanted; index++) {
      let block = blocks[index];
      if (!block) {
        block = newBlock();
        blocks.push(block);
        holder.append(block);
      }
      let cursor = block.firstChild;
      for (const element of order.slice(index * ROWS_PER_BLOCK, (index + 1) * ROWS_PER_BLOCK)) {
        if (element === cursor) cursor = cursor.nextSibling;
        else block.insertBefore(element, cursor);
      }
    }
  }
  // A block's room before the engine has laid it out: whole blocks have it from the style sheet,
  // the last one is told how many rows it holds.
  const short = order.length % ROWS_PER_BLOCK === 0 ? null : blocks.at(-1)!;
  if (!fresh && before.short && before.short !== short) before.short.style.removeProperty('--rows');
  short?.style.setProperty('--rows', String(order.length % ROWS_PER_BLOCK));
  return { rows: drawn, blocks, short, locale };
}
