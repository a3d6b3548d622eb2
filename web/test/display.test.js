import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AVATAR_COLORS, avColor, initials, notebookLook, notebookPref, tagColor, avatarSrc, tileIconSize,
} from '../lib/display.js';
import { cutText, cutUtf8, utf8Length, firstChar, safeCut } from '../lib/cut.js';

// The hash written out the long way: exact integers, wrapped to 32 bits signed after each step.
function refHash(text) {
  let h = 0n;
  for (let i = 0; i < text.length; i++) h = BigInt.asIntN(32, h * 31n + BigInt(text.charCodeAt(i)));
  return h;
}
const refAbsMod = (h, n) => Number((h < 0n ? -h : h) % BigInt(n));
const refPosMod = (h, n) => Number(((h % BigInt(n)) + BigInt(n)) % BigInt(n));

const SAMPLES = [
  '', 'a', 'u1', 'Ana', 'user-0b5f3c9e-77aa-4c1e-9d1f-0a2b3c4d5e6f', 'páge ñ', '😀 emoji',
  'x'.repeat(500), 'north wind river', 'ZZZZZZZZZZZZZZZZ',
];

test('avColor follows the 31-hash over UTF-16 units, |hash| mod 8', () => {
  for (const s of SAMPLES) assert.equal(avColor(s), AVATAR_COLORS[refAbsMod(refHash(s), 8)], s);
  assert.equal(avColor(''), '#0E7C61');
  assert.equal(avColor('u1'), avColor('u1'));
  // "a" is 97: 97 mod 8 = 1
  assert.equal(avColor('a'), '#AE2C77');
  // some sample must wrap to a negative hash, so the absolute value is exercised
  assert.ok(SAMPLES.some((s) => refHash(s) < 0n));
});

test('initials take the first and last word', () => {
  const cases = [
    ['  north  wind river ', 'NR'],
    ['north', 'N'],
    ['', '?'],
    ['   \t ', '?'],
    [null, '?'],
    ['ana\tbelén', 'AB'],
    ['émile zola', 'ÉZ'],
    ['😀 smile', '😀S'],
    ['𝒜lpha 𝒵eta', '𝒜𝒵'],
  ];
  for (const [name, want] of cases) assert.equal(initials(name), want, String(name));
});

test('notebook looks: preference, known emoji, then the id hash', () => {
  const prefs = {
    'desk.nb.p1': { c: 'blue', i: 'no-such-icon' },
    'desk.nb.p2': { c: 'rose', i: 'people' },
    'desk.nb.p3': { i: 'heart' },
  };
  assert.deepEqual(notebookLook(prefs, 'p1', '💼', 'x'), { color: 'blue', icon: 'notebook', letter: null });
  assert.deepEqual(notebookLook(prefs, 'p2', null, 'x'), { color: 'rose', icon: 'people_team', letter: null });
  assert.deepEqual(notebookLook({}, 'q', '🍽️', 'Recipes'), { color: 'amber', icon: 'food', letter: null });
  assert.deepEqual(notebookLook({}, 'q', '♥️', ''), { color: 'orange', icon: 'heart', letter: null });
  const byId = ['violet', 'orange', 'blue', 'rose', 'amber', 'green', 'gray'];
  for (const id of SAMPLES) {
    const color = byId[refPosMod(refHash(id), 7)];
    assert.deepEqual(notebookLook(prefs, id, '🌵', 'Desert'), { color, icon: null, letter: '🌵' });
    assert.deepEqual(notebookLook(prefs, id, null, '  travel '), { color, icon: null, letter: 'T' });
    assert.deepEqual(notebookLook(prefs, id, null, '   '), { color, icon: 'notebook', letter: null });
  }
  // a preference without a colour does not count
  assert.equal(notebookLook(prefs, 'p3', null, 'a').icon, null);
  assert.deepEqual(notebookPref(prefs, 'p2'), { c: 'rose', i: 'people' });
  assert.deepEqual(notebookPref({ 'desk.nb.z': { c: 'gray' } }, 'z'), { c: 'gray', i: 'notebook' });
  assert.equal(notebookPref(prefs, 'p3'), null);
  assert.equal(notebookPref(prefs, 'nothing'), null);
});

test('tag colours: preference, else the lower-cased name with a never-negative modulo', () => {
  const byName = ['violet', 'rose', 'amber', 'blue', 'green', 'orange'];
  assert.equal(tagColor({ 'desk.tag.t1': 'green' }, 't1', 'Work'), 'green');
  for (const name of SAMPLES) {
    assert.equal(tagColor({}, 't', name), byName[refPosMod(refHash(name.toLowerCase()), 6)], name);
  }
  assert.equal(tagColor({}, 'a', 'Work'), tagColor({}, 'b', 'work'));
});

test('avatar sources: large when asked and present, else small, null without photo', () => {
  const store = { u1: { small: 's1', large: 'l1' }, u2: { small: 's2' } };
  assert.equal(avatarSrc(store, 'u1', true), 'l1');
  assert.equal(avatarSrc(store, 'u1', false), 's1');
  assert.equal(avatarSrc(store, 'u2', true), 's2');
  assert.equal(avatarSrc(store, 'u3', true), null);
  assert.equal(avatarSrc(store, '', false), null);
  assert.equal(tileIconSize(22), 15);
});

test('cuts never split a surrogate pair', () => {
  const s = 'ab😀cd';
  assert.equal(cutText(s, 3), 'ab');
  assert.equal(cutText(s, 4), 'ab😀');
  assert.equal(cutText(s, 10), s);
  assert.equal(safeCut(s, 3), 2);
  assert.equal(utf8Length('a é 😀'), 1 + 1 + 2 + 1 + 4);
  assert.equal(cutUtf8('aé😀', 6), 'aé');
  assert.equal(cutUtf8('aé😀', 7), 'aé😀');
  assert.equal(firstChar('👩‍💻 dev'), '👩‍💻');
  assert.equal(firstChar(''), '');
  for (let n = 0; n <= s.length; n++) {
    const cut = cutText(s, n);
    assert.ok(!/[\uD800-\uDBFF]$/.test(cut), `cut ${n}`);
  }
});
