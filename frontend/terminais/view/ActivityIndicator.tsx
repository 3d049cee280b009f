// How busy a session is, at a glance: moving bars while it works, else a dot in the state's tone.

import type { Tone } from '../runtime/metrics';

export interface ActivityIndicatorProps {
  tone: Tone;
  animated: boolean;
}

export function ActivityIndicator({ tone, animated }: ActivityIndicatorProps) {
  if (animated) {
    return (
      <span className={`terminais-activity terminais-activity--${tone}`} aria-hidden="true">
        <i />
        <i />
        <i />
      </span>
    );
  }
  return <span className={`dot terminais-card__dot terminais-card__dot--${tone}`} aria-hidden="true" />;
}
