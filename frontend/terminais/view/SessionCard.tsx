// One session in the list: its name, what runs in it, how busy it is, what it costs and whether it
// asks for attention. The desktop card is an option of the list; the touch card, on the phone, is
// a button that opens its menu on a long press.

import { memo, useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type PointerEvent } from 'react';
import Check from '@mui/icons-material/Check';
import MoreHoriz from '@mui/icons-material/MoreHoriz';
import NotificationsNone from '@mui/icons-material/NotificationsNone';
import PushPin from '@mui/icons-material/PushPin';
import { t } from '../../shared/locale';
import { terminalRuntime, type TerminalSession } from '../runtime';
import { formatCost, formatCpu, formatDuration, formatMemory, formatUsedPercent } from '../runtime/metrics';
import { homePath } from '../workspace/paths';
import { ActivityIndicator } from './ActivityIndicator';
import { justDragged } from './drag';
import { followSessionEvents } from './follow';
import { missingUsageHint, planSummary, StatusLineInstallButton, usageBand } from './plan';
import { runningLabel, sessionUsage } from './running';

export const LONG_PRESS_MS = 500;
const RENAME_FOCUS_DELAY_MS = 20;
// Presses on these belong to them, not to the card under them.
const OWN_PRESS = '.terminais-card__menu, .terminais-card__rename, .agent-plan-install';
// Usage records of an agent's default profile carry the agent's word as their profile.
const DEFAULT_PROFILES = new Set(['claude', 'codex']);

// Where the session menu should open: at a point of the desktop page (flipped above by
// `flipOffset` when it does not fit below), or as the phone's sheet.
export type MenuAnchor = { x: number; y: number; align: 'left' | 'right'; flipOffset?: number } | { touch: true };

export interface SessionCardProps {
  session: TerminalSession;
  order: number;
  touch?: boolean;
  selected?: boolean;
  dragging?: boolean;
  dropBefore?: boolean;
  dropAfter?: boolean;
  dropInto?: boolean;
  renaming?: boolean;
  onSelect(id: string): void;
  onMenu?(session: TerminalSession, anchor: MenuAnchor): void;
  onRename?(session: TerminalSession): void;
  onRenameDone?(text: string | null): void;
  onDragStart?(event: MouseEvent, session: TerminalSession): void;
}

function RenameField({ name, onDone }: { name: string; onDone?: (text: string | null) => void }) {
  const [text, setText] = useState(name);
  const field = useRef<HTMLInputElement>(null);
  // Enter or Escape ends the edit, and the field losing focus as it goes must not end it again
  // (an Escape followed by that blur would otherwise commit what it meant to throw away).
  const ended = useRef(false);

  useEffect(() => {
    setText(name);
    ended.current = false;
    const timer = setTimeout(() => {
      field.current?.focus();
      field.current?.select();
    }, RENAME_FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [name]);

  const end = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    onDone?.(value);
  };

  return (
    <input
      ref={field}
      className="terminais-card__rename"
      aria-label={t('terminal.session.name')}
      spellCheck={false}
      value={text}
      onChange={(event) => setText(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          end(event.currentTarget.value);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          end(null);
        }
        event.stopPropagation();
      }}
      onBlur={(event) => end(event.currentTarget.value)}
      onClick={(event) => event.stopPropagation()}
      onDoubleClick={(event) => event.stopPropagation()}
    />
  );
}

function RunningRow({ session, touch }: { session: TerminalSession; touch: boolean }) {
  const runtime = terminalRuntime();
  const running = runningLabel(runtime, session);
  if (!running) return null;
  const activity = session.activity;
  const usage = running.agent ? (activity?.usage ?? null) : null;
  const firstWindow = usage?.windows[0];
  const profileKnown = Boolean(activity?.profile);
  const jobStartedAt = session.jobStartedAt;
  return (
    <div className="terminais-card__row">
      <span
        className={`terminais-card__running${running.agent ? ' is-agent' : ''}`}
        title={running.agent && profileKnown && !firstWindow ? missingUsageHint(activity) || undefined : undefined}
      >
        {running.text}
      </span>
      {firstWindow && (
        <span
          className={`terminais-card__plan terminais-card__plan--${usageBand(firstWindow.usedPercent)}`}
          title={planSummary(usage!, activity, sessionUsage(activity)?.model)}
        >
          {formatUsedPercent(firstWindow.usedPercent)}
        </span>
      )}
      {running.text === 'Claude Code' && running.agent && profileKnown && !firstWindow && !touch && session.status === 'running' && (
        <StatusLineInstallButton activity={activity} touch={touch} />
      )}
      {running.background ? (
        <span className="terminais-card__background">{t('terminal.session.background')}</span>
      ) : (
        jobStartedAt !== null && <span className="terminais-card__elapsed">{formatDuration(Date.now() - jobStartedAt)}</span>
      )}
    </div>
  );
}

function AgentRow({ session }: { session: TerminalSession }) {
  const running = runningLabel(terminalRuntime(), session);
  const activity = session.activity;
  const usage = activity?.usage;
  if (!running?.agent || !usage || usage.windows.length === 0) return null;
  const facts = sessionUsage(activity);
  const model = facts?.model ?? null;
  const context = facts?.contextUsedPercent ?? null;
  const cost = formatCost(facts?.costUsd);
  const profileName = usage.profile && !DEFAULT_PROFILES.has(usage.profile) ? activity.profileName : null;
  if (!model && context === null && cost === null && !profileName) return null;
  const profileFolder = usage.configDir || activity.configDir;
  return (
    <div className="terminais-card__row terminais-card__agent">
      {model && (
        <span className="terminais-card__chip terminais-card__model" title={t('terminal.session.model', { model })}>
          {model}
        </span>
      )}
      {context !== null && (
        <span className={`terminais-card__chip terminais-card__context--${usageBand(context)}`} title={t('terminal.session.contextTitle')}>
          {t('terminal.session.context', { percent: formatUsedPercent(context) })}
        </span>
      )}
      {cost !== null && (
        <span className="terminais-card__chip terminais-card__cost" title={t('terminal.session.costTitle')}>
          {t('terminal.session.cost', { amount: cost })}
        </span>
      )}
      {profileName && (
        <span
          className="terminais-card__chip terminais-card__profile"
          title={
            profileFolder
              ? t('terminal.session.profileWithPath', { profile: profileName, path: homePath(profileFolder) })
              : t('terminal.session.profile', { profile: profileName })
          }
        >
          {profileName}
        </span>
      )}
    </div>
  );
}

function MetricsRow({ session }: { session: TerminalSession }) {
  if (session.status !== 'running') return null;
  const activity = session.activity;
  if (!activity) return <div className="terminais-card__metrics">{t('terminal.session.measuring')}</div>;
  if (!activity.available) return <div className="terminais-card__metrics">{t('terminal.session.metricsUnavailable')}</div>;
  const cpu = formatCpu(activity.cpu);
  const memory = typeof activity.memory === 'number' && Number.isFinite(activity.memory) ? formatMemory(activity.memory) : null;
  if (cpu === null && memory === null) return null;
  return (
    <div className="terminais-card__metrics">
      {cpu !== null && (
        <span>
          {t('terminal.common.cpu')} <b>{cpu}</b>
        </span>
      )}
      {memory !== null && (
        <span>
          {t('terminal.common.memory')} <b>{memory}</b>
        </span>
      )}
    </div>
  );
}

function AttentionRow({ session }: { session: TerminalSession }) {
  const attention = session.attention;
  if (!attention || attention.kind === 'exited' || attention.kind === 'error') return null;
  const Icon = attention.kind === 'finished' ? Check : NotificationsNone;
  return (
    <div className={`terminais-card__attention terminais-card__attention--${attention.kind}`}>
      <Icon fontSize="inherit" aria-hidden="true" />
      <span>{attention.message}</span>
    </div>
  );
}

function classesOf(session: TerminalSession, props: SessionCardProps): string {
  const classes = ['terminais-card'];
  if (props.selected) classes.push('is-selected');
  if (props.dragging) classes.push('is-dragging');
  if (props.dropBefore) classes.push('is-drop-before');
  if (props.dropAfter) classes.push('is-drop-after');
  if (props.dropInto) classes.push('is-drop');
  if (session.attention) classes.push('has-attention', `has-attention--${session.attention.kind}`);
  if (session.pinned) classes.push('is-pinned');
  if (session.color) classes.push('has-color');
  if (props.touch) classes.push('is-touch');
  return classes.join(' ');
}

function Card(props: SessionCardProps) {
  const { session, order, touch = false, selected = false, renaming = false, onSelect, onMenu, onRename, onRenameDone, onDragStart } = props;
  followSessionEvents(['activity', 'sessions'], session.id);
  const runtime = terminalRuntime();
  const longPress = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopLongPress = () => {
    if (longPress.current !== null) clearTimeout(longPress.current);
    longPress.current = null;
  };
  useEffect(() => stopLongPress, []);

  const status = runtime.describe(session);
  const accent = runtime.sessionAccent(session);
  const style = { '--i': order } as CSSProperties & Record<string, string | number>;
  if (accent) {
    style['--terminais-accent-light'] = accent.light;
    style['--terminais-accent-dark'] = accent.dark;
  }

  const openMenuFrom = (button: HTMLElement) => {
    if (!onMenu) return;
    if (touch) {
      onMenu(session, { touch: true });
      return;
    }
    const box = button.getBoundingClientRect();
    onMenu(session, { x: box.right, y: box.bottom + 4, align: 'right', flipOffset: box.height + 8 });
  };

  const ownPress = (target: EventTarget | null) => target instanceof Element && target.closest(OWN_PRESS) !== null;

  return (
    <div
      className={classesOf(session, props)}
      style={style}
      data-session-id={session.id}
      title={homePath(session.cwd)}
      role={touch ? 'button' : 'option'}
      aria-selected={touch ? undefined : selected}
      tabIndex={selected || touch ? 0 : -1}
      onClick={() => {
        if (!justDragged()) onSelect(session.id);
      }}
      onKeyDown={(event: KeyboardEvent) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          onSelect(session.id);
        }
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        if (!touch) onMenu?.(session, { x: event.clientX, y: event.clientY, align: 'left' });
      }}
      onMouseDown={(event) => {
        if (touch || renaming || !onDragStart || ownPress(event.target)) return;
        onDragStart(event, session);
      }}
      onPointerDown={(event: PointerEvent) => {
        if (!touch || !onMenu || ownPress(event.target)) return;
        stopLongPress();
        longPress.current = setTimeout(() => {
          longPress.current = null;
          onMenu(session, { touch: true });
        }, LONG_PRESS_MS);
      }}
      onPointerMove={stopLongPress}
      onPointerUp={stopLongPress}
      onPointerCancel={stopLongPress}
    >
      <div className="terminais-card__main">
        <ActivityIndicator tone={status.tone} animated={status.animated} />
        {renaming ? (
          <RenameField name={session.name} onDone={onRenameDone} />
        ) : (
          <span className="terminais-card__name" onDoubleClick={touch || !onRename ? undefined : () => onRename(session)}>
            {session.name}
          </span>
        )}
        {session.pinned && (
          <span className="terminais-card__pin" role="img" aria-label={t('terminal.session.pinned')} title={t('terminal.session.pinned')}>
            <PushPin fontSize="inherit" />
          </span>
        )}
        {onMenu && (
          <button
            type="button"
            className="terminais-card__menu"
            aria-label={t('terminal.session.actionsFor', { name: session.name })}
            onClick={(event) => {
              event.stopPropagation();
              openMenuFrom(event.currentTarget);
            }}
          >
            <MoreHoriz fontSize="inherit" />
          </button>
        )}
      </div>
      {session.subtitle !== '' && <div className="terminais-card__subtitle">{session.subtitle}</div>}
      <RunningRow session={session} touch={touch} />
      <AgentRow session={session} />
      <div className={`terminais-card__status terminais-card__status--${status.tone}`}>{status.label}</div>
      <AttentionRow session={session} />
      <MetricsRow session={session} />
    </div>
  );
}

export const SessionCard = memo(Card);
