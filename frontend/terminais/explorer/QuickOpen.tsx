// Quick open: the modal file finder over the selected session's explorer root. A file is opened in
// a tab, a folder shown in the explorer.

import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { t } from '../../shared/locale';
import { baseName } from '../../shared/native';
import type { FindItem } from '../workspace/answers';
import { folderPart } from './ExplorerPanel';
import { NOT_ANSWERED, SequencedFind, type FindState } from './useSequencedFind';

export const QUICK_OPEN_MS = 120;
export const QUICK_OPEN_LIMIT = 40;
const FOCUS_MS = 20;

export interface QuickOpenProps {
  root: string;
  onChoose(item: FindItem): void;
  onClose(): void;
}

// The field holds the query: a key draws nothing but the field (the note under an empty list
// changes only when the query becomes blank or stops being blank), and the answer to the latest
// query draws the list, with its first item selected, in one paint.
export function QuickOpen({ root, onChoose, onClose }: QuickOpenProps) {
  const [shown, setShown] = useState<{ found: FindState; selected: number }>({ found: NOT_ANSWERED, selected: 0 });
  const [hasQuery, setHasQuery] = useState(false);
  const { found, selected } = shown;
  const items = found.error ? [] : found.items;
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  // Enter typed before the answer to the latest query came takes that answer's first item, not
  // one of the list still shown for an older query.
  const enterWaits = useRef(false);
  const latest = useRef({ onChoose, onClose });
  latest.current = { onChoose, onClose };

  const choose = (item: FindItem | undefined) => {
    if (!item) return;
    latest.current.onClose();
    latest.current.onChoose(item);
  };
  const search = useMemo(
    () =>
      new SequencedFind(root, QUICK_OPEN_MS, QUICK_OPEN_LIMIT, (answer) => {
        if (enterWaits.current && answer.query === (field.current?.value ?? '')) {
          enterWaits.current = false;
          choose(answer.error ? undefined : answer.items[0]);
          return;
        }
        // Drawn in the answer's own task, not in one the scheduler queues after it.
        flushSync(() => setShown({ found: answer, selected: 0 }));
      }),
    [root],
  );
  useEffect(() => {
    search.ask(field.current?.value ?? '');
    return () => search.dispose();
  }, [search]);
  useEffect(() => {
    const timer = window.setTimeout(() => field.current?.focus(), FOCUS_MS);
    return () => window.clearTimeout(timer);
  }, []);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('.is-selected')?.scrollIntoView({ block: 'nearest' });
  }, [selected]);
  const select = (index: number) => setShown((now) => ({ ...now, selected: index }));

  return createPortal(
    <div className="mac-palette-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="mac-palette terminais-quick" role="dialog" aria-modal="true" aria-label={t('terminal.quickOpen.title')}>
        <input
          ref={field}
          className="mac-palette__input terminais-quick__input"
          defaultValue=""
          placeholder={t('terminal.quickOpen.placeholder', { name: baseName(root) || root })}
          aria-label={t('terminal.quickOpen.title')}
          spellCheck={false}
          onChange={(event) => {
            const query = event.target.value;
            enterWaits.current = false;
            search.ask(query);
            setHasQuery(query.trim() !== '');
          }}
          onKeyDown={(event) => {
            if (event.key === 'ArrowDown') select(Math.min(selected + 1, Math.max(items.length - 1, 0)));
            else if (event.key === 'ArrowUp') select(Math.max(selected - 1, 0));
            else if (event.key === 'Enter' && found.query === event.currentTarget.value) choose(items[selected]);
            else if (event.key === 'Enter') enterWaits.current = true;
            else if (event.key === 'Escape') onClose();
            else return;
            event.preventDefault();
            event.stopPropagation();
          }}
        />
        {items.length === 0 ? (
          <p className="terminais-quick__note">{t(hasQuery ? 'terminal.explorer.nothingFound' : 'terminal.explorer.typeToSearch')}</p>
        ) : (
          <ul ref={list} className="mac-palette__list terminais-quick__list" role="listbox">
            {items.map((item, index) => (
              <li
                key={item.path}
                role="option"
                aria-selected={index === selected}
                className={`terminais-quick__item${index === selected ? ' is-selected' : ''}`}
                data-path={item.path}
                onMouseEnter={() => select(index)}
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
