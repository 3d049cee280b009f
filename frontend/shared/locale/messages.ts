/// <reference types="vite/client" />
// The page's catalogue, bundled from the data files at build time.

import { catalogueFromFiles } from './files';

export const catalogue = catalogueFromFiles(
  import.meta.glob('../i18n/locales/*/*.json', { eager: true, import: 'default' }),
);
