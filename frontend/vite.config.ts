import { defineConfig } from 'vite';

// The page build: both HTML documents with everything they load, into the folder the desktop
// program embeds. Every URL is relative so the files work under any base path, and nothing is
// inlined as script, since the window's policy admits only script files.
const here = decodeURIComponent(new URL('.', import.meta.url).pathname);

export default defineConfig({
  root: here,
  base: './',
  publicDir: false,
  build: {
    outDir: '../desktop/dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: `${here}index.html`, mobile: `${here}mobile.html` },
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
});
