import '../styles/terminais.css';
import '../styles/desktop.css';
import '../styles/network.css';
import '../styles/preferences.css';
import { CacheProvider } from '@emotion/react';
import { createRoot } from 'react-dom/client';
import { loadPlatform } from '../shared/native';
import { mountPoint } from '../shared/mount';
import { createStyleCache, watchWindowAttention } from '../shared/ui';
import { DesktopApp } from './DesktopApp';
import { pageModules } from './modules';
import { startPageSwitches } from './switches';

// The first render waits this long at most for the native side to describe the platform; a later
// answer still updates it.
const PLATFORM_WAIT_MS = 1500;

async function start(): Promise<void> {
  await Promise.race([loadPlatform(), new Promise((resolve) => setTimeout(resolve, PLATFORM_WAIT_MS))]);
  if (new URLSearchParams(location.search).get('motion') === '0') document.documentElement.dataset.motion = 'none';
  watchWindowAttention();
  // The static splash of index.html stays up until this puts the first element into #root.
  createRoot(mountPoint()).render(
    <CacheProvider value={createStyleCache()}>
      <DesktopApp />
    </CacheProvider>,
  );
  void startPageSwitches(location.search, pageModules);
}

void start();
