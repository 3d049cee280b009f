// The thin strip a hidden column leaves at the edge of the Terminals view: it says what is folded
// away (how many sessions, how many changed files) and brings the column back when clicked.

import { getLocale } from '../../shared/locale';

export interface EdgeRailProps {
  side: 'left' | 'right';
  label: string;
  title: string;
  // Shown on the rail when not null.
  count: number | null;
  // A marked number beside the count (sessions that ask for attention), when above 0.
  badge?: number;
  controls: string;
  onShow: () => void;
}

export function EdgeRail({ side, label, title, count, badge = 0, controls, onShow }: EdgeRailProps) {
  const number = (value: number) => value.toLocaleString(getLocale());
  return (
    <button type="button" className={`terminais-edge terminais-edge--${side}`} aria-label={label} title={title} aria-controls={controls} onClick={onShow}>
      <span className="terminais-edge__grip" aria-hidden="true" />
      {count !== null && <span className="terminais-edge__count">{number(count)}</span>}
      {badge > 0 && <span className="terminais-edge__badge">{number(badge)}</span>}
    </button>
  );
}
