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
  build: {
    outDir: process.env.VELL_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
