// The page elements over the graph's canvas: the state overlay shown instead of a graph, the
// details card of the selected node, the colour legend, the partial-read popover and the hover
// tip.

import CloseOutlined from '@mui/icons-material/CloseOutlined';
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { useLocaleState } from '../shared/locale/react';
import type { TerminalSession } from '../terminais/runtime';
import type { DocGraphController, ScanMeta } from './controller';
import { countText, excludedTexts, indexingHint, legendCount, modifiedText, popoverIssues, reasonText, sizeText } from './format';
import { animateEntrance } from './motion';
import { readGraphTheme } from './theme';
import { ROOT_ID, type DocNode } from './tree';
import type { StatRecord } from '../terminais/workspace';

function Button({ primary = false, onClick, children }: { primary?: boolean; onClick: () => void; children: string }) {
  return (
    <button type="button" className={`btn btn-sm ${primary ? 'btn-primary' : 'btn-secondary'}`} onClick={onClick}>
      {children}
    </button>
  );
}

export interface StateOverlayProps {
  controller: DocGraphController;
  native: boolean;
  now: number;
  onConfirmBroad(): void;
  onRetry(): void;
  onChangeFolder(): void;
  onCreateReadme(): void;
}

export function StateOverlay({ controller, native, now, onConfirmBroad, onRetry, onChangeFolder, onCreateReadme }: StateOverlayProps) {
  const { t } = useLocaleState();
  const { status, meta } = controller;
  let role: 'status' | 'alert' = 'status';
  let title: string;
  let hint: string | null = null;
  let actions: ReactNode = null;
  let running = false;
  if (!native) title = t('terminal.docgraph.unavailable');
  else if (status === 'broad') {
    title = t('terminal.docgraph.broad');
    hint = t('terminal.docgraph.broadHint');
    actions = (
      <Button primary onClick={onConfirmBroad}>
        {t('terminal.docgraph.broadAction')}
      </Button>
    );
  } else if (status === 'error') {
    role = 'alert';
    title = t('terminal.docgraph.error');
    hint = controller.error?.message ?? null;
    actions = (
      <>
        <Button primary onClick={onRetry}>
          {t('terminal.docgraph.retry')}
        </Button>
        <Button onClick={onChangeFolder}>{t('terminal.docgraph.changeDir')}</Button>
      </>
    );
  } else if (status === 'empty' && meta?.partial) {
    role = 'alert';
    title = t('terminal.docgraph.emptyPartial');
    hint =
      meta.stopped === 'timeout'
        ? t('terminal.docgraph.partialTimeout')
        : meta.stopped === 'limit'
          ? t('terminal.docgraph.partialLimit')
          : countText('issues', Math.max(meta.issuesTotal, meta.issues.length));
    actions = (
      <Button primary onClick={onRetry}>
        {t('terminal.docgraph.retry')}
      </Button>
    );
  } else if (status === 'empty') {
    title = t('terminal.docgraph.empty');
    hint = t('terminal.docgraph.emptyHint');
    actions = (
      <Button primary onClick={onCreateReadme}>
        {t('terminal.docgraph.emptyAction')}
      </Button>
    );
  } else {
    title = t('terminal.docgraph.indexing');
    const since = controller.indexingSince;
    hint = indexingHint(since > 0 ? Math.max(0, (now - since) / 1000) : 0);
    running = true;
  }
  return (
    <div className="terminais-docgraph__overlay" role={role}>
      <p className="terminais-docgraph__title">{title}</p>
      {hint && <p className="terminais-docgraph__hint">{hint}</p>}
      {actions && <div className="terminais-docgraph__actions">{actions}</div>}
      {running && <span className="terminais-docgraph__progress is-running" aria-hidden="true" />}
    </div>
  );
}

export interface GraphCardProps {
  node: DocNode;
  rootName: string;
  stat: StatRecord | null;
  expanded: boolean;
  onClose(): void;
  onOpen(): void;
  onPreview(): void;
  onToggle(): void;
  onReveal(): void;
}

export function GraphCard({ node, rootName, stat, expanded, onClose, onOpen, onPreview, onToggle, onReveal }: GraphCardProps) {
  const { t } = useLocaleState();
  const card = useRef<HTMLElement>(null);
  useLayoutEffect(() => animateEntrance(card.current), []);
  const kind = node.kind === 'root' ? 'kindRoot' : node.kind === 'doc' ? (node.symlink ? 'kindLink' : 'kindDoc') : 'kindDir';
  const facts: [string, string][] = [];
  if (node.kind === 'doc') {
    if (stat?.exists) {
      facts.push([t('terminal.docgraph.factSize'), sizeText(stat.size)]);
      const when = modifiedText(stat.modifiedMs);
      if (when !== '') facts.push([t('terminal.docgraph.factModified'), when]);
    }
    if (node.target) facts.push([t('terminal.docgraph.factTarget'), node.target]);
  } else {
    facts.push([t('terminal.docgraph.factDocs'), legendCount(node.docCount)]);
    facts.push([t('terminal.docgraph.factDirect'), legendCount(node.docs.length)]);
    facts.push([t('terminal.docgraph.factSubdirs'), legendCount(node.dirs.length)]);
  }
  return (
    <section ref={card} className="terminais-docgraph__card" aria-label={node.kind === 'root' ? rootName : node.name}>
      <header className="terminais-docgraph__card-head">
        <h3 className="terminais-docgraph__card-title">{node.kind === 'root' ? rootName : node.name}</h3>
        <button type="button" className="mac-tool terminais-docgraph__close" aria-label={t('terminal.docgraph.closeCard')} title={t('terminal.docgraph.closeCardTitle')} onClick={onClose}>
          <CloseOutlined fontSize="inherit" />
        </button>
      </header>
      <p className="terminais-docgraph__card-kind">{t(`terminal.docgraph.${kind}`)}</p>
      {node.kind !== 'root' && <p className="terminais-docgraph__card-path">{node.id}</p>}
      {facts.length > 0 && (
        <dl className="terminais-docgraph__facts">
          {facts.map(([name, value]) => (
            <div key={name}>
              <dt>{name}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {node.kind !== 'doc' && node.partial && <p className="terminais-docgraph__card-partial">{t('terminal.docgraph.partialNode')}</p>}
      <div className="terminais-docgraph__card-actions">
        {node.kind === 'doc' && (
          <>
            <Button primary onClick={onOpen}>
              {t('terminal.docgraph.openInEditor')}
            </Button>
            <Button onClick={onPreview}>{t('terminal.docgraph.preview')}</Button>
          </>
        )}
        {node.kind === 'dir' && <Button onClick={onToggle}>{t(expanded ? 'terminal.docgraph.collapse' : 'terminal.docgraph.expand')}</Button>}
        <Button onClick={onReveal}>{t('terminal.docgraph.revealInExplorer')}</Button>
      </div>
    </section>
  );
}

export function GraphLegend({ controller, session, onReveal }: { controller: DocGraphController; session: TerminalSession; onReveal(id: string): void }) {
  const { t } = useLocaleState();
  const theme = readGraphTheme();
  return (
    <section className="terminais-docgraph__legend" aria-label={t('terminal.docgraph.legend')} data-session={session.id}>
      <h3 className="terminais-docgraph__legend-title">{t('terminal.docgraph.legend')}</h3>
      {controller.groups.map((group) => {
        const node = controller.tree?.nodes.get(group.id);
        return (
          <button key={group.id} type="button" className="terminais-docgraph__group" title={group.id} data-tone={group.tone} onClick={() => onReveal(group.id)}>
            <span className="terminais-docgraph__swatch" style={{ background: theme.tones[group.tone] ?? theme.neutral }} aria-hidden="true" />
            <span className="terminais-docgraph__group-name">{node?.name ?? group.id}</span>
            <span className="terminais-docgraph__group-count">{legendCount(group.docCount)}</span>
          </button>
        );
      })}
      {controller.otherDocs > 0 && (
        <div className="terminais-docgraph__group is-other">
          <span className="terminais-docgraph__swatch" style={{ background: theme.neutral }} aria-hidden="true" />
          <span className="terminais-docgraph__group-name">{t('terminal.docgraph.otherGroups')}</span>
          <span className="terminais-docgraph__group-count">{legendCount(controller.otherDocs)}</span>
        </div>
      )}
    </section>
  );
}

// Closes on a press outside both itself and its chip, and on Escape, before other handlers hear
// either.
export function IssuesPopover({ meta, onClose }: { meta: ScanMeta; onClose(): void }) {
  const { t } = useLocaleState();
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onPress = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (box.current?.contains(target) || target?.closest?.('.terminais-docgraph__anchor')) return;
      close.current();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      close.current();
    };
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);
  const { shown, more } = popoverIssues(meta.issues, meta.issuesTotal);
  const excluded = excludedTexts(meta.excluded as unknown as Record<string, number>);
  return (
    <div ref={box} className="terminais-docgraph__issues" role="dialog" aria-label={t('terminal.docgraph.partialTitle')}>
      <h3 className="terminais-docgraph__issues-title">{t('terminal.docgraph.partialTitle')}</h3>
      {meta.stopped && <p className="terminais-docgraph__hint">{t(meta.stopped === 'timeout' ? 'terminal.docgraph.partialTimeout' : 'terminal.docgraph.partialLimit')}</p>}
      {shown.length > 0 && (
        <>
          <p className="terminais-docgraph__issues-head">{t('terminal.docgraph.partialIssues')}</p>
          <ul className="terminais-docgraph__issues-list">
            {shown.map((issue, index) => (
              <li key={`${issue.relative}-${index}`}>
                <span className="terminais-docgraph__issue-path">{issue.relative === '' || issue.relative === ROOT_ID ? t('terminal.docgraph.kindRoot') : issue.relative}</span>
                <span className="terminais-docgraph__issue-reason">{reasonText(issue.code)}</span>
              </li>
            ))}
          </ul>
          {more > 0 && <p className="terminais-docgraph__issues-more">{countText('moreIssues', more)}</p>}
        </>
      )}
      {excluded.length > 0 && (
        <>
          <p className="terminais-docgraph__issues-head">{t('terminal.docgraph.excludedTitle')}</p>
          <ul className="terminais-docgraph__issues-list">
            {excluded.map((text) => (
              <li key={text}>{text}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

const TIP_RIGHT = 14;
const TIP_BELOW = 16;

export function GraphTip({ node, rootName, x, y }: { node: DocNode; rootName: string; x: number; y: number }) {
  return (
    <div className="terminais-docgraph__tip" style={{ left: x + TIP_RIGHT, top: y + TIP_BELOW }} role="presentation">
      <span className="terminais-docgraph__tip-name">{node.kind === 'root' ? rootName : node.name}</span>
      {node.kind !== 'root' && <span className="terminais-docgraph__tip-path">{node.id}</span>}
      {node.kind !== 'doc' && <span className="terminais-docgraph__tip-count">{countText('docs', node.docCount)}</span>}
    </div>
  );
}
