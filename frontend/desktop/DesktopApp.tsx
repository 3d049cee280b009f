// The desktop page's root: appearance, kit theme and toasts around the window frame, which boots
// behind its splash and routes between the views.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { ThemeProvider } from '@mui/material/styles';
import { invoke, isNativeWindow, onFullscreenChange } from '../shared/native';
import { useLocaleState } from '../shared/locale/react';
import { readStored, writeStored } from '../shared/storage';
import {
  AppearanceContext,
  ToastProvider,
  ViewHost,
  buildKitTheme,
  registerShellHandlers,
  useAppearanceRoot,
} from '../shared/ui';
import { startBoot, type BootPhase, type RuntimeStatus } from './boot';
import { followHash, pageInitialView, routeTo, type ViewId } from './router';
import { Sidebar } from './Sidebar';
import { Splash } from './Splash';
import { Toolbar } from './Toolbar';
import { builtInViews } from './views';

const SIDEBAR_STORAGE_KEY = 'quenda_sidebar';
const GROUPS_STORAGE_KEY = 'quenda_groups_closed';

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
        splashOnly,
        onPhase: setPhase,
        onStatus: setStatus,
        onSplashGone: () => setSplashMounted(false),
      }),
    [splashOnly],
  );
  return { phase, status, splashMounted };
}

function DesktopShell() {
  const { locale } = useLocaleState();
  const views = useMemo(() => builtInViews(), [locale]);
  const [view, setView] = useState<ViewId>(pageInitialView);
  const [sidebarHidden, setSidebarHidden] = useState(() => readStored(SIDEBAR_STORAGE_KEY) === 'true');
  const [collapsed, setCollapsed] = useState(storedGroups);
  const splashOnly = useMemo(() => new URLSearchParams(location.search).get('boot') === 'splash', []);
  const { phase, status, splashMounted } = useBoot(splashOnly);

  const navigate = useCallback((id: string) => setView(routeTo(id)), []);
  useEffect(() => followHash(setView), []);

  const toggleSidebar = useCallback(() => {
    writeStored(SIDEBAR_STORAGE_KEY, String(!sidebarHidden));
    setSidebarHidden(!sidebarHidden);
  }, [sidebarHidden]);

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
    registerShellHandlers({ setSidebarHidden, navigate }, { sidebarHidden });
  }, [navigate, sidebarHidden]);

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
        />
        <div className="mac-main">
          <Toolbar view={entry} sidebarHidden={sidebarHidden} onToggleSidebar={toggleSidebar} />
          <div className="mac-body">
            <main id="content" className={entry.id === 'terminais' ? 'mac-content mac-content--terminais' : 'mac-content'}>
              <ViewHost ViewComponent={entry.component} viewId={entry.id} />
            </main>
          </div>
        </div>
      </div>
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
