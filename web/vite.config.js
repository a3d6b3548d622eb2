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
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The shared chunk below also takes the components its modules import; their styles still
    // go into the one stylesheet, named like the main bundle.
    cssCodeSplit: false,
    // Chunks the shell's asset table names: the English catalogue ("en") and the shared chunk
    // ("app.svelte": the component runtime, the bridge, the app state and the message lookup)
    // load beside the main bundle; every other catalogue is a module of its own, named after
    // its locale, that the page imports when that locale is chosen. The page screen, with the
    // editor, KaTeX and highlight.js behind it, is a chunk of its own too ("PageScreen"), imported
    // when the first page opens or shortly after the start (app/frame/Screen.svelte).
    rolldownOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names?.[0] === 'style.css' ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
        codeSplitting: {
          groups: [
            { name: 'en', test: /[\\/]i18n[\\/]en\.json$/, priority: 3 },
            {
              name: 'app.svelte',
              test: /[\\/]node_modules[\\/]svelte[\\/]|[\\/]app[\\/]app\.svelte\.js$|[\\/]i18n[\\/]locale\.svelte\.js$/,
              priority: 2,
            },
          ],
        },
      },
    },
  },
});
