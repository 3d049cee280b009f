// Entry points that need native commands re-render when a command turns out to be missing.

import { useSyncExternalStore } from 'react';
import { carriesAll, onCarriedChange } from '../native';

// Whether the native side carries every one of `commands` (as far as is known now).
export function useCarries(...commands: string[]): boolean {
  return useSyncExternalStore(onCarriedChange, () => carriesAll(commands));
}
