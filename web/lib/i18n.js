// Locales and message lookup without Svelte: which locale a setting means, how a key becomes a
// text (English fallback, placeholders, plural forms) and the escaping of text spliced into
// markup. The reactive state that screens read lives in i18n/locale.svelte.js and calls these.

export * from './formats.js';
import { intlTag } from './formats.js';

// The order is the order of the language list in the settings.
export const localeNames = {
  en: 'English',
  es: 'Español (España)',
  'es-MX': 'Español (México)',
  fr: 'Français',
  de: 'Deutsch',
  it: 'Italiano',
  'pt-BR': 'Português (Brasil)',
  'pt-PT': 'Português (Portugal)',
  da: 'Dansk',
  nb: 'Norsk bokmål',
  sv: 'Svenska',
  pl: 'Polski',
  ro: 'Română',
  ru: 'Русский',
  tr: 'Türkçe',
  hi: 'हिन्दी',
  ja: '日本語',
  ko: '한국어',
  vi: 'Tiếng Việt',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  id: 'Bahasa Indonesia',
};
export const localeCodes = Object.keys(localeNames);

// The plural categories that every plural record of a locale carries, exactly (the ones the
// platform's plural rules can select for that language).
const PLURAL_SETS = [
  [['one', 'other'], ['en', 'da', 'de', 'hi', 'nb', 'sv', 'tr']],
  [['one', 'many', 'other'], ['es', 'es-MX', 'fr', 'it', 'pt-BR', 'pt-PT']],
  [['one', 'few', 'other'], ['ro']],
  [['one', 'few', 'many', 'other'], ['pl', 'ru']],
  [['other'], ['id', 'ja', 'ko', 'vi', 'zh-CN', 'zh-TW']],
];
export const pluralCategories = Object.fromEntries(
  PLURAL_SETS.flatMap(([cats, codes]) => codes.map((c) => [c, cats])),
);

export const isLocaleCode = (code) => Object.hasOwn(localeNames, code);

// The locale for the `language` setting ("system" or a code): the setting when it names a
// locale, else the first of the system's preferred languages that maps to one, else English.
// A misspelt setting falls through to the system languages; it is never rewritten.
export function resolveLocale(setting, systemLanguages = []) {
  const candidates = [setting, ...systemLanguages].filter(
    (c) => typeof c === 'string' && c !== '',
  );
  for (const cand of candidates) {
    if (cand === 'system') continue;
    if (isLocaleCode(cand)) return cand;
    const parts = cand.split(/[-_]/);
    const lang = parts[0];
    // The second subtag, whatever it is: a script ("Hant") counts like a region here.
    const region = (parts[1] ?? '').toUpperCase();
    if (lang === 'es') return region === 'ES' || region === '' ? 'es' : 'es-MX';
    if (lang === 'pt') return region === 'PT' ? 'pt-PT' : 'pt-BR';
    if (lang === 'zh') {
      return ['TW', 'HK', 'MO', 'HANT'].includes(region) ? 'zh-TW' : 'zh-CN';
    }
    if (lang === 'no' || lang === 'nn' || lang === 'nb') return 'nb';
    if (isLocaleCode(lang)) return lang;
  }
  return 'en';
}

// Placeholders: "%%", "%s"/"%d" (the next argument) and "%N$s"/"%N$d" (argument N, from 1).
// A placeholder whose argument is undefined stays as written so the gap is visible.
const PLACEHOLDER = /%(\d+\$)?([sd%])/g;

export function fillArgs(template, args = []) {
  let next = 0;
  return String(template).replace(PLACEHOLDER, (whole, pos, kind) => {
    if (kind === '%') return '%';
    const value = pos ? args[parseInt(pos, 10) - 1] : args[next++];
    return value === undefined ? whole : String(value);
  });
}

// The set of placeholders a text uses, for comparing a translation with English.
export function placeholders(text) {
  const found = new Set();
  let next = 0;
  for (const [, pos, kind] of String(text).matchAll(PLACEHOLDER)) {
    if (kind === '%') continue;
    found.add(`%${pos ? parseInt(pos, 10) : ++next}$${kind}`);
  }
  return found;
}

// The single quote is escaped too: a text spliced into a single-quoted attribute must not
// end it early.
const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return (text == null ? '' : String(text)).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Plural rule objects, made once per locale code.
const ruleCache = new Map();
export function pluralRulesFor(code) {
  let rules = ruleCache.get(code);
  if (!rules) {
    rules = new Intl.PluralRules(intlTag(code));
    ruleCache.set(code, rules);
  }
  return rules;
}

function entryOf(dict, en, key) {
  if (dict && Object.hasOwn(dict, key)) return dict[key];
  if (en && Object.hasOwn(en, key)) return en[key];
  return undefined;
}

// A key's text in `dict`, falling back to `en`, then to the key itself (unformatted: screens
// compare the answer with the key to learn whether a computed key exists). A plural record
// gives its `other` form: only `lookupMsgN` chooses a category.
export function lookupMsg(dict, en, key, args = []) {
  const entry = entryOf(dict, en, key);
  if (entry === undefined) return key;
  if (typeof entry === 'string') return fillArgs(entry, args);
  if (isRecord(entry)) {
    const first = Object.values(entry)[0];
    const text = typeof entry.other === 'string' ? entry.other : typeof first === 'string' ? first : key;
    return fillArgs(text, args);
  }
  return key;
}

// As `lookupMsg`, with the count as the first argument and choosing the plural form of the
// count by the rules of the locale `code`.
export function lookupMsgN(dict, en, code, key, count, args = []) {
  const entry = entryOf(dict, en, key);
  if (entry === undefined) return key;
  const all = [count, ...args];
  if (typeof entry === 'string') return fillArgs(entry, all);
  if (!isRecord(entry)) return key;
  const cat = pluralRulesFor(code).select(Number(count));
  const text = entry[cat] ?? entry.other ?? '';
  return fillArgs(text, all);
}

// The locale switch without its reactive state, so the ordering can be tested: `load(code)`
// yields a catalogue, `apply(code, dict)` installs it. When switches overlap, only the one
// asked for last is applied; an older answer arriving later is dropped. A failed load rejects
// and changes nothing. `requests` is a latest-wins ticket source (lib/latest.js).
export function localeSwitcher({ requests, load, apply, systemLanguages = () => [] }) {
  return async function switchLocale(setting) {
    const code = resolveLocale(setting, systemLanguages());
    const current = requests.begin('locale');
    const dict = await load(code);
    if (!current()) return false;
    apply(code, dict);
    return true;
  };
}
