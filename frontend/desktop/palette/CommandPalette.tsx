// The command palette: a search field over every command and view of the page. Arrow keys move the
// selection, Enter runs it, Escape or a press beside the panel closes the palette.

import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import SearchOutlined from '@mui/icons-material/SearchOutlined';
import { useLocaleState } from '../../shared/locale/react';
import { platform } from '../../shared/native';
import { paletteRegistry, type PaletteEntry } from '../../shared/ui/palette';
import { labelPlatform, shortcutLabel } from '../../shared/ui/shortcut';
import type { ShellActions } from '../actions';
import { entryOffered } from '../features';
import { paletteEntries, type PaletteView } from './entries';
import { rankPaletteEntries } from './score';

// The key press that opened the palette must not land in its field.
const FOCUS_DELAY_MS = 20;

export interface CommandPaletteProps {
  open: boolean;
  onClose(): void;
  views: readonly PaletteView[];
  actions: ShellActions;
}

export function CommandPalette(props: CommandPaletteProps) {
  // Mounted anew on every opening: an empty query, the first entry selected, the registry asked again.
  return props.open ? <OpenPalette {...props} /> : null;
}

function OpenPalette({ onClose, views, actions }: CommandPaletteProps) {
  const { locale, t } = useLocaleState();
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const [registered] = useState(() => paletteRegistry.collect());
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const os = labelPlatform(platform().os);
  const entries = useMemo(() => rankPaletteEntries(paletteEntries(registered, views, actions, os).filter(entryOffered), query), [registered, views, actions, os, query, locale]);
  const active = Math.min(selected, entries.length - 1);

  useEffect(() => {
    const timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    // Closed, the palette gives the keyboard back to where it was (a terminal, a field), unless
    // the entry it ran has put the focus somewhere else already.
    const before = document.activeElement;
    return () => {
      clearTimeout(timer);
      const now = document.activeElement;
      if (before instanceof HTMLElement && before.isConnected && (now === null || now === document.body)) before.focus({ preventScroll: true });
    };
  }, []);

  useEffect(() => {
    list.current?.querySelector('.mac-palette__item.is-active')?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.run();
  };

  const keydown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown') setSelected(Math.min(active + 1, entries.length - 1));
    else if (event.key === 'ArrowUp') setSelected(Math.max(active - 1, 0));
    else if (event.key === 'Enter') run(entries[active]);
    else if (event.key === 'Escape') onClose();
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const optionId = (index: number) => `${listId}-${index}`;
  return createPortal(
    <div
      className="mac-palette-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="mac-palette" role="dialog" aria-modal="true" aria-label={t('desktop.palette.title')} onKeyDown={keydown}>
        <div className="mac-palette__search">
          <SearchOutlined fontSize="inherit" className="mac-palette__glyph" />
          <input
            ref={field}
            className="mac-palette__field"
            type="text"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-activedescendant={active >= 0 ? optionId(active) : undefined}
            aria-label={t('desktop.action.search')}
            placeholder={t('desktop.palette.title')}
            spellCheck={false}
            autoComplete="off"
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
            }}
          />
          <kbd className="mac-palette__key">{shortcutLabel('Escape', os)}</kbd>
        </div>
        <div ref={list} id={listId} className="mac-palette__list" role="listbox" aria-label={t('desktop.palette.title')}>
          {entries.length === 0 && <div className="mac-palette__empty">{t('desktop.palette.empty')}</div>}
          {entries.map((entry, index) => {
            const Icon = entry.icon;
            return (
              <div
                key={entry.id}
                id={optionId(index)}
                role="option"
                aria-selected={index === active}
                className={index === active ? 'mac-palette__item is-active' : 'mac-palette__item'}
                // Moving, not entering: a list scrolled by the keyboard under a still pointer must
                // not take the selection back to the pointer.
                onMouseMove={() => index !== active && setSelected(index)}
                onClick={() => run(entry)}
              >
                <span className="mac-palette__icon" aria-hidden="true">
                  {Icon && <Icon fontSize="inherit" />}
                </span>
                <span className="mac-palette__label">{entry.label}</span>
                <span className="mac-palette__kind">{entry.hint ?? entry.kind}</span>
                {entry.shortcut && <kbd className="mac-palette__shortcut">{entry.shortcut}</kbd>}
              </div>
            );
          })}
        </div>
      </div>
    </div>,
    document.body,
  );
}
