// The front end is served only from the table that the desktop build compiles from this
// build's output: no development server, no public folder, fixed names under /assets/.
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import ownPlugins from './scripts/plugins.js';

export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  publicDir: false,
  plugins: [svelte(), ...ownPlugins],
  // A catalogue module exports the catalogue object alone, not one binding per key as well.
  json: { namedExports: false },
  build: {
    outDir: process.env.VELL_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Vite's own limit: of the fonts only KaTeX's smallest (Size3's woff2) goes inline, as a
    // data address in the stylesheet.
    assetsInlineLimit: 4096,
    // A chunk's modules are not preloaded beside its import: under the shell's cache model a
    // preloaded module is fetched again by the import itself. The bundler's loader still brings
    // each chunk's stylesheets before the chunk runs.
    modulePreload: { polyfill: false, resolveDependencies: () => [] },
    reportCompressedSize: false,
    // Each chunk brings its own styles: the first load's stylesheet holds the frame's and the
    // first screens', the page screen's (the editor, KaTeX with its fonts, highlight.js) come
    // with its chunk, and the bundler's loader waits for a chunk's stylesheet before the chunk
    // runs, so a screen never draws unstyled.
    cssCodeSplit: true,
    // The first load is one module, the main bundle (the component runtime, the bridge, the app
    // state, the message lookup with the English catalogue, the frame and the home screen), with
    // no separate chunks beside it: every file the page fetches from the shell crosses between
    // the processes in pieces of 8 KiB, and preloaded modules were fetched twice. Every other
    // catalogue is a module of its own, named after its locale, that the page imports when that
    // locale is chosen. What the first screen does not show is in chunks of their own, named
    // after their components (app/lazy/parts.js, fetched when the page is idle after the start);
    // the page screen ("PageScreen", the editor, KaTeX and highlight.js behind it) is imported
    // when the first page opens or shortly after the start (app/frame/Screen.svelte). Modules
    // that two such chunks share go into chunks named after them.
    rolldownOptions: {
      output: {
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
