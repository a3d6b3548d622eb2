// The page's entry: logs what goes wrong, lets WebDriver scripts reach the app module and mounts
// the root, which starts the boot once mounted.
import { mount, unmount } from 'svelte';
import App from './App.svelte';
import { AvatarEditor } from './lazy/parts.js';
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
    // The photo editor over the window, as the settings screen will show it: resolves with
    // {k: 'save', crop}, {k: 'cancel'} or {k: 'other'} and takes the editor away.
    async showAvatarEditor({ url, w, h }) {
      const component = await AvatarEditor.load();
      return new Promise((resolve) => {
        const target = document.body.appendChild(document.createElement('div'));
        let editor = null;
        const end = (outcome) => {
          if (editor === null) return;
          unmount(editor);
          editor = null;
          target.remove();
          resolve(outcome);
        };
        editor = mount(component, {
          target,
          props: {
            url,
            w,
            h,
            onsave: (crop) => end({ k: 'save', crop }),
            oncancel: () => end({ k: 'cancel' }),
            onother: () => end({ k: 'other' }),
          },
        });
      });
    },
  }),
  writable: false,
  configurable: false,
  enumerable: false,
});

mount(App, { target: document.getElementById('app') });
