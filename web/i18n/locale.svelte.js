// The page's current locale and its message functions. English is part of the page; the other
// catalogues are modules of their own, loaded the first time their locale is chosen. Every
// component that shows text reads `localeState` through `msg`, so a switch redraws them all.
import en from './en.json';
import {
  createFormats,
  localeSwitcher,
  lookupMsg,
  lookupMsgN,
  resolveLocale as resolveWith,
} from '../lib/i18n.js';
import { latestWins } from '../lib/latest.js';

export {
  escapeHtml,
  fillArgs,
  intlTag,
  localeCodes,
  localeNames,
} from '../lib/i18n.js';

// The catalogue is held raw: a switch replaces it whole, and nothing edits it in place, so
// there is no point in making a reactive proxy of a thousand texts.
class LocaleState {
  lang = $state('en');
  dict = $state.raw(en);
}
export const localeState = new LocaleState();

// One loader per catalogue, keyed by its path beside this file; each resolves to the module
// whose default export is the catalogue.
const loaders = import.meta.glob(['./*.json', '!./en.json', '!./allow-same.json']);

function systemLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  return [...(nav.languages ?? []), nav.language];
}

export function resolveLocale(setting) {
  return resolveWith(setting, systemLanguages());
}

export function msg(key, ...args) {
  return lookupMsg(localeState.dict, en, key, args);
}

export function msgN(key, count, ...args) {
  return lookupMsgN(localeState.dict, en, localeState.lang, key, count, args);
}

async function loadCatalogue(code) {
  if (code === 'en') return en;
  const load = loaders[`./${code}.json`];
  if (!load) throw new Error(`no catalogue for ${code}`);
  return (await load()).default;
}

// Starts loading the catalogue that a setting resolves to, without switching: the switch asked
// for later finds it loaded or on its way (a module is fetched once). Failures are the switch's
// to report.
export function warmLocale(setting) {
  const code = resolveLocale(setting);
  if (code === 'en') return;
  loaders[`./${code}.json`]?.().catch(() => {});
}

// Resolves the setting, loads its catalogue and then switches; when switches overlap, the one
// asked for last wins even if an earlier load finishes after it. A failed load rejects and
// leaves the current locale in force.
export const setLocale = localeSwitcher({
  requests: latestWins(),
  load: loadCatalogue,
  systemLanguages,
  apply(code, dict) {
    localeState.dict = dict;
    localeState.lang = code;
    if (globalThis.document) document.documentElement.lang = code;
  },
});

export const { ageText, shortDate, dateTimeText, timeText, isoDay, dayLabel, sizeText, durationText, warmDates } =
  createFormats({ lang: () => localeState.lang, msg, msgN });
