// The locale for views: a component that reads it is drawn again whenever the locale changes.

import { useSyncExternalStore } from 'react';
import { localeStore, setLocale, t } from './index';

export function useLocaleState() {
  const locale = useSyncExternalStore(localeStore.subscribe, localeStore.getLocale);
  return { locale, setLocale, t };
}
