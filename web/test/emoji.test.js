import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildEmojiFiles, NAME_LOCALES } from '../scripts/emoji-assets.js';
import {
  parseEmojiData, searchEmoji, emojiIndex, normalizeSearch, pushRecent, readRecent, randomEmoji, placeInside,
  EMOJI_GROUPS, RECENT_KEY,
} from '../lib/emoji.js';

const files = buildEmojiFiles();
const lines = (name) => files.get(name).split('\n').slice(0, -1);
const list = lines('emoji/emoji.txt');
const entries = parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'));

test('emoji.txt: Unicode 16.0 fully qualified emoji without skin tones or components', () => {
  // per group: smileys 169, people 386, animals 159, food 131, travel 218, activities 85,
  // objects 264, symbols 224, flags 270
  const want = [169, 386, 159, 131, 218, 85, 264, 224, 270];
  assert.equal(list.length, want.reduce((a, b) => a + b));
  assert.equal(list.length, 1906);
  const count = Array(9).fill(0);
  for (const line of list) {
    const [emoji, group, version] = line.split('\t');
    count[Number(group)]++;
    assert.match(version, /^\d+\.\d$/);
    assert.ok(Number(version) >= 0.6 && Number(version) <= 16, line);
    assert.ok(!/[\u{1F3FB}-\u{1F3FF}]/u.test(emoji), `skin tone in ${line}`);
  }
  assert.deepEqual(count, want);
  assert.equal(list[0], '😀\t0\t1.0');
  assert.ok(list.includes('🫩\t0\t16.0'), 'face with bags under eyes (16.0)');
  assert.ok(list.some((l) => l.startsWith('☺️\t')), 'fully qualified form with U+FE0F');
  assert.equal(new Set(list.map((l) => l.split('\t')[0])).size, list.length);
});

test('a names file for every locale but Indonesian, aligned with emoji.txt', () => {
  const codes = Object.keys(NAME_LOCALES);
  assert.equal(codes.length, 21);
  assert.ok(!codes.includes('id'));
  for (const code of codes) {
    const names = lines(`emoji/names-${code}.txt`);
    assert.equal(names.length, list.length, code);
    for (const l of names) assert.ok(l === '' || /^[^\t\n]*\t[^\t\n]*$/.test(l), `${code}: ${l}`);
  }
  assert.ok(lines('emoji/names-en.txt').every(Boolean), 'every emoji has an English name');
  assert.equal(lines('emoji/names-en.txt')[0].split('\t')[0], 'grinning face');
  assert.equal(lines('emoji/names-de.txt')[0].split('\t')[0], 'grinsendes Gesicht');
});

test('search "grin": text starting with the query, then after | or space, then anywhere', () => {
  const hits = searchEmoji(entries, 'grin');
  assert.equal(hits[0].emoji, '😀');
  assert.equal(hits[0].name, 'grinning face');
  const score = (e) => (e.search.startsWith('grin') ? 0 : /[| ]grin/.test(e.search) ? 1 : 2);
  for (let i = 1; i < hits.length; i++) {
    const a = hits[i - 1];
    const b = hits[i];
    assert.ok(score(a) < score(b) || (score(a) === score(b) && a.index < b.index), `${a.name} before ${b.name}`);
  }
  const first1 = hits.findIndex((e) => score(e) === 1);
  assert.ok(first1 > 0 && hits.slice(0, first1).every((e) => e.name.startsWith('grin')));
  // keyword-only matches follow, such as the beaming face whose keywords say "grin"
  assert.ok(hits.slice(first1).some((e) => e.emoji === '😁'));
});

test('a search of two words finds only the emoji that hold both', () => {
  for (const q of ['  CAT   face ', 'cat face']) {
    const hits = searchEmoji(entries, q);
    assert.ok(hits.length > 3);
    for (const e of hits) assert.ok(e.search.includes('cat') && e.search.includes('face'), e.name);
  }
  assert.equal(searchEmoji(entries, 'Cat Face ')[0].emoji, '🐱');
  assert.deepEqual(searchEmoji(entries, 'zzqqxx'), []);
  assert.deepEqual(searchEmoji(entries, '   '), []);
  assert.ok(searchEmoji(entries, 'e').length === 300);
});

test('localised names come first, English still matches; missing files fall back', () => {
  const ja = parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-ja.txt'));
  assert.notEqual(ja[0].name, 'grinning face');
  assert.equal(searchEmoji(ja, 'grinning face')[0].emoji, '😀');
  // Indonesian has no names file: English names are shown
  const id = parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), '');
  assert.equal(id[0].name, 'grinning face');
  assert.equal(normalizeSearch('Café Ñu'), 'cafe nu');
  assert.equal(searchEmoji(parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-es.txt')), 'cara sonriendo')[0].group, 0);
  // a broken line keeps its place and reads group 0
  const odd = parseEmojiData('😀\tx\t1.0\n\n🐶\t2\t0.6\n', '', '');
  assert.deepEqual(odd.map((e) => [e.emoji, e.group, e.index]), [['😀', 0, 0], ['🐶', 2, 2]]);
});

test('recent list: front, no duplicates, at most 24; storage read defensively', () => {
  let r = [];
  for (let i = 0; i < 30; i++) r = pushRecent(r, String(i));
  assert.equal(r.length, 24);
  assert.equal(r[0], '29');
  r = pushRecent(r, '20');
  assert.deepEqual(r.slice(0, 3), ['20', '29', '28']);
  assert.equal(r.filter((e) => e === '20').length, 1);
  const store = (v) => ({ getItem: (k) => (k === RECENT_KEY ? v : null) });
  assert.deepEqual(readRecent(store('["😀","🐶"]')), ['😀', '🐶']);
  assert.deepEqual(readRecent(store('{bad')), []);
  assert.deepEqual(readRecent(store('{"a":1}')), []);
});

test('random picks never a flag; the picker stays 8 px inside the window', () => {
  const rnds = [0, 0.5, 0.999999];
  for (const x of rnds) assert.ok(randomEmoji(entries, () => x).group < 8);
  assert.equal(EMOJI_GROUPS.length, 9);
  assert.deepEqual(placeInside(990, -5, 300, 400, 1000, 800), { x: 692, y: 8 });
  assert.deepEqual(placeInside(100, 100, 300, 400, 1000, 800), { x: 100, y: 100 });
});

// The prepared index against the plain scan, over seeded queries typed one key at a time (each
// query extends the one before, as typing does), then jumping (a deletion, a new query),
// in English and in a language with accents and another script.
test('the search index answers as the plain scan, key by key and across jumps', () => {
  let s = 20261218;
  const rnd = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
  const sets = [
    entries,
    parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-es.txt')),
    parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-ja.txt')),
    parseEmojiData('😀\t0\n\n🐶\t2\n', 'grinning face\tgrin|face\n\ndog\tdog|pet\n', ''),
    [],
  ];
  const seeds = ['smiling face with heart', 'Cat FACE', 'cara sonriendo', 'Café', 'e', '  a  b ', 'flag: es', '|grin', 'zzq', 'ñu', '顔', 'face  '];
  for (const list of sets) {
    const search = emojiIndex(list);
    const words = list.slice(0, 200).flatMap((e) => e.search.split(/[| ]/)).filter(Boolean);
    const queries = [...seeds];
    for (let i = 0; i < 40; i++) {
      const w = words.length ? words[Math.floor(rnd() * words.length)] : 'x';
      const cut = w.slice(0, 1 + Math.floor(rnd() * w.length));
      queries.push(rnd() < 0.3 ? cut.toUpperCase() + ' ' + words[Math.floor(rnd() * words.length)]?.slice(0, 2) : cut);
    }
    for (const q of queries) {
      // typed key by key, then with the last keys taken back
      for (let n = 0; n <= q.length; n++) {
        const part = q.slice(0, n);
        const max = rnd() < 0.2 ? 5 : 300;
        assert.deepEqual(search(part, max), searchEmoji(list, part, max), JSON.stringify(part));
      }
      for (let n = q.length; n >= 0; n -= 3) {
        assert.deepEqual(search(q.slice(0, n)), searchEmoji(list, q.slice(0, n)), JSON.stringify(q.slice(0, n)));
      }
    }
  }
});

// The index's two ways to a grown query (narrowing the last matches when only a later word grew,
// walking the joined text again when the first word grew) and its early end of the worst score
// past `max`, against the plain scan: sequences that switch between the two, with small cuts.
test('the search index narrows or walks again as the query grows, the same answers', () => {
  const es = parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-es.txt'));
  const runs = [
    ['c', 'ca', 'cat', 'cat ', 'cat f', 'cat fa', 'cat face', 'cat faces'],
    ['s', 'sm', 'smi', 'smile', 'smile ', 'smile h', 'smiles h'],
    ['f', 'fa', 'face', 'face w', 'face wi', 'faces wi', 'face wi', 'face with'],
    ['a', 'a b', 'ab b', 'ab bc', 'abc bc', 'e', 'e e', 'ee e'],
    ['flag', 'flag ', 'flag: ', 'flag: e', 'flag: es', 'flags: es'],
    ['cara', 'cara s', 'caras s', 'car', 'cara sonr', 'cara sonriendo'],
  ];
  let s = 7;
  const rnd = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
  for (const list of [entries, es]) {
    for (const run of runs) {
      const search = emojiIndex(list);
      for (const q of run) {
        for (const max of [300, 1, 2, 7, 40, Math.floor(rnd() * 400)]) {
          // the same query again (max apart) must not narrow wrongly either
          assert.deepEqual(search(q, max), searchEmoji(list, q, max), `${JSON.stringify(q)} max ${max}`);
        }
      }
    }
  }
});

// One-character answers worked out ahead: the same as the plain scan, for every prepared first key
// (in English, Spanish and Japanese) and at any cut; the keys typed after a prepared first key
// narrow its matches to the same answers; and preparing in the middle of a typed search does
// not change what that search's next keys find.
test('prepared first keys answer as the plain scan, and leave a typed search alone', () => {
  const lists = [
    entries,
    parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-es.txt')),
    parseEmojiData(files.get('emoji/emoji.txt'), files.get('emoji/names-en.txt'), files.get('emoji/names-ja.txt')),
    [],
  ];
  let s = 11;
  const rnd = () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
  for (const list of lists) {
    const search = emojiIndex(list);
    const keys = search.firstKeys();
    if (list.length) assert.ok(keys.length > 20, 'first keys of a real list');
    assert.equal(new Set(keys).size, keys.length);
    // a search typed while the keys are prepared between its keys
    const typed = ['c', 'ca', 'cat', 'cat f'];
    for (let i = 0; i < keys.length; i++) {
      if (i < typed.length) {
        const q = typed[i];
        assert.deepEqual(search(q), searchEmoji(list, q), JSON.stringify(q));
      }
      search.prepare(keys[i]);
      search.prepare(keys[i].toUpperCase());
    }
    search.prepare('ab');
    search.prepare('');
    for (const ch of keys) {
      for (const max of [300, 1, 9, Math.floor(rnd() * 300), 301]) {
        assert.deepEqual(search(ch, max), searchEmoji(list, ch, max), `${JSON.stringify(ch)} max ${max}`);
      }
      // and the keys after it, from words that begin with it
      const words = list.flatMap((e) => e.search.split(/[| ]/)).filter((w) => w.startsWith(ch));
      const w = words.length ? words[Math.floor(rnd() * words.length)] : ch + 'x';
      for (let n = 1; n <= Math.min(w.length, 6); n++) {
        const q = w.slice(0, n);
        assert.deepEqual(search(q), searchEmoji(list, q), JSON.stringify(q));
      }
      assert.deepEqual(search(ch.toUpperCase() + ' '), searchEmoji(list, ch.toUpperCase() + ' '));
    }
  }
});
