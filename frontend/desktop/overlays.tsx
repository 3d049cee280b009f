// Where the shell's overlays open: Preferences, the pairing dialog and the first-run assistant.

import { PairDialog } from './network/PairDialog';
import { Onboarding, type OnboardingProps } from './onboarding/Onboarding';
import { PreferencesOverlay, type PreferencesOverlayProps } from './preferences/PreferencesOverlay';

export function PreferencesSlot(props: PreferencesOverlayProps) {
  return <PreferencesOverlay {...props} />;
}

export function PairSlot({ open, onClose, onDevices }: { open: boolean; onClose(): void; onDevices(): void }) {
  return <PairDialog open={open} onClose={onClose} onDevices={onDevices} />;
}

// The first-run assistant covers the whole window; only finishing it hands the window back.
export function OnboardingSlot(props: OnboardingProps) {
  return <Onboarding {...props} />;
}
