// The usage bar at the right of the window's content: one ring per agent account, filled to the
// part of its headline limit that is used, with a live mark while its agents work or wait.
// Hovering a ring opens the account's card; clicking it reads the account again.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import ChevronLeft from '@mui/icons-material/ChevronLeft';
import ChevronRight from '@mui/icons-material/ChevronRight';
import { useLocaleState } from '../../shared/locale/react';
import { invoke, isNativeWindow, listen } from '../../shared/native';
import { whenListening } from '../listening';
import { demoNameOf, demoPanel } from './demo';
import { cardPlace, percentText, providerName, readingOf, ringDash, RING_RADIUS, type Reading } from './format';
import { ProviderGlyph } from './glyphs';
import {
  EMPTY_PANEL,
  NOTCH_EVENTS,
  answerArrived,
  eventArrived,
  initialPanel,
  requestFailed,
  requestSent,
  type NotchSession,
  type PanelModel,
  type ProfileActivity,
  type ProviderSnapshot,
} from './panel';
import type { NotchVisibility } from './prefs';
import { UsageCard } from './UsageCard';

const HOVER_GRACE_MS = 180;
const REFRESH_FLASH_MS = 380;
const CLOCK_TICK_MS = 10_000;

// Nothing the user could act on: the bar keeps what it shows.
const quietly = (command: string, args: Record<string, unknown>): Promise<unknown> => invoke(command, args).catch(() => undefined);

function UsageRing({ reading, provider }: { reading: Reading; provider: string }) {
  return (
    <span className={reading.stale ? 'notch-ring is-stale' : 'notch-ring'}>
      <svg className="notch-ring__svg" viewBox="0 0 40 40" aria-hidden="true" focusable="false">
        <circle className="notch-ring__track" cx="20" cy="20" r={RING_RADIUS} />
        {reading.fraction !== null && (
          <circle className={`notch-ring__arc is-${reading.band}`} cx="20" cy="20" r={RING_RADIUS} strokeDasharray={ringDash(reading.fraction)} transform="rotate(-90 20 20)" />
        )}
      </svg>
      <ProviderGlyph provider={provider} className={reading.band === 'exhausted' ? 'notch-ring__glyph is-spent' : 'notch-ring__glyph'} />
    </span>
  );
}

function LiveMark({ activity }: { activity: ProfileActivity | undefined }) {
  if (!activity || activity.state === 'idle') return null;
  if (activity.state === 'busy') {
    return (
      <span className="notch-live is-busy" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
    );
  }
  return <span className={`notch-live is-${activity.state}`} aria-hidden="true" />;
}

interface Hover {
  id: string;
  top: number;
}

export const UsageBar = memo(function UsageBar() {
  const { locale, t } = useLocaleState();
  const demo = useMemo(() => demoNameOf(location.search), []);
  const [model, setModel] = useState<PanelModel>(() => initialPanel(demo ? demoPanel(demo, Date.now()) : EMPTY_PANEL));
  const [now, setNow] = useState(Date.now);
  const [hover, setHover] = useState<Hover | null>(null);
  const [refreshing, setRefreshing] = useState<ReadonlyMap<string, number>>(new Map());
  const bar = useRef<HTMLElement>(null);
  const closing = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const { state } = model;

  // The native side's state, then its events; outside the desktop window the bar stays empty.
  useEffect(() => {
    if (demo || !isNativeWindow()) return;
    let mounted = true;
    const stops = NOTCH_EVENTS.map((event) => whenListening(listen(event, (payload) => setModel((current) => eventArrived(current, event, payload)))));
    setModel(requestSent);
    invoke('notch_state').then(
      (answer) => mounted && setModel((current) => answerArrived(current, answer)),
      () => mounted && setModel(requestFailed),
    );
    return () => {
      mounted = false;
      for (const stop of stops) stop();
    };
  }, [demo]);

  // The demo's texts follow the language; its visibility stays as the user left it.
  const demoLocale = useRef(locale);
  useEffect(() => {
    if (!demo || demoLocale.current === locale) return;
    demoLocale.current = locale;
    setModel((current) => initialPanel(demoPanel(demo, Date.now(), current.state.prefs?.visibility)));
  }, [demo, locale]);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => () => clearTimeout(closing.current), []);

  const visibility: NotchVisibility | null = state.prefs?.visibility === 'hidden' ? null : (state.prefs?.visibility ?? null);

  // The demo shows its first account's card from the start.
  useLayoutEffect(() => {
    if (!demo || visibility !== 'open') return;
    const first = bar.current?.querySelector<HTMLElement>('.notch-cell');
    const id = state.profiles[0]?.id;
    if (first && id !== undefined) setHover({ id, top: first.getBoundingClientRect().top });
    // Only once the bar is first drawn open.
  }, [demo, visibility === 'open']);

  const keepCard = useCallback(() => clearTimeout(closing.current), []);
  const leaveCard = useCallback(() => {
    clearTimeout(closing.current);
    closing.current = setTimeout(() => setHover(null), HOVER_GRACE_MS);
  }, []);
  const enterCell = (id: string, cell: HTMLElement) => {
    clearTimeout(closing.current);
    setHover({ id, top: cell.getBoundingClientRect().top });
  };

  const flash = (id: string, delta: number) =>
    setRefreshing((current) => {
      const next = new Map(current);
      const count = (next.get(id) ?? 0) + delta;
      if (count > 0) next.set(id, count);
      else next.delete(id);
      return next;
    });
  const refresh = (snapshot: ProviderSnapshot) => {
    flash(snapshot.id, 1);
    const settled = demo ? Promise.resolve() : quietly('notch_refresh', { profileId: snapshot.id });
    void settled.then(() => setTimeout(() => flash(snapshot.id, -1), REFRESH_FLASH_MS));
  };

  const focusSession = (session: NotchSession) => {
    if (!demo) void quietly('notch_focus_session', { sessionId: session.id });
  };

  const toggle = () => {
    const next: NotchVisibility = visibility === 'open' ? 'collapsed' : 'open';
    if (!demo) {
      // The bar changes when the native side tells the new preferences.
      void quietly('notch_set_visibility', { visibility: next });
      return;
    }
    setHover(null);
    setModel((current) => (current.state.prefs ? { ...current, state: { ...current.state, prefs: { ...current.state.prefs, visibility: next } } } : current));
  };

  if (!state.prefs || visibility === null) return null;
  const prefs = state.prefs;
  const collapsed = visibility === 'collapsed';
  const toggleLabel = t(collapsed ? 'desktop.notch.action.open' : 'desktop.notch.action.collapse');
  const hovered = collapsed ? undefined : state.profiles.find((snapshot) => snapshot.id === hover?.id);

  return (
    <aside ref={bar} className={collapsed ? 'notch is-collapsed' : 'notch'} aria-label={t('desktop.notch.title')}>
      <button type="button" className="notch__toggle" title={toggleLabel} aria-label={toggleLabel} onClick={toggle}>
        {collapsed ? <ChevronLeft fontSize="inherit" /> : <ChevronRight fontSize="inherit" />}
      </button>
      {collapsed ? (
        <div className="notch__dots">
          {state.profiles.map((snapshot, index) => {
            const activity = state.activity[snapshot.id];
            const live = activity && activity.state !== 'idle' ? ` is-live is-${activity.state}` : '';
            return <span key={`${index}:${snapshot.id}`} className={`notch-dot is-${readingOf(snapshot, prefs).band}${live}`} title={snapshot.label} />;
          })}
        </div>
      ) : state.profiles.length === 0 ? (
        <div className="notch__empty">{t('desktop.notch.empty')}</div>
      ) : (
        <div className="notch__cells">
          {state.profiles.map((snapshot, index) => {
            const reading = readingOf(snapshot, prefs);
            const shown = reading.hasReading && reading.fraction !== null;
            const classes = ['notch-cell', refreshing.has(snapshot.id) && 'is-refreshing', hover?.id === snapshot.id && 'is-hovered'].filter(Boolean).join(' ');
            return (
              <button
                key={`${index}:${snapshot.id}`}
                type="button"
                className={classes}
                aria-label={t('desktop.notch.cell.label', { provider: providerName(snapshot.provider), profile: snapshot.label })}
                onMouseEnter={(event) => enterCell(snapshot.id, event.currentTarget)}
                onMouseLeave={leaveCard}
                onClick={() => refresh(snapshot)}
              >
                <UsageRing reading={reading} provider={snapshot.provider} />
                <LiveMark activity={state.activity[snapshot.id]} />
                <span className={`notch-cell__percent is-${reading.band}`}>{shown ? `${percentText(reading.fraction)}%` : percentText(null)}</span>
                <span className="notch-cell__label">{snapshot.label}</span>
              </button>
            );
          })}
        </div>
      )}
      {hovered &&
        hover &&
        createPortal(
          <UsageCard
            snapshot={hovered}
            sessions={state.sessions[hovered.id] ?? []}
            prefs={prefs}
            now={now}
            place={cardPlace({ width: innerWidth, height: innerHeight }, bar.current?.getBoundingClientRect().left ?? null, hover.top)}
            onEnter={keepCard}
            onLeave={leaveCard}
            onFocusSession={focusSession}
          />,
          document.body,
        )}
    </aside>
  );
});
