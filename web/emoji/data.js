// Loading of the picker's data files, once per interface language; later openings reuse it.
import { parseEmojiData } from '../lib/emoji.js';

const loaded = new Map();

// A missing or unreadable file counts as empty: the picker then falls back to English names.
async function text(path) {
  try {
    const res = await fetch(path);
    return res.ok ? await res.text() : '';
  } catch {
    return '';
  }
}

// Languages without a names file of their own read the English names only.
const NO_NAMES = new Set(['en', 'id']);

export function loadEmoji(lang) {
  let p = loaded.get(lang);
  if (!p) {
    p = Promise.all([
      text('/emoji/emoji.txt'),
      text('/emoji/names-en.txt'),
      NO_NAMES.has(lang) ? '' : text(`/emoji/names-${lang}.txt`),
    ]).then(([list, en, local]) => parseEmojiData(list, en, local));
    loaded.set(lang, p);
    // a language whose list did not arrive is tried again on the next opening
    p.then((entries) => entries.length || loaded.delete(lang));
  }
  return p;
}
