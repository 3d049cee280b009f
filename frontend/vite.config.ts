import { defineConfig } from 'vite';

// The page build: both HTML documents with everything they load, into the folder the desktop
// program embeds. Every URL is relative so the files work under any base path, and nothing is
// inlined as script, since the window's policy admits only script files.
const here = decodeURIComponent(new URL('.', import.meta.url).pathname);

// Both pages preload two shared modules: the runtime (call layer, catalogue, the UI library's core)
// and the UI (the design system with the DOM renderer, the component kit and the icons).
function sharedChunk(id: string): string | undefined {
  // The loader helpers of lazy modules go with the preloaded runtime, not with whichever chunk
  // happened to need them first: both pages use them.
  if (/^\0(vite\/preload-helper|commonjsHelpers)/.test(id)) return 'downloads';
  if (/\/shared\/(native|locale|i18n|host)\/|\/shared\/(storage|mount)\.ts$|\/node_modules\/(react|scheduler)\//.test(id)) {
    return 'downloads';
  }
  if (/\/shared\/ui\/|\/node_modules\/(react-dom|react-is|react-transition-group|@mui|@emotion|@babel|@popperjs|clsx|prop-types|stylis|hoist-non-react-statics)\//.test(id)) {
    return 'theme.macos';
  }
  // The workspace's call layer and path helpers serve the phone's terminals and files as well as
  // the editor: apart, or the editor chunk would take them in and come with the phone page.
  if (/\/terminais\/workspace\//.test(id)) return 'workspace';
  // The editor with its code editor, Markdown renderer and sanitiser comes with the Terminals
  // view; the languages, the sheet reader and the Word converter stay files of their own, fetched
  // when a file needs them.
  if (
    (/\/terminais\/editor\//.test(id) && !/\/preview\/reader/.test(id)) ||
    /\/node_modules\/(@codemirror\/(state|view|language|commands|search|autocomplete|lint)|@lezer\/(common|highlight|lr)|style-mod|w3c-keyname|crelt|@marijn\/find-cluster-break|marked|dompurify)\//.test(id)
  ) {
    return 'editor';
  }
  return undefined;
}

export default defineConfig({
  root: here,
  base: './',
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: '../desktop/dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: `${here}index.html`, mobile: `${here}mobile.html` },
      // The kit's modules carry "use client" markers meant for server rendering; they mean nothing here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        manualChunks: sharedChunk,
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
});
