// The phone page's root: the theme the phone app asks for, the header with the desktop's name and
// the connection, and the Terminals view in its phone form, pinned above the on-screen keyboard.

import { useEffect, useMemo, useState, useSyncExternalStore, type CSSProperties } from 'react';
import { ThemeProvider } from '@mui/material/styles';
import { useLocaleState } from '../shared/locale/react';
import { bridgeClient, inPhoneShell, shellLink, type BridgeState } from '../shared/phone';
import { AppearanceContext, ToastProvider, ViewHost, buildKitTheme, registerShellHandlers, useAppearanceRoot, useToast, viewOnDemand } from '../shared/ui';
import { useKeyboardInset } from './keyboard';

const PhoneTerminais = viewOnDemand(() => import('../terminais/phone/PhoneTerminais'));

export const CONNECTION_WORDS = ['connected', 'connecting', 'removed', 'incompatible', 'disconnected', 'disabled'] as const;
export type ConnectionWord = (typeof CONNECTION_WORDS)[number];

export function connectionWord(status: unknown): ConnectionWord {
  return (CONNECTION_WORDS as readonly unknown[]).includes(status) ? (status as ConnectionWord) : 'disconnected';
}

// The desktop's name as the page shows it: from the welcome, else what the app knows, else a word.
export function desktopName(state: BridgeState, shellName: string | null, fallback: string): string {
  return state.desktop?.name || shellName || fallback;
}

function useBridgeState(): BridgeState {
  const client = bridgeClient();
  return useSyncExternalStore(
    (listener) => client.subscribe(listener),
    () => client.state,
  );
}

export interface PhoneHeaderProps {
  name: string;
  status: unknown;
  compact: boolean;
}

export function PhoneHeader({ name, status, compact }: PhoneHeaderProps) {
  const { t, locale } = useLocaleState();
  const word = connectionWord(status);
  if (compact && word === 'connected') return null;
  const line = (
    <p className={`ios-connection ios-connection--${word}`} role="status">
      <span className="ios-connection__dot" aria-hidden="true" />
      {t(`connection.${word}`)}
    </p>
  );
  if (compact) {
    return (
      <header className={`ios-header ios-header--strip ios-header--strip-${word}`} data-locale={locale}>
        {line}
      </header>
    );
  }
  return (
    <header className="ios-header ios-header--terminal" data-locale={locale}>
      <h1 className="ios-header__title">{name}</h1>
      {line}
    </header>
  );
}

function ErrorToasts() {
  const toast = useToast();
  useEffect(() => {
    const show = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === 'string' && detail !== '') toast(detail, 'warning');
    };
    window.addEventListener('quenda:mobile-error', show);
    return () => window.removeEventListener('quenda:mobile-error', show);
  }, [toast]);
  return null;
}

function PhoneShell() {
  const { t } = useLocaleState();
  const state = useBridgeState();
  const inset = useKeyboardInset();
  const [inShell] = useState(inPhoneShell);
  const style = inset ? ({ '--ios-keyboard-top': `${inset.top}px`, '--ios-keyboard-height': `${inset.height}px` } as CSSProperties) : undefined;
  return (
    <div className={inset ? 'ios-shell ios-shell--terminal ios-shell--keyboard' : 'ios-shell ios-shell--terminal'} style={style}>
      <PhoneHeader name={desktopName(state, shellLink().desktopName(), t('desktop.fallback'))} status={state.status} compact={inShell} />
      <main className="ios-content" id="content">
        <ViewHost ViewComponent={PhoneTerminais} viewId="terminais" />
      </main>
    </div>
  );
}

export function PhonePage() {
  const appearance = useAppearanceRoot();
  const { setMode } = appearance;
  const theme = useMemo(() => buildKitTheme(appearance.resolved), [appearance.resolved]);
  useEffect(() => {
    // The phone has no sidebar and no palette: the desktop shell's requests go nowhere.
    registerShellHandlers({ setSidebarHidden: () => {}, openPalette: () => {}, navigate: () => {} }, { sidebarHidden: true });
    const asked = shellLink().theme();
    if (asked) setMode(asked);
    return shellLink().onTheme((next) => setMode(next));
    // The setter is the page root's one for its life.
  }, []);
  return (
    <AppearanceContext.Provider value={appearance}>
      <ThemeProvider theme={theme}>
        <ToastProvider>
          <ErrorToasts />
          <PhoneShell />
        </ToastProvider>
      </ThemeProvider>
    </AppearanceContext.Provider>
  );
}
