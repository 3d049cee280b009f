// The sidebar: the brand, the list of views (grouped where views name a group), and a footer
// with the phone pairing and the preferences, each while the build offers it.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import ExpandMore from '@mui/icons-material/ExpandMore';
import SettingsOutlined from '@mui/icons-material/SettingsOutlined';
import { DRAG_REGION_ATTRIBUTE } from '../shared/host/drag-region';
import { t } from '../shared/locale';
import { groupViews, type ViewEntry } from '../shared/ui';
import { useOffers } from './features';
import { useShownNetworkStatus } from './networkStatus';

const INDICATOR_REMEASURE_MS = 260;
const INDICATOR_SETTLE_MS = 80;

export interface SidebarProps {
  views: readonly ViewEntry[];
  current: string;
  hidden: boolean;
  collapsed: ReadonlySet<string>;
  onNavigate(viewId: string): void;
  onToggleGroup(group: string): void;
  onPair(): void;
  onPreferences(): void;
}

interface Indicator {
  top: number;
  height: number;
}

export function Sidebar({ views, current, hidden, collapsed, onNavigate, onToggleGroup, onPair, onPreferences }: SidebarProps) {
  const list = useRef<HTMLDivElement>(null);
  const [indicator, setIndicator] = useState<Indicator | null>(null);
  const [settled, setSettled] = useState(false);
  const drag = { [DRAG_REGION_ATTRIBUTE]: '' };

  const measure = useCallback(() => {
    const active = list.current?.querySelector<HTMLElement>('.mac-nav-item.is-active');
    setIndicator(active ? { top: active.offsetTop, height: active.offsetHeight } : null);
  }, []);

  useLayoutEffect(() => {
    measure();
    const frame = requestAnimationFrame(measure);
    const later = setTimeout(measure, INDICATOR_REMEASURE_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(later);
    };
  }, [measure, current, collapsed, hidden, views]);

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    element.addEventListener('transitionend', measure);
    const settle = setTimeout(() => setSettled(true), INDICATOR_SETTLE_MS);
    return () => {
      observer.disconnect();
      element.removeEventListener('transitionend', measure);
      clearTimeout(settle);
    };
  }, [measure]);

  const status = useShownNetworkStatus();
  const pairing = useOffers('pairing');
  const settings = useOffers('preferences');
  const preferences = t('desktop.preferences.title');
  let index = 0;
  const item = (view: ViewEntry) => {
    const active = view.id === current;
    const Icon = view.icon;
    return (
      <button
        key={view.id}
        type="button"
        className={active ? 'mac-nav-item is-active' : 'mac-nav-item'}
        aria-current={active ? 'page' : undefined}
        title={view.sub}
        style={{ '--i': index++ } as CSSProperties}
        onClick={() => onNavigate(view.id)}
      >
        <span className="mac-nav-item__icon" aria-hidden="true">
          <Icon fontSize="inherit" />
        </span>
        <span className="mac-nav-item__label">{view.label}</span>
      </button>
    );
  };

  return (
    <aside className={hidden ? 'mac-sidebar is-hidden' : 'mac-sidebar'} aria-hidden={hidden || undefined} inert={hidden}>
      <div className="mac-sidebar__drag" {...drag} />
      <div className="mac-sidebar__brand" {...drag}>
        <span className="mac-sidebar__mark" aria-hidden="true">
          Q
        </span>
        <span className="mac-sidebar__name">Quenda</span>
      </div>
      <nav className="mac-sidebar__nav" aria-label={t('desktop.navigation.main')}>
        <div className="mac-sidebar__list" ref={list}>
          <span
            className={['mac-sidebar__indicator', settled && 'is-settled', !indicator && 'is-hidden'].filter(Boolean).join(' ')}
            style={indicator ? { transform: `translateY(${indicator.top}px)`, height: indicator.height } : undefined}
            aria-hidden="true"
          />
          {groupViews(views).map((group) => {
            if (group.name === undefined) return group.views.map(item);
            const open = !collapsed.has(group.key) || group.views.some((view) => view.id === current);
            return (
              <div key={group.key} className={open ? 'mac-nav-group is-open' : 'mac-nav-group'}>
                <button
                  type="button"
                  className="mac-nav-group__header"
                  aria-expanded={open}
                  style={{ '--i': index++ } as CSSProperties}
                  onClick={() => onToggleGroup(group.key)}
                >
                  <span>{group.name}</span>
                  <ExpandMore fontSize="inherit" className="mac-nav-group__chevron" />
                </button>
                {open && group.views.map(item)}
              </div>
            );
          })}
        </div>
      </nav>
      {(pairing || settings) && (
        <div className="mac-sidebar__footer">
          {pairing && (
            <button type="button" className="mac-sidebar__pair" onClick={onPair}>
              <span className="mac-sidebar__pair-title">{t('desktop.action.pairPhone')}</span>
              <span className="mac-sidebar__pair-status">
                <span className={`mac-dot is-${status.tone}`} aria-hidden="true" />
                <span className="mac-sidebar__pair-label">{status.label}</span>
              </span>
            </button>
          )}
          {settings && (
            <button type="button" className="mac-tool mac-sidebar__settings" title={preferences} aria-label={preferences} onClick={onPreferences}>
              <SettingsOutlined fontSize="inherit" />
            </button>
          )}
        </div>
      )}
    </aside>
  );
}
