// Where the shell's overlays open. Each overlay arrives as a module of its own; until it is part
// of the build, its place opens as usual and says the overlay is unavailable.

import { t } from '../shared/locale';
import { DialogFrame, StateView } from '../shared/ui';

function Unavailable() {
  return <StateView type="empty" message={t('desktop.common.unavailable')} />;
}

export function PaletteSlot({ open, onClose }: { open: boolean; onClose(): void }) {
  return (
    <DialogFrame open={open} onClose={onClose} title={t('desktop.palette.title')}>
      <div className="mac-overlay-slot" data-overlay="palette">
        <Unavailable />
      </div>
    </DialogFrame>
  );
}

export function PreferencesSlot({ open, section, onClose }: { open: boolean; section: string | null; onClose(): void }) {
  return (
    <DialogFrame open={open} onClose={onClose} title={t('desktop.preferences.title')} maxWidth="md">
      <div className="mac-overlay-slot" data-overlay="preferences" data-section={section ?? undefined}>
        <Unavailable />
      </div>
    </DialogFrame>
  );
}

export function PairSlot({ open, onClose }: { open: boolean; onClose(): void }) {
  return (
    <DialogFrame open={open} onClose={onClose} title={t('desktop.action.pairPhone')} maxWidth="md">
      <div className="mac-overlay-slot" data-overlay="pair">
        <Unavailable />
      </div>
    </DialogFrame>
  );
}

// The first-run assistant covers the whole window. Closing its place only hides it for this page:
// the assistant has not run, so it is not marked as done.
export function OnboardingSlot({ onClose }: { onClose(): void }) {
  return (
    <div className="mac-onboarding mac-overlay-slot" data-overlay="onboarding" role="dialog" aria-modal="true" aria-label={t('desktop.onboarding.step.welcome')}>
      <StateView
        type="empty"
        message={t('desktop.common.unavailable')}
        action={
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            {t('shared.action.close')}
          </button>
        }
      />
    </div>
  );
}
