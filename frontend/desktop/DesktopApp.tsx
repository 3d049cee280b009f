// The desktop page's root: appearance, kit theme and toasts around the window frame, which boots
// behind its splash, routes between the views and hosts the overlays.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ThemeProvider } from '@mui/material/styles';
import { closeWindow, invoke, isNativeWindow, listen, onFullscreenChange, type Unlisten } from '../shared/native';
import { useLocaleState } from '../shared/locale/react';
import { readStored, writeStored } from '../shared/storage';
import {
  AppearanceContext,
  ToastProvider,
  ViewHost,
  buildKitTheme,
  registerShellHandlers,
  useAppearance,
  useAppearanceRoot,
} from '../shared/ui';
import { buildShellActions, type ShellActions } from './actions';
import { startBoot, type BootPhase, type RuntimeStatus } from './boot';
import { loader, pageModules } from './modules';
import { notchStore, useNotchStoredVisibility } from './notch/store';
import { shouldShowOnboarding } from './onboarding/decision';
import { OnboardingSlot, PairSlot, PaletteSlot, PreferencesSlot } from './overlays';
import { followHash, pageInitialView, routeTo, type ViewId } from './router';
import { Sidebar } from './Sidebar';
import { Splash } from './Splash';
import { Toolbar } from './Toolbar';
import { builtInViews } from './views';

const SIDEBAR_STORAGE_KEY = 'quenda_sidebar';
const GROUPS_STORAGE_KEY = 'quenda_groups_closed';

const loadRuntime = loader(pageModules.terminalRuntime, 'the terminal runtime');
const loadBrowserPanel = loader(pageModules.browserPanel, 'the development browser panel');

function storedGroups(): Set<string> {
  try {
    const parsed: unknown = JSON.parse(readStored(GROUPS_STORAGE_KEY) ?? '');
    return new Set(Array.isArray(parsed) ? parsed.filter((name): name is string => typeof name === 'string') : []);
  } catch {
    return new Set();
  }
}

function useBoot(splashOnly: boolean) {
  const [phase, setPhase] = useState<BootPhase>('splash');
  const [status, setStatus] = useState<RuntimeStatus>('loading');
  const [splashMounted, setSplashMounted] = useState(true);
  useEffect(
    () =>
      startBoot({
        invoke: (command) => invoke(command),
        loadRuntime: pageModules.terminalRuntime,
        splashOnly,
        onPhase: setPhase,
        onStatus: setStatus,
        onSplashGone: () => setSplashMounted(false),
      }),
    [splashOnly],
  );
  return { phase, status, splashMounted };
}

// Unsubscribes a listener whose registration may still be on its way.
function whenListening(registration: Promise<Unlisten>): () => void {
  let stopped = false;
  let stop: Unlisten | undefined;
  registration.then(
    (unlisten) => (stopped ? unlisten() : (stop = unlisten)),
    (error: unknown) => console.error('[notch]', error),
  );
  return () => {
    stopped = true;
    stop?.();
  };
}

interface PreferencesOverlay {
  open: boolean;
  section: string | null;
}

function DesktopShell() {
  const { locale } = useLocaleState();
  const { setMode } = useAppearance();
  const views = useMemo(() => builtInViews(), [locale]);
  const [view, setView] = useState<ViewId>(pageInitialView);
  const [sidebarHidden, setSidebarHidden] = useState(() => readStored(SIDEBAR_STORAGE_KEY) === 'true');
  const [collapsed, setCollapsed] = useState(storedGroups);
  const splashOnly = useMemo(() => new URLSearchParams(location.search).get('boot') === 'splash', []);
  const { phase, status, splashMounted } = useBoot(splashOnly);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [preferences, setPreferences] = useState<PreferencesOverlay>({ open: false, section: null });
  const [pairOpen, setPairOpen] = useState(false);
  const [onboardingShown, setOnboardingShown] = useState(shouldShowOnboarding);
  const notchVisibility = useNotchStoredVisibility();

  const navigate = useCallback((id: string) => setView(routeTo(id)), []);
  useEffect(() => followHash(setView), []);

  const toggleSidebar = useCallback(() => {
    writeStored(SIDEBAR_STORAGE_KEY, String(!sidebarHidden));
    setSidebarHidden(!sidebarHidden);
  }, [sidebarHidden]);
  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const openPreferences = useCallback((section: string | null) => setPreferences({ open: true, section }), []);
  const openPair = useCallback(() => setPairOpen(true), []);

  const actions = useMemo(
    () =>
      buildShellActions({
        view,
        navigate,
        toggleSidebar,
        openPalette,
        openPreferences,
        openPair,
        setAppearance: setMode,
        loadRuntime,
        loadBrowserPanel,
        closeWindow,
        invoke: (command) => invoke(command),
        notch: notchStore,
      }),
    [view, navigate, toggleSidebar, openPalette, openPreferences, openPair, setMode],
  );
  // Menus and key listeners are installed once and call through this, so they always run the
  // latest actions.
  const actionsRef = useRef<ShellActions>(actions);
  useLayoutEffect(() => {
    actionsRef.current = actions;
  }, [actions]);

  useEffect(() => {
    const pairDevice = () => actionsRef.current.openPair();
    const networkDiagnostics = () => {
      setPreferences((current) => ({ ...current, open: false }));
      actionsRef.current.navigate('dispositivos');
    };
    window.addEventListener('quenda:pair-device', pairDevice);
    window.addEventListener('quenda:network-diagnostics', networkDiagnostics);
    return () => {
      window.removeEventListener('quenda:pair-device', pairDevice);
      window.removeEventListener('quenda:network-diagnostics', networkDiagnostics);
    };
  }, []);

  // The usage bar's notices, which come only from the native side.
  useEffect(() => {
    if (!isNativeWindow()) return;
    void notchStore.subscribe();
    const focus = whenListening(
      listen('notch://focus-session', (payload) => {
        const tag = (payload as { ptyTag?: unknown } | null)?.ptyTag;
        if (typeof tag !== 'string' || tag === '') return;
        actionsRef.current.navigate('terminais');
        loadRuntime().then(
          (runtime) => runtime.selectSession(tag),
          (error: unknown) => console.error('[terminais]', error),
        );
      }),
    );
    const settings = whenListening(listen('notch://open-settings', () => actionsRef.current.openPreferences('notch')));
    return () => {
      focus();
      settings();
    };
  }, []);

  const toggleGroup = useCallback(
    (group: string) => {
      const next = new Set(collapsed);
      if (!next.delete(group)) next.add(group);
      writeStored(GROUPS_STORAGE_KEY, JSON.stringify([...next]));
      setCollapsed(next);
    },
    [collapsed],
  );

  useEffect(() => {
    if (!isNativeWindow()) return;
    invoke('app_set_locale', { locale }).catch((error: unknown) => console.error('[locale]', error));
  }, [locale]);

  useEffect(
    () =>
      onFullscreenChange((fullscreen) => {
        document.documentElement.dataset.fullscreen = String(fullscreen);
      }),
    [],
  );

  useEffect(() => {
    registerShellHandlers({ setSidebarHidden, openPalette, navigate }, { sidebarHidden });
  }, [navigate, openPalette, sidebarHidden]);

  const entry = views.find((candidate) => candidate.id === view) ?? views[0]!;
  const frame = ['mac-window', sidebarHidden && 'mac-window--sidebar-hidden', phase === 'splash' && 'is-booting', phase === 'ready' && 'is-booted']
    .filter(Boolean)
    .join(' ');

  return (
    <>
      <div className={frame}>
        <Sidebar
          views={views}
          current={entry.id}
          hidden={sidebarHidden}
          collapsed={collapsed}
          onNavigate={navigate}
          onToggleGroup={toggleGroup}
          onPair={actions.openPair}
          onPreferences={() => actions.openPreferences()}
        />
        <div className="mac-main">
          <Toolbar view={entry} sidebarHidden={sidebarHidden} notchHidden={notchVisibility === 'hidden'} actions={actions} />
          <div className="mac-body">
            <main id="content" className={entry.id === 'terminais' ? 'mac-content mac-content--terminais' : 'mac-content'}>
              <ViewHost ViewComponent={entry.component} viewId={entry.id} />
            </main>
          </div>
        </div>
      </div>
      <PaletteSlot open={paletteOpen} onClose={() => setPaletteOpen(false)} />
      <PreferencesSlot
        open={preferences.open}
        section={preferences.section}
        onClose={() => setPreferences((current) => ({ ...current, open: false }))}
      />
      <PairSlot open={pairOpen} onClose={() => setPairOpen(false)} />
      {onboardingShown && phase === 'ready' && <OnboardingSlot onClose={() => setOnboardingShown(false)} />}
      {splashMounted && <Splash phase={phase} status={status} />}
    </>
  );
}

export function DesktopApp() {
  const appearance = useAppearanceRoot();
  const theme = useMemo(() => buildKitTheme(appearance.resolved), [appearance.resolved]);
  return (
    <AppearanceContext.Provider value={appearance}>
      <ThemeProvider theme={theme}>
        <ToastProvider>
          <DesktopShell />
        </ToastProvider>
      </ThemeProvider>
    </AppearanceContext.Provider>
  );
}
