// The theme function: writes the theme, accent, application, operating system and text scale on
// the document's root element, where the stylesheet reads them. It follows the desktop's colour
// scheme while the theme setting is "system".
import { app } from './state.svelte.js';
import { rootState, THEME_ANIM_CLASS, THEME_ANIM_MS } from '../lib/theme.js';

const DARK_QUERY = '(prefers-color-scheme: dark)';

let darkQuery = null;
let animTimer = null;

// The system's colour-scheme query, watched from the first use on: a change re-applies the
// theme with the cross-fade (it matters only while the setting is "system", and is harmless
// otherwise).
function systemQuery() {
  if (darkQuery === null && typeof window !== 'undefined' && window.matchMedia) {
    darkQuery = window.matchMedia(DARK_QUERY);
    darkQuery.addEventListener('change', () => applyTheme(true));
  }
  return darkQuery;
}

export function applyTheme(animate = false) {
  const root = document.documentElement;
  const s = rootState({
    theme: app.theme,
    accent: app.accent,
    os: app.info?.os,
    textScale: app.settings?.textScale,
    systemDark: systemQuery()?.matches ?? false,
  });
  app.dark = s.dark;

  if (animate) {
    root.classList.add(THEME_ANIM_CLASS);
    clearTimeout(animTimer);
    animTimer = setTimeout(() => root.classList.remove(THEME_ANIM_CLASS), THEME_ANIM_MS);
  }

  root.setAttribute('data-theme', s.theme);
  root.setAttribute('data-app', s.app);
  if (s.accent === null) root.removeAttribute('data-accent');
  else root.setAttribute('data-accent', s.accent);
  root.setAttribute('data-os', s.os);

  root.style.fontSize = '';
  if (s.zoom === null) root.style.removeProperty('zoom');
  else root.style.setProperty('zoom', s.zoom);
}

