// Find in a terminal's output: a query field over the terminal that walks its matches with the
// terminal's search and marks them in the theme's colours.

import CloseOutlined from '@mui/icons-material/CloseOutlined';
import KeyboardArrowDownOutlined from '@mui/icons-material/KeyboardArrowDownOutlined';
import KeyboardArrowUpOutlined from '@mui/icons-material/KeyboardArrowUpOutlined';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { t } from '../../shared/locale';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import type { SearchColours } from '../surface/surface';
import { cssToken, isDarkDocument, layColor, terminalTheme } from '../surface/theme';

const FOCUS_DELAY_MS = 20;

// The search wants opaque colours, so each token is laid over the terminal's background.
export function searchDecorations(doc: Document = document): SearchColours {
  const dark = isDarkDocument(doc);
  const base = terminalTheme(doc).background ?? '#ffffff';
  const opaque = (token: string, fallback: string) => layColor(cssToken(token, fallback, doc), base);
  return {
    matchBackground: opaque('--terminais-editor-search', 'rgba(194,122,0,.22)'),
    activeMatchBackground: opaque('--mac-accent-soft-hover', dark ? 'rgba(255,122,178,.24)' : 'rgba(226,59,132,.14)'),
    matchOverviewRuler: opaque('--mac-warn', dark ? '#f0a629' : '#c27a00'),
    activeMatchColorOverviewRuler: opaque('--mac-accent', dark ? '#ff7ab2' : '#e23b84'),
  };
}

export interface FindBarProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  onClose: () => void;
}

export function FindBar({ runtime, session, onClose }: FindBarProps) {
  const field = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState('');
  const [missing, setMissing] = useState(false);
  const search = session.surface.search;

  useEffect(() => {
    const timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  useEffect(() => () => search.clearDecorations(), [search]);

  const find = (text: string, direction: 'next' | 'previous', incremental = false) => {
    if (text === '') {
      search.clearDecorations();
      setMissing(false);
      return;
    }
    const options = { incremental, decorations: searchDecorations() };
    const found = direction === 'next' ? search.findNext(text, options) : search.findPrevious(text, options);
    setMissing(!found);
  };

  const close = () => {
    search.clearDecorations();
    onClose();
    runtime.focusTerminal(session.id);
  };

  const key = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      find(query, event.shiftKey ? 'previous' : 'next');
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    }
  };

  return (
    <div className="terminais-find" role="search">
      <input
        ref={field}
        className={`terminais-find__field${missing ? ' is-missing' : ''}`}
        type="search"
        value={query}
        placeholder={t('terminal.work.findOutput')}
        aria-label={t('terminal.work.findOutputLabel')}
        spellCheck={false}
        autoComplete="off"
        onChange={(event) => {
          setQuery(event.target.value);
          find(event.target.value, 'next', true);
        }}
        onKeyDown={key}
      />
      <button
        type="button"
        className="mac-tool terminais-find__previous"
        aria-label={t('terminal.work.previous')}
        title={t('terminal.work.previousShortcut')}
        onClick={() => find(query, 'previous')}
      >
        <KeyboardArrowUpOutlined fontSize="inherit" />
      </button>
      <button type="button" className="mac-tool terminais-find__next" aria-label={t('terminal.work.next')} title={t('terminal.work.nextShortcut')} onClick={() => find(query, 'next')}>
        <KeyboardArrowDownOutlined fontSize="inherit" />
      </button>
      <button
        type="button"
        className="mac-tool terminais-find__close"
        aria-label={t('terminal.explorer.closeSearch')}
        title={t('terminal.work.closeSearchShortcut')}
        onClick={close}
      >
        <CloseOutlined fontSize="inherit" />
      </button>
    </div>
  );
}
