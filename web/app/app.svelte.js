// The app module: the page's one state record and the functions every screen uses, gathered
// from the modules that own them. Screens import from here only.
export * from '../i18n/locale.svelte.js';
export * from './theme.js';
export * from './state.svelte.js';
export * from './bridge.js';
export * from './accounts.js';
export * from './events.svelte.js';
export * from './boot.svelte.js';
export * from './display.js';
export * from './siblings.svelte.js';
export * from './nav.svelte.js';
export * from './overlays.svelte.js';
