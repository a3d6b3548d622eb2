// The page's entry: logs what goes wrong, lets WebDriver scripts reach the app module and mounts
// the root, which starts the boot once mounted.
import { mount } from 'svelte';
import App from './App.svelte';
import * as appModule from './app.svelte.js';
import { installDiagnostics } from './bridge.js';
import { setSetting } from './accounts.js';
import { setLocale } from '../i18n/locale.svelte.js';

installDiagnostics();

// Scripts run by WebDriver see the app module as screens do, plus a language setter that does
// what the language setting does (save, then switch). It grants nothing that `window.vell`
// does not already grant to any script of the page.
Object.defineProperty(window, 'vellApp', {
  value: Object.freeze({
    ...appModule,
    async setLanguage(code) {
      const saved = await setSetting('language', code);
      await setLocale(code);
      return saved;
    },
  }),
  writable: false,
  configurable: false,
  enumerable: false,
});

mount(App, { target: document.getElementById('app') });
