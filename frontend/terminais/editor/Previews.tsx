// The previews of the editor: rendered Markdown, the HTML frame, sheet grids, converted Word
// documents, PDF frames, and the viewer bar above the viewers.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { getLocale, t } from '../../shared/locale';
import { baseName, openExternal, parentPath, previewUrlFor } from '../../shared/native';
import { relativeInside } from '../workspace';
import { convertsToPdf } from './kinds';
import { looksNumeric, mayOverflow, moreRows, needsTitle, PAGE_ROWS, rowsNote, type Grid } from './preview/grid';
import { renderMarkdown } from './preview/markdown';
import type { Viewer } from './preview/viewers';
import { contentOf, type FileTab } from './tab';

// Bytes as the viewer bar writes them: B, whole KB, MB with one decimal, GB with two.
export function formatBytes(bytes: number, locale: string = getLocale()): string {
  const number = (value: number, digits: number) => value.toLocaleString(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  if (bytes < 1024) return `${number(bytes, 0)} B`;
  if (bytes < 1024 ** 2) return `${number(Math.floor(bytes / 1024), 0)} KB`;
  if (bytes < 1024 ** 3) return `${number(bytes / 1024 ** 2, 1)} MB`;
  return `${number(bytes / 1024 ** 3, 2)} GB`;
}

// Links inside shown documents never navigate the page; web links open outside it.
function keepLinks(event: MouseEvent) {
  const link = (event.target as Element).closest('a');
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute('href') ?? '';
  if (/^https?:\/\//i.test(href)) void openExternal(href);
}

export function MarkdownPreview({ tab }: { tab: FileTab }) {
  const html = useMemo(() => renderMarkdown(contentOf(tab)), [tab, tab.previewNonce]);
  return <div className="terminais-md terminais-preview" onClick={keepLinks} dangerouslySetInnerHTML={{ __html: html }} />;
}

export function DocPreview({ html }: { html: string }) {
  return <div className="terminais-md terminais-doc terminais-preview" onClick={keepLinks} dangerouslySetInnerHTML={{ __html: html }} />;
}

// The file through the preview address, so its relative links resolve inside the project; without
// an address, the editor text in a frame that cannot reach this page.
export function HtmlPreview({ tab, root }: { tab: FileTab; root: string }) {
  const path = tab.path;
  const [address, setAddress] = useState<{ for: string; url: string | null } | null>(null);
  const frameRoot = path && relativeInside(root, path) !== null ? root : (parentPath(path ?? '') ?? '');
  const key = `${frameRoot}|${path}`;
  useEffect(() => {
    let gone = false;
    if (!path) {
      setAddress({ for: key, url: null });
      return;
    }
    const relative = relativeInside(frameRoot, path) ?? baseName(path);
    previewUrlFor(frameRoot, relative)
      .catch(() => null)
      .then((url) => !gone && setAddress({ for: key, url }));
    return () => {
      gone = true;
    };
  }, [key, path, frameRoot]);
  if (!address || address.for !== key) return <div className="terminais-preview terminais-preview--frame" />;
  const title = t('terminal.editor.previewOf', { name: tab.name });
  return address.url ? (
    <iframe
      key={tab.previewNonce}
      className="terminais-frame"
      title={title}
      src={address.url}
      sandbox="allow-same-origin allow-scripts allow-forms allow-popups"
    />
  ) : (
    <iframe key={tab.previewNonce} className="terminais-frame" title={title} srcDoc={contentOf(tab)} sandbox="allow-scripts allow-forms" />
  );
}

export function PdfFrame({ tab, url }: { tab: FileTab; url: string }) {
  return <iframe className="terminais-frame terminais-frame--pdf" title={t('terminal.editor.previewOf', { name: tab.name })} src={url} />;
}

// The table's rows are written into its body in one pass over the cells, without a component
// each: a page holds up to 250 rows of 200 cells. Showing more rows appends the next page.
function writeRows(body: HTMLTableSectionElement, rows: readonly string[][], from: number, to: number): void {
  const page = document.createDocumentFragment();
  for (let at = from; at < to; at++) {
    const line = document.createElement('tr');
    const number = document.createElement('th');
    number.className = 'terminais-sheet__row';
    number.textContent = String(at + 1);
    line.append(number);
    for (const cell of rows[at]!) {
      const box = document.createElement('td');
      const numeric = looksNumeric(cell);
      const long = mayOverflow(cell);
      if (numeric || long) box.className = numeric && long ? 'is-number is-long' : numeric ? 'is-number' : 'is-long';
      if (needsTitle(cell)) box.title = cell;
      box.textContent = cell;
      line.append(box);
    }
    page.append(line);
  }
  body.append(page);
}

// Keeps the table body showing the first `shown` rows of the grid: more rows of the same grid are
// appended, another grid is written afresh.
function useSheetRows(grid: Grid | null, shown: number) {
  const body = useRef<HTMLTableSectionElement>(null);
  const written = useRef<{ body: HTMLTableSectionElement | null; grid: Grid | null; rows: number }>({ body: null, grid: null, rows: 0 });
  useLayoutEffect(() => {
    const element = body.current;
    if (!element || !grid) return;
    const rows = Math.min(shown, grid.rows.length);
    const last = written.current;
    const from = last.body === element && last.grid === grid && last.rows <= rows ? last.rows : 0;
    if (from === 0) element.replaceChildren();
    writeRows(element, grid.rows, from, rows);
    written.current = { body: element, grid, rows };
  }, [grid, shown]);
  return body;
}

export function SheetView({ sheets }: { sheets: Grid[] }) {
  const [index, setIndex] = useState(0);
  const [shown, setShown] = useState(PAGE_ROWS);
  useEffect(() => {
    setIndex(0);
    setShown(PAGE_ROWS);
  }, [sheets]);
  const grid = sheets.length > 0 ? sheets[Math.min(index, sheets.length - 1)]! : null;
  const body = useSheetRows(grid, shown);
  if (!grid) return <p className="terminais-sheet terminais-sheet--empty">{t('terminal.editor.noSheets')}</p>;
  const locale = getLocale();
  const number = (value: number) => value.toLocaleString(locale);
  const note = rowsNote(grid, shown);
  const more = moreRows(grid, shown);
  return (
    <div className="terminais-sheet">
      {sheets.length > 1 && (
        <div className="terminais-sheet__tabs" role="group" aria-label={t('terminal.editor.sheets')}>
          {sheets.map((sheet, at) => (
            <button
              key={`${at}:${sheet.name}`}
              type="button"
              className={`terminais-sheet__tab${at === index ? ' is-active' : ''}`}
              aria-pressed={at === index}
              onClick={() => {
                setIndex(at);
                setShown(PAGE_ROWS);
              }}
            >
              {sheet.name}
            </button>
          ))}
        </div>
      )}
      <div className="terminais-sheet__scroll">
        <table className="terminais-sheet__table">
          <thead>
            <tr>
              <th className="terminais-sheet__corner" aria-label={t('terminal.editor.row')} />
              {grid.columns.map((column) => (
                <th key={column}>{column}</th>
              ))}
            </tr>
          </thead>
          <tbody ref={body} />
        </table>
      </div>
      {(note || more > 0) && (
        <div className="terminais-sheet__note">
          {more > 0 && (
            <button type="button" className="btn btn-sm btn-secondary" onClick={() => setShown(shown + PAGE_ROWS)}>
              {t('terminal.editor.showMoreRows', { count: number(more) })}
            </button>
          )}
          {note && (
            <span>
              {t(note.key, {
                shown: number(note.shown),
                total: number(note.total),
                ...('columns' in note ? { columns: number(note.columns) } : {}),
              })}
            </span>
          )}
        </div>
      )}
    </div>
  );
}

export interface ViewerBarActions {
  reconvert(): void;
  viewAsPdf(): void;
  openDefault(): void;
  reveal(): void;
}

export function ViewerBar({ tab, viewer, actions }: { tab: FileTab; viewer: Viewer; actions: ViewerBarActions }) {
  const converted = viewer.kind === 'pdf' && viewer.converted === true;
  const warnings = viewer.kind === 'docx' ? viewer.messages : 0;
  return (
    <div className="terminais-viewerbar">
      <span className="terminais-viewerbar__name" title={tab.path ?? ''}>
        {tab.name}
      </span>
      <span className="terminais-viewerbar__size">{formatBytes(tab.size)}</span>
      {converted && <span className="terminais-viewerbar__tag">{t(viewer.cached ? 'terminal.editor.cachedPdf' : 'terminal.editor.convertedPdf')}</span>}
      {warnings > 0 && (
        <span className="terminais-viewerbar__tag" title={t('terminal.editor.converterWarningsTitle')}>
          {warnings === 1 ? t('terminal.editor.oneWarning') : t('terminal.editor.manyWarnings', { count: warnings.toLocaleString(getLocale()) })}
        </span>
      )}
      <span className="terminais-viewerbar__gap" />
      {converted && (
        <button type="button" className="btn btn-sm btn-secondary" title={t('terminal.editor.reconvertTitle')} onClick={actions.reconvert}>
          {t('terminal.editor.reconvert')}
        </button>
      )}
      {!converted && tab.path && convertsToPdf(tab.path) && (
        <button type="button" className="btn btn-sm btn-secondary" title={t('terminal.editor.convertPdfTitle')} onClick={actions.viewAsPdf}>
          {t('terminal.editor.viewPdf')}
        </button>
      )}
      <button type="button" className="btn btn-sm btn-secondary" onClick={actions.openDefault}>
        {t('terminal.common.openDefault')}
      </button>
      <button type="button" className="btn btn-sm btn-secondary" onClick={actions.reveal}>
        {t('terminal.common.revealAction')}
      </button>
    </div>
  );
}
