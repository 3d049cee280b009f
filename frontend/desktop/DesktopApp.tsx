// The desktop page's root: the tunnel client, appearance, kit theme and toasts around the window
// frame, which boots behind its splash, routes between the views and hosts the overlays.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ThemeProvider } from '@mui/material/styles';
import { closeWindow, invoke, isNativeWindow, listen, loadCarriedCommands, onFullscreenChange, platform } from '../shared/native';
import { useLocaleState } from '../shared/locale/react';
import { readStored, writeStored } from '../shared/storage';
import {
  AppearanceContext,
  ToastProvider,
  ViewHost,
  buildKitTheme,
  labelPlatform,
  registerShellHandlers,
  useAppearance,
  useAppearanceRoot,
} from '../shared/ui';
import { focusInTerminal } from '../terminais/view/shortcuts';
import { buildShellActions, type ShellActions } from './actions';
import { startBoot, type BootPhase, type RuntimeStatus } from './boot';
import { DataFolderBanner } from './DataFolderBanner';
import { installEscapeGuard, platformChrome } from './chrome/platform';
import { offers, useOffers } from './features';
import { whenListening } from './listening';
import { appMenuTree, createAppMenuInstaller } from './menu/appMenu';
import { installShortcuts } from './menu/shortcuts';
import { loader, pageModules } from './modules';
import { TunnelProvider, useTunnel } from './network/TunnelProvider';
import { notchStore, useNotchStoredVisibility } from './notch/store';
import { UsageBar } from './notch/UsageBar';
import { shouldShowOnboarding } from './onboarding/decision';
import { OnboardingSlot, PairSlot, PreferencesSlot } from './overlays';
import { CommandPalette } from './palette/CommandPalette';
import { followHash, pageInitialView, routeTo, type ViewId } from './router';
import { Sidebar } from './Sidebar';
import { Splash } from './Splash';
import { Toolbar } from './Toolbar';
import { builtInViews } from './views';

const SIDEBAR_STORAGE_KEY = 'quenda_sidebar';
const GROUPS_STORAGE_KEY = 'quenda_groups_closed';

const loadRuntime = loader(pageModules.terminalRuntime, 'the terminal runtime');
const loadBrowserPanel = loader(pageModules.browserPanel, 'the development browser panel');
// The desktop window of this build offers no native application menu: it runs on Linux, where the
// toolbar's menu button carries the commands.
const installAppMenu = createAppMenuInstaller(() => null);
const pagePlatform = () => labelPlatform(platform().os);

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

interface PreferencesOverlay {
  open: boolean;
  section: string | null;
}

function DesktopShell() {
  const { locale } = useLocaleState();
  const { setMode } = useAppearance();
  const devicesOffered = useOffers('devices');
  const usageBarOffered = useOffers('usageBar');
  const views = useMemo(() => builtInViews().filter((view) => view.feature === undefined || offers(view.feature)), [locale, devicesOffered]);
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
  const [bannerShown, setBannerShown] = useState(false);
  const { setAdvancedOpen } = useTunnel();

  useEffect(() => void loadCarriedCommands(), []);

  const navigate = useCallback((id: string) => setView(routeTo(id)), []);
  useEffect(() => followHash(setView), []);

  const toggleSidebar = useCallback(() => {
    writeStored(SIDEBAR_STORAGE_KEY, String(!sidebarHidden));
    setSidebarHidden(!sidebarHidden);
  }, [sidebarHidden]);
  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const openPreferences = useCallback((section: string | null) => setPreferences({ open: true, section }), []);
  // Pairing needs the native tunnel; without it nothing opens the dialog.
  const openPair = useCallback(() => setPairOpen(offers('pairing')), []);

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
      if (offers('devices')) {
        actionsRef.current.navigate('dispositivos');
        setAdvancedOpen(true);
      }
    };
    window.addEventListener('quenda:pair-device', pairDevice);
    window.addEventListener('quenda:network-diagnostics', networkDiagnostics);
    return () => {
      window.removeEventListener('quenda:pair-device', pairDevice);
      window.removeEventListener('quenda:network-diagnostics', networkDiagnostics);
    };
  }, [setAdvancedOpen]);

  // The usage bar's notices, which come only from the native side.
  useEffect(() => {
    if (!isNativeWindow()) return;
    void notchStore.subscribe();
    const logged = (error: unknown) => console.error('[notch]', error);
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
      logged,
    );
    const settings = whenListening(
      listen('notch://open-settings', () => actionsRef.current.openPreferences('notch')),
      logged,
    );
    return () => {
      focus();
      settings();
    };
  }, []);

  // The assistant hands over: the Terminals view, a first session in the first chosen folder, and
  // the pairing dialog when asked for.
  const completeOnboarding = useCallback((folder: string | null, { openPair: pair }: { openPair: boolean }) => {
    setOnboardingShown(false);
    actionsRef.current.navigate('terminais');
    loadRuntime().then(
      (runtime) => (folder ? runtime.openSession(folder) : undefined),
      (error: unknown) => console.error('[terminais]', error),
    );
    if (pair) actionsRef.current.openPair();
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

  // The commands' menus and keys, again for every language and view list.
  useEffect(() => {
    if (isNativeWindow() && platformChrome(pagePlatform()).nativeMenu) {
      void installAppMenu(locale, () => appMenuTree(() => actionsRef.current, views));
    }
    return installShortcuts(window, {
      actions: () => actionsRef.current,
      views: () => views,
      platform: pagePlatform,
      native: isNativeWindow,
      inTerminal: () => focusInTerminal(),
    });
  }, [locale, views]);

  useEffect(() => installEscapeGuard(window, () => platformChrome(pagePlatform()).escapeGuard), []);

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
        <div className={bannerShown ? 'mac-main mac-main--banner' : 'mac-main'}>
          <Toolbar view={entry} views={views} sidebarHidden={sidebarHidden} notchHidden={notchVisibility === 'hidden'} actions={actions} />
          <DataFolderBanner onShown={setBannerShown} />
          <div className="mac-body">
            <main id="content" className={entry.id === 'terminais' ? 'mac-content mac-content--terminais' : 'mac-content'}>
              <ViewHost ViewComponent={entry.component} viewId={entry.id} />
            </main>
            {usageBarOffered && <UsageBar />}
          </div>
        </div>
      </div>
      <CommandPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} views={views} actions={actions} />
      <PreferencesSlot
        open={preferences.open}
        section={preferences.section}
        onClose={() => setPreferences((current) => ({ ...current, open: false }))}
      />
      <PairSlot open={pairOpen} onClose={() => setPairOpen(false)} onDevices={() => navigate('dispositivos')} />
      {onboardingShown && phase === 'ready' && <OnboardingSlot onComplete={completeOnboarding} />}
      {splashMounted && <Splash phase={phase} status={status} />}
    </>
  );
}

export function DesktopApp() {
  const appearance = useAppearanceRoot();
  const theme = useMemo(() => buildKitTheme(appearance.resolved), [appearance.resolved]);
  return (
    <TunnelProvider>
      <AppearanceContext.Provider value={appearance}>
        <ThemeProvider theme={theme}>
          <ToastProvider>
            <DesktopShell />
          </ToastProvider>
        </ThemeProvider>
      </AppearanceContext.Provider>
    </TunnelProvider>
  );
}
