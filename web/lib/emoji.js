// Emoji data of the picker: reading the text files, searching, and the recent list.

// Group keys in file order (messages "tree_emoji_cat_" + key) and each tab's emoji.
export const EMOJI_GROUPS = [
  { key: 'smileys', rep: '😀' },
  { key: 'people', rep: '👋' },
  { key: 'animals', rep: '🐶' },
  { key: 'food', rep: '🍎' },
  { key: 'travel', rep: '✈️' },
  { key: 'activities', rep: '⚽' },
  { key: 'objects', rep: '💡' },
  { key: 'symbols', rep: '❤️' },
  { key: 'flags', rep: '🏁' },
];
export const FLAG_GROUP = 8;
export const RECENT_KEY = 'velln.emojiRecent';
export const RECENT_MAX = 24;
export const SEARCH_MAX = 300;

// Lower case, decomposed, without combining marks: the form both sides of a search take.
export function normalizeSearch(text) {
  return String(text ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

const splitLines = (text) => String(text ?? '').split(/\r?\n/);

function searchPart(line) {
  return line ? line.replace('\t', '|') + '|' : '';
}

// Entries { emoji, group, index, name, search } from the emoji list, the English names and the
// names of the interface language (empty text when none), all aligned line by line.
export function parseEmojiData(emojiTxt, enNames, localNames = '') {
  const en = splitLines(enNames);
  const loc = splitLines(localNames);
  const out = [];
  splitLines(emojiTxt).forEach((line, index) => {
    if (!line) return;
    const [emoji, g] = line.split('\t');
    if (!emoji) return;
    const group = /^\d+$/.test(g ?? '') ? Number(g) : 0;
    const enLine = en[index] ?? '';
    const locLine = loc[index] ?? '';
    const name = locLine.split('\t')[0] || enLine.split('\t')[0] || '';
    const search = normalizeSearch(searchPart(locLine) + searchPart(enLine));
    out.push({ emoji, group, index, name, search });
  });
  return out;
}

// Matches of a query, best first: the search text starting with the whole query, then holding
// it after "|" or a space, then holding every word of it anywhere; ties by line order.
export function searchEmoji(entries, query, max = SEARCH_MAX) {
  const q = normalizeSearch(query).trim();
  const words = q.split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const hits = [];
  for (const e of entries) {
    if (!words.every((w) => e.search.includes(w))) continue;
    const score = e.search.startsWith(q) ? 0 : e.search.includes('|' + q) || e.search.includes(' ' + q) ? 1 : 2;
    hits.push({ e, score });
  }
  hits.sort((a, b) => a.score - b.score || a.e.index - b.e.index);
  return hits.slice(0, max).map((h) => h.e);
}

export function byGroup(entries, group) {
  return entries.filter((e) => e.group === group);
}

// Any entry but a flag; `random` returns a number in [0, 1).
export function randomEmoji(entries, random = Math.random) {
  const pool = entries.filter((e) => e.group >= 0 && e.group < FLAG_GROUP);
  return pool.length ? pool[Math.floor(random() * pool.length)] : null;
}

// The recent list after picking `emoji`: it moves to the front, once, at most RECENT_MAX long.
export function pushRecent(list, emoji) {
  return [emoji, ...(Array.isArray(list) ? list : []).filter((e) => e !== emoji)].slice(0, RECENT_MAX);
}

export function readRecent(storage) {
  try {
    const v = JSON.parse(storage?.getItem(RECENT_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((e) => typeof e === 'string' && e).slice(0, RECENT_MAX) : [];
  } catch {
    return [];
  }
}

export function saveRecent(storage, list) {
  try {
    storage?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // storage full or unavailable: the list lives on for this page only
  }
}

// Position of a floating box of size w × h at (x, y), kept `margin` px inside the window.
export function placeInside(x, y, w, h, winW, winH, margin = 8) {
  return {
    x: Math.max(margin, Math.min(x, winW - w - margin)),
    y: Math.max(margin, Math.min(y, winH - h - margin)),
  };
}
