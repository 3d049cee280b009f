// The sessions column of the Terminals view: every session of the page as a card, a search that
// narrows them, drag reordering within each pin group, and paths dropped onto a running session.
// The sessions, their order and every change of them belong to the runtime; the column keeps only
// its search text and what the current drag points at.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import Add from '@mui/icons-material/Add';
import Close from '@mui/icons-material/Close';
import KeyboardDoubleArrowLeft from '@mui/icons-material/KeyboardDoubleArrowLeft';
import NotificationsNone from '@mui/icons-material/NotificationsNone';
import Refresh from '@mui/icons-material/Refresh';
import Search from '@mui/icons-material/Search';
import { getLocale, t } from '../../shared/locale';
import { onFileDrop, platform, type DropPosition } from '../../shared/native';
import { labelPlatform, shortcutLabel } from '../../shared/ui';
import { terminalRuntime, type TerminalSession } from '../runtime';
import { onPointerDrag, pointInside, startPointerDrag, type PointerDragEvent } from './drag';
import { dropMove, dropTargetFor, listKeyStep, sameDropTarget, type DropTarget } from './order';
import { matchingSessions } from './search';
import { SessionCard, type MenuAnchor } from './SessionCard';

export type { MenuAnchor } from './SessionCard';

export interface SessionsPaneProps {
  sessions: readonly TerminalSession[];
  selectedId: string | null;
  renamingId: string | null;
  attentionCount: number;
  disconnectedCount: number;
  onSelect(id: string): void;
  onNew(): void;
  onMenu(session: TerminalSession, anchor: MenuAnchor): void;
  onRename(session: TerminalSession): void;
  onRenameDone(text: string | null): void;
  onJumpAttention(): void;
  onReopenAll(): void;
  onCollapse(): void;
}

// Entry animations of cards further down start no later than the ninth's.
const ORDER_CAP = 8;

const localCount = (count: number): string => new Intl.NumberFormat(getLocale()).format(count);

function cardAt(x: number, y: number): HTMLElement | null {
  return document.elementFromPoint(x, y)?.closest<HTMLElement>('[data-session-id]') ?? null;
}

export function SessionsPane(props: SessionsPaneProps) {
  const { sessions, selectedId, renamingId, attentionCount, disconnectedCount } = props;
  const runtime = terminalRuntime();
  const [query, setQuery] = useState('');
  const [draggingId, setDraggingId] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<DropTarget | null>(null);
  const [dropIntoId, setDropIntoId] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const filtering = query.trim() !== '';
  const shown = useMemo(() => matchingSessions(sessions, query), [sessions, query]);

  // Pointer events and the cards' handlers read the current inputs through this, so that neither
  // the drag listeners nor the memoised cards need to be made again on every render.
  const live = useRef({ props, filtering });
  live.current = { props, filtering };

  const handlers = useMemo(
    () => ({
      select: (id: string) => live.current.props.onSelect(id),
      menu: (session: TerminalSession, anchor: MenuAnchor) => live.current.props.onMenu(session, anchor),
      rename: (session: TerminalSession) => live.current.props.onRename(session),
      renameDone: (text: string | null) => live.current.props.onRenameDone(text),
      dragStart: (event: MouseEvent, session: TerminalSession) => {
        if (live.current.filtering) return;
        startPointerDrag(event, { kind: 'session', id: session.id, label: session.name });
      },
    }),
    [],
  );

  useEffect(() => {
    // The running session under a point of the list, for paths dropped onto it.
    const runningTargetAt = (x: number, y: number): string | null => {
      if (!pointInside(list.current, x, y)) return null;
      const id = cardAt(x, y)?.dataset.sessionId;
      return id && runtime.getSession(id)?.status === 'running' ? id : null;
    };
    const reorderTargetAt = (draggedId: string, x: number, y: number): DropTarget | null => {
      if (!pointInside(list.current, x, y)) return null;
      const card = cardAt(x, y);
      const box = card?.getBoundingClientRect();
      return dropTargetFor(live.current.props.sessions, draggedId, card?.dataset.sessionId ?? null, box ? y < box.top + box.height / 2 : false);
    };
    const deliver = (id: string, paths: readonly string[]) => {
      runtime.deliverPaths(id, paths).catch((error: unknown) => console.error('[terminais]', error));
    };

    const onSessionDrag = (event: PointerDragEvent) => {
      const draggedId = event.id;
      if (event.type === 'end' || event.type === 'cancel' || !draggedId) {
        setDraggingId(null);
        setDropTarget(null);
        return;
      }
      const target = reorderTargetAt(draggedId, event.x, event.y);
      if (event.type === 'move') {
        setDraggingId(draggedId);
        setDropTarget((current) => (sameDropTarget(current, target) ? current : target));
        return;
      }
      setDraggingId(null);
      setDropTarget(null);
      const move = dropMove(live.current.props.sessions, draggedId, target);
      if (move) runtime.moveSession(move.id, move.beforeId);
    };
    const onPathDrag = (event: PointerDragEvent) => {
      if (event.type === 'end' || event.type === 'cancel') {
        setDropIntoId(null);
        return;
      }
      const target = runningTargetAt(event.x, event.y);
      if (event.type === 'move') {
        setDropIntoId(target);
        return;
      }
      setDropIntoId(null);
      if (target && event.path) deliver(target, [event.path]);
    };
    const stopDrags = onPointerDrag((event) => (event.kind === 'session' ? onSessionDrag(event) : onPathDrag(event)));

    let mounted = true;
    let stopDrops: (() => void) | null = null;
    const at = (position: DropPosition | null) => (position ? runningTargetAt(position.x, position.y) : null);
    onFileDrop((payload) => {
      switch (payload.type) {
        case 'enter':
        case 'over':
          setDropIntoId(at(payload.position));
          break;
        case 'leave':
          setDropIntoId(null);
          break;
        case 'drop': {
          setDropIntoId(null);
          const target = at(payload.position);
          const paths = Array.isArray(payload.paths) ? payload.paths.filter((path): path is string => typeof path === 'string') : [];
          if (target) deliver(target, paths);
          break;
        }
        default:
          break;
      }
    }).then(
      (stop) => {
        if (mounted) stopDrops = stop;
        else stop();
      },
      (error: unknown) => console.error('[terminais] Arraste nativo indisponível:', error),
    );
    return () => {
      mounted = false;
      stopDrags();
      stopDrops?.();
    };
  }, [runtime]);

  const focusCard = (id: string) => {
    const card = list.current?.querySelector<HTMLElement>(`[data-session-id="${CSS.escape(id)}"]`);
    card?.focus();
    card?.scrollIntoView({ block: 'nearest' });
  };

  // A card moved down the list is taken out of the document and put back, which takes the focus
  // away from it; the first drawing of the new order gives it back.
  const refocus = useRef<{ id: string; before: readonly TerminalSession[] } | null>(null);
  useLayoutEffect(() => {
    const pending = refocus.current;
    if (!pending || pending.before === sessions) return;
    refocus.current = null;
    focusCard(pending.id);
  });

  const onListKey = (event: KeyboardEvent) => {
    // Arrows inside the rename field move its caret.
    if (event.target instanceof HTMLInputElement) return;
    const step = listKeyStep(event.key, event.altKey, selectedId, shown, filtering);
    if (!step) return;
    event.preventDefault();
    if (step.kind === 'move') {
      const before = sessions;
      if (runtime.moveSessionBy(step.id, step.delta)) {
        refocus.current = { id: step.id, before };
        setTimeout(() => focusCard(step.id), 0);
      }
    } else if (step.kind === 'select') {
      props.onSelect(step.id);
      focusCard(step.id);
    }
  };

  const os = labelPlatform(platform().os);
  const groupEnd = dropTarget !== null && 'end' in dropTarget;

  return (
    <aside id="terminais-sessions" className="terminais-sessions" aria-label={t('terminal.session.sessions')}>
      <div className="terminais-pane__head">
        <span className="terminais-pane__title">{t('terminal.session.sessions')}</span>
        <span className="terminais-pane__count">{localCount(sessions.length)}</span>
        {attentionCount > 0 && (
          <button type="button" className="terminais-pane__chip" title={t('terminal.session.attentionNext')} onClick={props.onJumpAttention}>
            <NotificationsNone fontSize="inherit" aria-hidden="true" />
            {localCount(attentionCount)}
          </button>
        )}
        <span className="terminais-pane__spacer" />
        <button
          type="button"
          className="terminais-pane__button terminais-sessions__new"
          aria-label={t('terminal.session.new')}
          title={t('terminal.session.newShortcut', { shortcut: shortcutLabel('Mod+T', os) })}
          onClick={props.onNew}
        >
          <Add fontSize="inherit" />
        </button>
        <button
          type="button"
          className="terminais-pane__button terminais-sessions__collapse"
          aria-label={t('terminal.session.collapse')}
          title={t('terminal.session.collapseShortcut', { shortcut: shortcutLabel('Mod+Shift+J', os) })}
          onClick={props.onCollapse}
        >
          <KeyboardDoubleArrowLeft fontSize="inherit" />
        </button>
      </div>
      <div className="terminais-search">
        <Search className="terminais-search__icon" fontSize="inherit" aria-hidden="true" />
        <input
          className="terminais-search__input"
          type="text"
          value={query}
          placeholder={t('terminal.session.searchPlaceholder')}
          aria-label={t('terminal.session.search')}
          spellCheck={false}
          autoCorrect="off"
          autoCapitalize="off"
          autoComplete="off"
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== 'Escape') return;
            event.preventDefault();
            event.stopPropagation();
            setQuery('');
          }}
        />
        {query !== '' && (
          <button type="button" className="terminais-search__clear" aria-label={t('terminal.session.clearSearch')} onClick={() => setQuery('')}>
            <Close fontSize="inherit" />
          </button>
        )}
      </div>
      {disconnectedCount > 0 && (
        <button type="button" className="terminais-sessions__reopen" onClick={props.onReopenAll}>
          <Refresh fontSize="inherit" aria-hidden="true" />
          {disconnectedCount === 1
            ? t('terminal.session.reopenDisconnectedOne')
            : t('terminal.session.reopenDisconnectedMany', { count: localCount(disconnectedCount) })}
        </button>
      )}
      <div ref={list} className="terminais-sessions__list" role="listbox" aria-label={t('terminal.session.openSessions')} onKeyDown={onListKey}>
        {shown.map((session, index) => {
          const target = dropTarget !== null && !('end' in dropTarget) && dropTarget.id === session.id ? dropTarget.edge : null;
          return (
            <SessionCard
              key={session.id}
              session={session}
              order={Math.min(index, ORDER_CAP)}
              selected={session.id === selectedId}
              dragging={session.id === draggingId}
              dropBefore={target === 'before'}
              dropAfter={target === 'after'}
              dropInto={session.id === dropIntoId}
              renaming={session.id === renamingId}
              onSelect={handlers.select}
              onMenu={handlers.menu}
              onRename={handlers.rename}
              onRenameDone={handlers.renameDone}
              onDragStart={handlers.dragStart}
            />
          );
        })}
        {sessions.length > 0 && shown.length === 0 && <p className="terminais-sessions__empty">{t('terminal.session.noMatch')}</p>}
        {draggingId !== null && !filtering && <div className={`terminais-sessions__dropend${groupEnd ? ' is-active' : ''}`} />}
      </div>
    </aside>
  );
}
