// The phone page's root: the theme the phone app asks for, the header with the desktop's name and
// the connection, and the Terminals view in its phone form, pinned above the on-screen keyboard.

import { useEffect, useMemo, useState, useSyncExternalStore, type ComponentType, type CSSProperties } from 'react';
import { ThemeProvider } from '@mui/material/styles';
import { useLocaleState } from '../shared/locale/react';
import { bridgeClient, inPhoneShell, shellLink, type BridgeState } from '../shared/phone';
import { AppearanceContext, StateView, ToastProvider, ViewLoading, buildKitTheme, registerShellHandlers, useAppearanceRoot, useToast } from '../shared/ui';
import { useKeyboardInset } from './keyboard';

// The module of the Terminals view, the phone's first screen: the page asks for it as it starts.
export type TerminalsModule = Promise<{ default: ComponentType }>;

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

// The Terminals view once its module is in, the loading state until then. Not through Suspense:
// React holds a boundary's content back for up to 300 ms after its loading state was shown, which
// on a slow phone was a third of the time to its first screen.
function TerminalsView({ module }: { module: TerminalsModule }) {
  const { t } = useLocaleState();
  const [loaded, setLoaded] = useState<{ View: ComponentType } | { error: true } | null>(null);
  useEffect(() => {
    let current = true;
    module.then(
      ({ default: View }) => current && setLoaded({ View }),
      (error: unknown) => {
        console.error('[mobile] the Terminals view did not load', error);
        if (current) setLoaded({ error: true });
      },
    );
    return () => {
      current = false;
    };
  }, [module]);
  if (loaded === null) return <ViewLoading />;
  if ('error' in loaded) {
    return (
      <div className="view active">
        <StateView
          type="error"
          message={t('shared.state.loadFailed')}
          action={
            <button type="button" className="btn btn-secondary" onClick={() => location.reload()}>
              {t('shared.state.reload')}
            </button>
          }
        />
      </div>
    );
  }
  return <loaded.View />;
}

function PhoneShell({ terminals }: { terminals: TerminalsModule }) {
  const { t } = useLocaleState();
  const state = useBridgeState();
  const inset = useKeyboardInset();
  const [inShell] = useState(inPhoneShell);
  const style = inset ? ({ '--ios-keyboard-top': `${inset.top}px`, '--ios-keyboard-height': `${inset.height}px` } as CSSProperties) : undefined;
  return (
    <div className={inset ? 'ios-shell ios-shell--terminal ios-shell--keyboard' : 'ios-shell ios-shell--terminal'} style={style}>
      <PhoneHeader name={desktopName(state, shellLink().desktopName(), t('desktop.fallback'))} status={state.status} compact={inShell} />
      <main className="ios-content" id="content">
        <TerminalsView module={terminals} />
      </main>
    </div>
  );
}

export function PhonePage({ terminals }: { terminals: TerminalsModule }) {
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
          <PhoneShell terminals={terminals} />
        </ToastProvider>
      </ThemeProvider>
    </AppearanceContext.Provider>
  );
}
