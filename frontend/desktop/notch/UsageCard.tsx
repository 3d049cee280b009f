// The card beside the usage bar for the hovered account: every limit window with its reset and
// use, the account's plan and reading state, and the agent sessions running on it.

import type { CSSProperties } from 'react';
import { t } from '../../shared/locale';
import {
  ageText,
  bandOf,
  barWidthPercent,
  elapsedText,
  groupHeading,
  providerName,
  readingOf,
  resetText,
  sessionDetail,
  sessionStateLabel,
  statusMessage,
  usedText,
  windowLabel,
  type CardPlace,
} from './format';
import type { LimitWindow, NotchSession, ProviderSnapshot } from './panel';
import type { NotchPreferences } from './prefs';

const SESSIONS_PER_CARD = 5;

export interface UsageCardProps {
  snapshot: ProviderSnapshot;
  sessions: readonly NotchSession[];
  prefs: NotchPreferences;
  now: number;
  place: CardPlace;
  onEnter(): void;
  onLeave(): void;
  onFocusSession(session: NotchSession): void;
}

// Windows without a group first, in their order; then each group, in the order its first window
// comes, under its heading.
function windowGroups(windows: readonly LimitWindow[]): { group: string | null; windows: LimitWindow[] }[] {
  const groups = new Map<string | null, LimitWindow[]>([[null, []]]);
  for (const window of windows) {
    const list = groups.get(window.group) ?? [];
    list.push(window);
    groups.set(window.group, list);
  }
  return [...groups].filter(([, list]) => list.length > 0).map(([group, list]) => ({ group, windows: list }));
}

function WindowRow({ window, snapshot, prefs, now }: { window: LimitWindow; snapshot: ProviderSnapshot; prefs: NotchPreferences; now: number }) {
  const band = bandOf(window.usedFraction, prefs);
  const reset = resetText(window.resetsAtMs, now, prefs.resetTimeFormat);
  return (
    <div className={window.id === snapshot.headlineId ? 'notch-window is-headline' : 'notch-window'}>
      <div className="notch-window__top">
        <span className="notch-window__label">{windowLabel(window)}</span>
        {reset !== '' && <span className="notch-window__reset">{reset}</span>}
      </div>
      <div className="notch-window__track">
        <span className={`notch-window__fill is-${band}`} style={{ width: `${barWidthPercent(window.usedFraction)}%` }} />
      </div>
      <div className="notch-window__used">{usedText(window, snapshot.fidelity)}</div>
    </div>
  );
}

function SessionRow({ session, now, onFocus }: { session: NotchSession; now: number; onFocus(): void }) {
  const content = (
    <>
      <span className="notch-session__top">
        <span className="notch-session__name">{session.name}</span>
        <span className={`notch-session__state is-${session.state}`}>{sessionStateLabel(session.state)}</span>
      </span>
      <span className="notch-session__bottom">
        <span className="notch-session__detail">{sessionDetail(session)}</span>
        <span className="notch-session__since">{elapsedText(session.sinceMs, now)}</span>
      </span>
    </>
  );
  // Only a session the native side can find again can be brought forward.
  if (session.pid === null && session.ptyTag === null) return <div className="notch-session">{content}</div>;
  return (
    <button type="button" className="notch-session is-focusable" title={t('desktop.notch.card.focusSession', { name: session.name })} onClick={onFocus}>
      {content}
    </button>
  );
}

export function UsageCard({ snapshot, sessions, prefs, now, place, onEnter, onLeave, onFocusSession }: UsageCardProps) {
  const reading = readingOf(snapshot, prefs);
  const age = reading.stale ? ageText(snapshot.fetchedAtMs, now) : '';
  const more = sessions.length - SESSIONS_PER_CARD;
  const style: CSSProperties = { right: place.right, width: place.width, maxHeight: place.maxHeight, top: place.top };
  return (
    <div className="notch-card" style={style} onMouseEnter={onEnter} onMouseLeave={onLeave}>
      <div className="notch-card__head">
        <span className="notch-card__title">{t('desktop.notch.card.title', { provider: providerName(snapshot.provider), profile: snapshot.label })}</span>
        {age !== '' && <span className="notch-card__age">{age}</span>}
      </div>
      {snapshot.account !== null && <div className="notch-card__account">{snapshot.account}</div>}
      {snapshot.plan !== null && <div className="notch-card__plan">{t('desktop.notch.card.plan', { plan: snapshot.plan })}</div>}
      {snapshot.windows.length === 0 ? (
        <div className="notch-card__status">{statusMessage(snapshot)}</div>
      ) : (
        windowGroups(snapshot.windows).map(({ group, windows }) => (
          <div key={group ?? ''} className="notch-card__group">
            {group !== null && <div className="notch-card__heading">{groupHeading(group)}</div>}
            {windows.map((window, index) => (
              <WindowRow key={`${index}:${window.id}`} window={window} snapshot={snapshot} prefs={prefs} now={now} />
            ))}
          </div>
        ))
      )}
      {sessions.length > 0 && (
        <div className="notch-card__sessions">
          {sessions.slice(0, SESSIONS_PER_CARD).map((session, index) => (
            <SessionRow key={`${index}:${session.id}`} session={session} now={now} onFocus={() => onFocusSession(session)} />
          ))}
          {more > 0 && (
            <div className="notch-card__more">{more === 1 ? t('desktop.notch.card.moreSession') : t('desktop.notch.card.moreSessions', { count: more })}</div>
          )}
        </div>
      )}
    </div>
  );
}
