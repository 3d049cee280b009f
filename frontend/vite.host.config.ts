import { defineConfig } from 'vite';

// The host's page-side script: one self-contained classic script that the desktop program wraps
// and injects before the page loads, so it must not be a module and must not export anything.
const here = decodeURIComponent(new URL('.', import.meta.url).pathname);

export default defineConfig({
  root: here,
  publicDir: false,
  build: {
    outDir: '../desktop/dist-host',
    emptyOutDir: true,
    minify: true,
    reportCompressedSize: false,
    lib: {
      entry: `${here}shared/host/index.ts`,
      formats: ['iife'],
      // Required by the iife format; no global of that name appears, as the script exports nothing.
      name: 'quendaHost',
      fileName: () => 'quenda-host.js',
    },
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
});
