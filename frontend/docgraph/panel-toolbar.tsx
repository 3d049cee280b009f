// The graph's toolbar: the search box with its result list, the state chips, the camera buttons,
// the folder buttons and refresh, with a progress line under it while a scan refreshes the graph.

import CenterFocusWeakOutlined from '@mui/icons-material/CenterFocusWeakOutlined';
import CloseOutlined from '@mui/icons-material/CloseOutlined';
import DescriptionOutlined from '@mui/icons-material/DescriptionOutlined';
import FitScreenOutlined from '@mui/icons-material/FitScreenOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import PaletteOutlined from '@mui/icons-material/PaletteOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import SearchOutlined from '@mui/icons-material/SearchOutlined';
import UnfoldLessOutlined from '@mui/icons-material/UnfoldLessOutlined';
import UnfoldMoreOutlined from '@mui/icons-material/UnfoldMoreOutlined';
import WarningAmberOutlined from '@mui/icons-material/WarningAmberOutlined';
import ZoomInOutlined from '@mui/icons-material/ZoomInOutlined';
import ZoomOutOutlined from '@mui/icons-material/ZoomOutOutlined';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { useLocaleState } from '../shared/locale/react';
import { countText } from './format';
import type { DocGraphController } from './controller';

type Engine = typeof import('./index');

export const SEARCH_LIMIT = 40;
export const LIST_ALL_LIMIT = 200;

function Tool({ label, title, disabled, onClick, children }: { label: string; title?: string; disabled: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="mac-tool terminais-docgraph__tool" aria-label={label} title={title ?? label} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

interface SearchBoxProps {
  engine: Engine;
  controller: DocGraphController;
  input: RefObject<HTMLInputElement | null>;
  onPick(id: string): void;
  onLeave(): void;
}

function SearchBox({ engine, controller, input, onPick, onLeave }: SearchBoxProps) {
  const { t } = useLocaleState();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  const query = controller.query;
  const tree = controller.tree;
  const fingerprint = tree?.fingerprint ?? '';
  const results = useMemo(
    () => (query.trim() === '' ? engine.searchDocs(tree, '', { limit: LIST_ALL_LIMIT, includeDirs: false }) : engine.searchDocs(tree, query, { limit: SEARCH_LIMIT })),
    // The fingerprint stands for the tree's content.
    [engine, tree, query, fingerprint],
  );
  const listId = `docgraph-results-${controller.sessionId}`;

  useEffect(() => setActive(0), [query]);
  useEffect(() => {
    list.current?.querySelector('.terminais-result.is-active')?.scrollIntoView({ block: 'nearest' });
  }, [active, open]);

  const pick = (id: string) => {
    setOpen(false);
    onPick(id);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === 'ArrowDown') {
      event.preventDefault();
      if (!open) setOpen(true);
      else setActive((index) => Math.min(results.length - 1, index + 1));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setActive((index) => Math.max(0, index - 1));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const hit = results[active];
      if (hit) pick(hit.id);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      if (query !== '') controller.setQuery('');
      else {
        setOpen(false);
        onLeave();
      }
    }
  };

  const activeId = open && results[active] ? `${listId}-${active}` : undefined;
  return (
    <div
      className="terminais-docgraph__search"
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <SearchOutlined fontSize="inherit" className="terminais-docgraph__search-icon" aria-hidden="true" />
      <input
        ref={input}
        type="text"
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={activeId}
        aria-label={t('terminal.docgraph.searchLabel')}
        placeholder={t('terminal.docgraph.search')}
        spellCheck={false}
        autoComplete="off"
        value={query}
        onChange={(event) => {
          controller.setQuery(event.target.value);
          setOpen(true);
        }}
        onFocus={() => query !== '' && setOpen(true)}
        onKeyDown={onKeyDown}
      />
      {query !== '' && (
        <button
          type="button"
          className="terminais-docgraph__clear"
          aria-label={t('terminal.docgraph.clearSearch')}
          title={t('terminal.docgraph.clearSearch')}
          onClick={() => {
            controller.setQuery('');
            input.current?.focus();
          }}
        >
          <CloseOutlined fontSize="inherit" />
        </button>
      )}
      {open && (
        <div ref={list} id={listId} className="terminais-docgraph__results" role="listbox" aria-label={query.trim() === '' ? t('terminal.docgraph.searchAll') : t('terminal.docgraph.searchLabel')}>
          {query.trim() === '' && results.length > 0 && <div className="terminais-docgraph__results-title">{t('terminal.docgraph.searchAll')}</div>}
          {results.length === 0 && <div className="terminais-docgraph__results-empty">{t('terminal.docgraph.searchEmpty')}</div>}
          {results.map((hit, index) => {
            const node = tree?.nodes.get(hit.id);
            if (!node) return null;
            const parent = node.parent === null || node.parent === engine.ROOT_ID ? '' : node.parent;
            return (
              <div
                key={hit.id}
                id={`${listId}-${index}`}
                role="option"
                aria-selected={index === active}
                className={`terminais-result${index === active ? ' is-active' : ''}`}
                data-id={hit.id}
                onMouseEnter={() => setActive(index)}
                onMouseDown={(event) => {
                  event.preventDefault();
                  pick(hit.id);
                }}
              >
                {node.kind === 'doc' ? <DescriptionOutlined fontSize="inherit" /> : <FolderOutlined fontSize="inherit" />}
                <span className="terminais-result__name">{node.kind === 'root' ? tree?.nodes.get(engine.ROOT_ID)?.name : node.name}</span>
                <span className="terminais-result__dir">{parent}</span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export interface GraphToolbarProps {
  engine: Engine;
  controller: DocGraphController;
  native: boolean;
  zoom: number;
  zoomStep: number;
  searchInput: RefObject<HTMLInputElement | null>;
  issuesOpen: boolean;
  onToggleIssues(): void;
  onZoom(factor: number): void;
  onFit(): void;
  onCenter(): void;
  onPick(id: string): void;
  onLeaveSearch(): void;
}

export function GraphToolbar(props: GraphToolbarProps) {
  const { t } = useLocaleState();
  const { engine, controller, native, zoom, zoomStep } = props;
  const ready = controller.status === 'ready';
  const meta = controller.meta;
  const partial = ready && meta?.partial === true;
  return (
    <>
      <div className="terminais-docgraph__toolbar">
        <SearchBox engine={engine} controller={controller} input={props.searchInput} onPick={props.onPick} onLeave={props.onLeaveSearch} />
        {controller.refreshing && <span className="mac-chip terminais-docgraph__chip">{t('terminal.docgraph.refreshing')}</span>}
        {controller.stale && <span className="mac-chip is-busy terminais-docgraph__chip">{t('terminal.docgraph.stale')}</span>}
        {partial && (
          <button
            type="button"
            className="mac-chip is-busy terminais-docgraph__chip terminais-docgraph__anchor"
            aria-expanded={props.issuesOpen}
            aria-haspopup="dialog"
            onClick={props.onToggleIssues}
          >
            <WarningAmberOutlined fontSize="inherit" />
            {meta?.stopped ? t('terminal.docgraph.partialTitle') : countText('issues', Math.max(meta?.issuesTotal ?? 0, meta?.issues.length ?? 0))}
          </button>
        )}
        <span className="terminais-docgraph__spacer" />
        <Tool label={t('terminal.docgraph.zoomOut')} title={`${t('terminal.docgraph.zoomOut')}, −`} disabled={!ready} onClick={() => props.onZoom(1 / zoomStep)}>
          <ZoomOutOutlined fontSize="inherit" />
        </Tool>
        <span className="terminais-docgraph__zoom" aria-live="off">
          {zoom}%
        </span>
        <Tool label={t('terminal.docgraph.zoomIn')} title={`${t('terminal.docgraph.zoomIn')}, +`} disabled={!ready} onClick={() => props.onZoom(zoomStep)}>
          <ZoomInOutlined fontSize="inherit" />
        </Tool>
        <Tool label={t('terminal.docgraph.fit')} title={t('terminal.docgraph.fitTitle')} disabled={!ready} onClick={props.onFit}>
          <FitScreenOutlined fontSize="inherit" />
        </Tool>
        <Tool label={t('terminal.docgraph.center')} title={t('terminal.docgraph.centerTitle')} disabled={!ready} onClick={props.onCenter}>
          <CenterFocusWeakOutlined fontSize="inherit" />
        </Tool>
        <span className="terminais-docgraph__separator" aria-hidden="true" />
        <Tool label={t('terminal.docgraph.expandAll')} disabled={!ready} onClick={() => controller.expandAll()}>
          <UnfoldMoreOutlined fontSize="inherit" />
        </Tool>
        <Tool label={t('terminal.docgraph.collapseAll')} disabled={!ready} onClick={() => controller.collapseAll()}>
          <UnfoldLessOutlined fontSize="inherit" />
        </Tool>
        <Tool label={t('terminal.docgraph.regroup')} disabled={!ready || controller.groups.length === 0} onClick={() => controller.regroupColors()}>
          <PaletteOutlined fontSize="inherit" />
        </Tool>
        <Tool label={t('terminal.docgraph.refresh')} title={t('terminal.docgraph.refreshTitle')} disabled={controller.status === 'broad' || !native} onClick={() => controller.scanNow()}>
          <RefreshOutlined fontSize="inherit" />
        </Tool>
      </div>
      <span className={`terminais-docgraph__progress${controller.refreshing ? ' is-running' : ''}`} aria-hidden="true" />
    </>
  );
}
