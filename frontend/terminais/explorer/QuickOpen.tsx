// Quick open: the modal file finder over the selected session's explorer root. A file is opened in
// a tab, a folder shown in the explorer.

import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { t } from '../../shared/locale';
import { baseName } from '../../shared/native';
import type { FindItem } from '../workspace/answers';
import { folderPart } from './ExplorerPanel';
import { useSequencedFind } from './useSequencedFind';

export const QUICK_OPEN_MS = 120;
export const QUICK_OPEN_LIMIT = 40;
const FOCUS_MS = 20;

export interface QuickOpenProps {
  root: string;
  onChoose(item: FindItem): void;
  onClose(): void;
}

export function QuickOpen({ root, onChoose, onClose }: QuickOpenProps) {
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const found = useSequencedFind(root, query, QUICK_OPEN_MS, QUICK_OPEN_LIMIT);
  const items = found.error ? [] : found.items;
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const timer = window.setTimeout(() => field.current?.focus(), FOCUS_MS);
    return () => window.clearTimeout(timer);
  }, []);
  // A new answer selects its first item.
  useEffect(() => setSelected(0), [found]);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('.is-selected')?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  const choose = (item: FindItem | undefined) => {
    if (!item) return;
    onClose();
    onChoose(item);
  };
  // Enter typed before the answer to the latest query came takes that answer's first item, not
  // one of the list still shown for an older query.
  const [enterWaits, setEnterWaits] = useState(false);
  const answered = found.query === query;
  useEffect(() => {
    if (!enterWaits || !answered) return;
    setEnterWaits(false);
    choose(items[0]);
  }, [enterWaits, answered, found]);

  return createPortal(
    <div className="mac-palette-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="mac-palette terminais-quick" role="dialog" aria-modal="true" aria-label={t('terminal.quickOpen.title')}>
        <input
          ref={field}
          className="mac-palette__input terminais-quick__input"
          value={query}
          placeholder={t('terminal.quickOpen.placeholder', { name: baseName(root) || root })}
          aria-label={t('terminal.quickOpen.title')}
          spellCheck={false}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'ArrowDown') setSelected((index) => Math.min(index + 1, Math.max(items.length - 1, 0)));
            else if (event.key === 'ArrowUp') setSelected((index) => Math.max(index - 1, 0));
            else if (event.key === 'Enter' && answered) choose(items[selected]);
            else if (event.key === 'Enter') setEnterWaits(true);
            else if (event.key === 'Escape') onClose();
            else return;
            event.preventDefault();
            event.stopPropagation();
          }}
        />
        {items.length === 0 ? (
          <p className="terminais-quick__note">{t(query.trim() ? 'terminal.explorer.nothingFound' : 'terminal.explorer.typeToSearch')}</p>
        ) : (
          <ul ref={list} className="mac-palette__list terminais-quick__list" role="listbox">
            {items.map((item, index) => (
              <li
                key={item.path}
                role="option"
                aria-selected={index === selected}
                className={`terminais-quick__item${index === selected ? ' is-selected' : ''}`}
                data-path={item.path}
                onMouseEnter={() => setSelected(index)}
                onClick={() => choose(item)}
              >
                <span className="terminais-quick__name">{baseName(item.relative) || item.relative}</span>
                <span className="terminais-quick__folder">{folderPart(item.relative)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>,
    document.body,
  );
}
