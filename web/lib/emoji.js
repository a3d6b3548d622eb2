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
// it after "|" or a space, then holding every word of it anywhere; ties by line order. This
// reads every entry; `emojiIndex` gives the same answers from a prepared index.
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

// The search of a picker, typed one key at a time: every search text joined into one string
// (a line feed between entries, which no search text holds), so that the first word is one
// `indexOf` walk over the whole list instead of a test per entry; the other words and the
// score are tested only on the entries that hold it. A query that extends the one before
// (the usual next key) can only narrow its matches, so it searches those alone.
export function emojiIndex(entries) {
  const starts = new Int32Array(entries.length + 1);
  let all = '';
  {
    const parts = [];
    let at = 0;
    entries.forEach((e, i) => {
      starts[i] = at;
      parts.push(e.search);
      at += e.search.length + 1;
    });
    starts[entries.length] = at;
    all = parts.join('\n');
  }
  // The entry whose text holds the offset.
  const entryAt = (offset) => {
    let lo = 0;
    let hi = entries.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  // The last query, its first word and every entry it matched (in list order, before any cut).
  let lastQ = null;
  let lastHead = null;
  let lastMatches = null;

  function matchesOf(q, words) {
    const out = [];
    // A grown query narrows the last matches when its first word stayed (a later word grew);
    // when the first word itself grew, walking the joined text for it again is cheaper than
    // testing each of the last matches (after the first key, most of the list) one by one.
    if (lastQ !== null && q.startsWith(lastQ) && words[0] === lastHead) {
      for (const i of lastMatches) {
        const s = entries[i].search;
        if (words.every((w) => s.includes(w))) out.push(i);
      }
      return out;
    }
    const [head, ...rest] = words;
    let from = 0;
    while (from < all.length) {
      const at = all.indexOf(head, from);
      if (at < 0) break;
      const i = entryAt(at);
      const s = entries[i].search;
      if (rest.every((w) => s.includes(w))) out.push(i);
      // On to the next entry: its text is the next place the first word may start.
      from = starts[i + 1];
    }
    return out;
  }

  // Answers of one-character queries worked out ahead (`search.prepare`): the first key of a
  // search walks the whole list (most entries hold any one letter), the keys after it only
  // narrow its matches. Query → { matches, hits } (hits at the full cut).
  const ready = new Map();

  function search(query, max = SEARCH_MAX) {
    const q = normalizeSearch(query).trim();
    const words = q.split(/\s+/).filter(Boolean);
    if (!words.length) return [];
    const kept = max <= SEARCH_MAX ? ready.get(q) : undefined;
    if (kept) {
      lastQ = q;
      lastHead = q;
      lastMatches = kept.matches;
      return kept.hits.slice(0, max);
    }
    const matches = matchesOf(q, words);
    lastQ = q;
    lastHead = words[0];
    lastMatches = matches;
    // Ordered by score, then by line: the matches are in line order already. Past `max`
    // matches of the better scores, the worst score no longer needs collecting.
    const first = [];
    const second = [];
    const third = [];
    const bar = '|' + q;
    const space = ' ' + q;
    for (const i of matches) {
      const e = entries[i];
      const s = e.search;
      if (s.startsWith(q)) first.push(e);
      else if (s.includes(bar) || s.includes(space)) second.push(e);
      else if (first.length + second.length + third.length < max) third.push(e);
    }
    return first.concat(second, third).slice(0, max);
  }

  // Two searches of common letters while the list arrives, so that the page's script engine has
  // compiled these loops before the first key (run cold, the first key's search took 4 to 5 ms
  // in the window). Their answers are dropped and the next query starts afresh.
  search('e');
  search('a');
  lastQ = null;
  lastHead = null;
  lastMatches = null;

  // The characters that begin words of the search texts, most frequent first: the likely first
  // keys of a search, in the interface language and in English.
  search.firstKeys = (limit = 48) => {
    const count = new Map();
    let prev = '\n';
    for (const ch of all) {
      if ((prev === '|' || prev === ' ' || prev === '\n') && ch !== '|' && ch !== ' ' && ch !== '\n' && ch.length === 1) {
        count.set(ch, (count.get(ch) ?? 0) + 1);
      }
      prev = ch;
    }
    return [...count].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, limit).map(([ch]) => ch);
  };
  // Works out the answer of the one-character query `ch` ahead of its key, leaving the state of
  // the search typed meanwhile (the last query and its matches) as it was.
  search.prepare = (ch) => {
    const q = normalizeSearch(ch).trim();
    if (q.length !== 1 || ready.has(q)) return;
    const was = [lastQ, lastHead, lastMatches];
    lastQ = null;
    const hits = search(q);
    // most of the list matches one letter: its line numbers kept compact (48 of them)
    ready.set(q, { matches: Int32Array.from(lastMatches), hits });
    [lastQ, lastHead, lastMatches] = was;
  };
  return search;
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
