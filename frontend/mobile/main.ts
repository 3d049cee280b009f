// The phone page: the bridge to the desktop on the page's own host, the interception of outside
// links, and the Terminals view in its phone form.

import '../styles/mobile.css';
import { CacheProvider } from '@emotion/react';
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { mountPoint } from '../shared/mount';
import { bridgeUrlFromLocation, connectBridge, inPhoneShell, openOutsideLink, startPhoneRemote } from '../shared/phone';
import { createStyleCache } from '../shared/ui';
import { interceptLinks } from './links';
import { PhonePage } from './PhonePage';

const root = document.documentElement;
const params = new URLSearchParams(location.search);
if (!root.dataset.platform) root.dataset.platform = 'macos';
if (params.get('motion') === '0' || matchMedia('(prefers-reduced-motion: reduce)').matches) root.dataset.motion = 'none';

startPhoneRemote();
const url = bridgeUrlFromLocation(location, params.get('bridge'));
if (url) connectBridge({ url });
// The session list is the first screen: its view's module is fetched while the page draws its
// frame, and asks for the live list as soon as it runs, so the answer and the drawing overlap.
void import('../terminais/phone/PhoneTerminais').then(({ startTerminals }) => startTerminals());

interceptLinks({
  document,
  location,
  inPhoneShell,
  open: openOutsideLink,
  fail: (message) => window.dispatchEvent(new CustomEvent('quenda:mobile-error', { detail: message })),
});

createRoot(mountPoint()).render(createElement(CacheProvider, { value: createStyleCache() }, createElement(PhonePage)));
