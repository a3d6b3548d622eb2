// Emoji data of the picker, written into the build output as plain text files:
//   emoji/emoji.txt          one emoji a line: emoji TAB group TAB emoji version
//   emoji/names-<code>.txt   aligned with it: name TAB keywords joined by "|"
// The list is Unicode's fully qualified emoji without skin-tone variants, in Unicode's order,
// taken from emojibase-data (built from Unicode's emoji-test.txt); names and keywords come from
// CLDR's annotations. Both are packages of the lock, so the build needs no network.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);

// Unicode's groups without "component" (the standalone skin tones and hair styles); the page's
// group numbers are the positions in this list.
const KEPT_GROUPS = [
  'smileys-emotion', 'people-body', 'animals-nature', 'food-drink', 'travel-places',
  'activities', 'objects', 'symbols', 'flags',
];

// Interface locales that get a names file (Indonesian reads the English one), with the CLDR
// locales to read in inheritance order, most specific first.
export const NAME_LOCALES = {
  'en': ['en'],
  'es': ['es'],
  'es-MX': ['es-MX', 'es-419', 'es'],
  'fr': ['fr'],
  'de': ['de'],
  'it': ['it'],
  'pt-BR': ['pt'],
  'pt-PT': ['pt-PT', 'pt'],
  'da': ['da'],
  'nb': ['no'], // CLDR keeps Norwegian Bokmål under "no"
  'sv': ['sv'],
  'pl': ['pl'],
  'ro': ['ro'],
  'ru': ['ru'],
  'tr': ['tr'],
  'hi': ['hi'],
  'ja': ['ja'],
  'ko': ['ko'],
  'vi': ['vi'],
  'zh-CN': ['zh'],
  'zh-TW': ['zh-Hant'], // zh-Hant's parent in CLDR is root, not zh
};

function pkgDir(name) {
  return dirname(require.resolve(`${name}/package.json`));
}

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

function versionText(v) {
  const n = Number(v);
  return Number.isInteger(n) ? n.toFixed(1) : String(n);
}

// The emoji list as records { emoji, group, version }, in Unicode's order.
export function emojiList() {
  const base = pkgDir('emojibase-data');
  const groups = readJson(join(base, 'meta', 'groups.json')).groups;
  const data = readJson(join(base, 'en', 'data.json'));
  const out = [];
  for (const e of data) {
    if (e.group === undefined) continue; // loose regional indicators are no emoji of their own
    const g = KEPT_GROUPS.indexOf(groups[e.group]);
    if (g < 0) continue;
    out.push({ emoji: e.emoji, group: g, version: versionText(e.version), order: e.order });
  }
  out.sort((a, b) => a.order - b.order);
  return out;
}

// CLDR annotations of one locale: plain and derived (sequences, flags, keycaps) merged.
function cldrTable(locale) {
  const table = {};
  const files = [
    [pkgDir('cldr-annotations-full'), 'annotations', 'annotations'],
    [pkgDir('cldr-annotations-derived-full'), 'annotationsDerived', 'annotationsDerived'],
  ];
  for (const [dir, folder, key] of files) {
    let json;
    try {
      json = readJson(join(dir, folder, locale, 'annotations.json'));
    } catch {
      continue;
    }
    Object.assign(table, json[key]?.annotations ?? {});
  }
  return table;
}

function clean(text) {
  return String(text).replace(/[\t\r\n|]+/g, ' ').trim();
}

// One locale's names lines, aligned with `list`. The name and the keywords inherit separately
// along the chain, as CLDR resolves them; an emoji without a name gives an empty line.
export function namesLines(list, chain, tableOf = cldrTable) {
  const tables = chain.map(tableOf);
  const field = (emoji, name) => {
    const bare = emoji.replace(/\uFE0F/g, '');
    for (const t of tables) {
      const v = (t[emoji] ?? t[bare])?.[name];
      if (Array.isArray(v) && v.length) return v;
    }
    return [];
  };
  return list.map(({ emoji }) => {
    const name = clean(field(emoji, 'tts')[0] ?? '');
    const words = field(emoji, 'default').map(clean).filter((w) => w && w !== name);
    if (!name && !words.length) return '';
    return `${name}\t${words.join('|')}`;
  });
}

// Every file of the emoji data, as a map from path in the output to its text.
export function buildEmojiFiles() {
  const list = emojiList();
  const files = new Map();
  files.set('emoji/emoji.txt', list.map((e) => `${e.emoji}\t${e.group}\t${e.version}`).join('\n') + '\n');
  const tables = new Map();
  const tableOf = (locale) => {
    if (!tables.has(locale)) tables.set(locale, cldrTable(locale));
    return tables.get(locale);
  };
  for (const [code, chain] of Object.entries(NAME_LOCALES)) {
    files.set(`emoji/names-${code}.txt`, namesLines(list, chain, tableOf).join('\n') + '\n');
  }
  return files;
}

export default function emojiAssets() {
  return {
    name: 'vell-emoji-assets',
    apply: 'build',
    generateBundle() {
      for (const [fileName, source] of buildEmojiFiles()) {
        this.emitFile({ type: 'asset', fileName, source });
      }
    },
  };
}
