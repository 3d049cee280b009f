// Whether the first-run assistant shows, decided once when the shell mounts: the `onboarding`
// switch forces it ("1") or suppresses it ("skip"); otherwise it shows in the desktop window
// until it has been finished once. A plain browser shows it only when forced.

import { isNativeWindow } from '../../shared/native';
import { readStored } from '../../shared/storage';

export const ONBOARDING_STORAGE_KEY = 'quenda_onboarding_complete';

export interface OnboardingSources {
  search: string;
  native: boolean;
  // null when nothing is stored or storage cannot be read; both mean not finished.
  completed: string | null;
}

export function decideOnboarding({ search, native, completed }: OnboardingSources): boolean {
  const forced = new URLSearchParams(search).get('onboarding');
  if (forced === '1') return true;
  if (forced === 'skip') return false;
  return native && completed !== '1';
}

export function shouldShowOnboarding(): boolean {
  return decideOnboarding({ search: location.search, native: isNativeWindow(), completed: readStored(ONBOARDING_STORAGE_KEY) });
}
