import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sidebarKeys, revealSteps, revealInTreeWith, dropZone, dropMove,
  lastOtherThan, spaceLetter, iconEmoji, notebookChoice,
} from '../lib/tree.js';
import { pkey as parentKey } from '../lib/bridge.js';

test('a refresh reloads every space and every list loaded before', () => {
  const keys = sidebarKeys([{ id: 's1' }, { id: 's2' }], { 'space:s1': [], 'page:p': [] });
  assert.deepEqual(keys.sort(), ['page:p', 'space:s1', 'space:s2']);
});

test('reveal opens the ancestors, not the page, and loads only missing lists', () => {
  const path = [{ id: 'a' }, { id: 'd', isDb: true }, { id: 'x' }];
  const { open, load } = revealSteps(path, 'x', { 'page:a': [] });
  assert.deepEqual(open, ['a', 'd']);
  assert.deepEqual(load, [{ t: 'db', id: 'd' }]);
});

test('reveal awaits the lists in order and fails without marks', async () => {
  const kids = {};
  const order = [];
  const marks = await revealInTreeWith('c', {
    pathOf: async () => [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
    kids: () => kids,
    loadKids: async (ref) => { order.push(ref.id); kids[parentKey(ref)] = []; },
  });
  assert.deepEqual(order, ['a', 'b']);
  assert.deepEqual(marks, { a: true, b: true });
  await assert.rejects(revealInTreeWith('c', {
    pathOf: async () => { throw new Error('unknown page'); }, kids: () => ({}), loadKids: async () => {},
  }));
});

test('drop zones by height', () => {
  const cases = [[0, 'before'], [27, 'before'], [28, 'inside'], [72, 'inside'], [73, 'after'], [100, 'after']];
  for (const [y, zone] of cases) assert.equal(dropZone(y, 100), zone, `y=${y}`);
});

test('where a drop lands', () => {
  const parent = { t: 'space', id: 's' };
  const sibs = [{ id: 'a' }, { id: 'b' }, { id: 'c', isDb: true }];
  // Top of the first row: first place.
  assert.deepEqual(dropMove('before', sibs[0], parent, sibs, 'z'), { parent, after: null, atEnd: false, expand: null });
  assert.equal(dropMove('before', sibs[2], parent, sibs, 'z').after, 'b');
  // The dragged page is no anchor for "before".
  assert.equal(dropMove('before', sibs[2], parent, sibs, 'b').after, 'a');
  assert.equal(dropMove('after', sibs[1], parent, sibs, 'z').after, 'b');
  assert.deepEqual(dropMove('inside', sibs[2], parent, sibs, 'z'), { parent: { t: 'db', id: 'c' }, after: null, atEnd: true, expand: 'c' });
});

test('the end of a list skips the dragged page', () => {
  assert.equal(lastOtherThan([{ id: 'a' }, { id: 'b' }], 'b'), 'a');
  assert.equal(lastOtherThan([{ id: 'b' }], 'b'), null);
  assert.equal(lastOtherThan(undefined, 'b'), null);
});

test('space tile letter', () => {
  assert.equal(spaceLetter(' équipe'), 'É');
  assert.equal(spaceLetter(''), '?');
});

test('page icons come as text or as a record', () => {
  assert.equal(iconEmoji('📓'), '📓');
  assert.equal(iconEmoji({ emoji: '💼' }), '💼');
  assert.equal(iconEmoji(null), null);
  assert.equal(iconEmoji(''), null);
});

test('a notebook colour keeps the icon, an icon keeps the colour', () => {
  const icons = [{ key: 'notebook', emoji: '📓' }, { key: 'heart', emoji: '❤️' }];
  const look = { color: 'rose' };
  assert.deepEqual(notebookChoice(null, look, { color: 'blue' }, icons), { c: 'blue', i: 'notebook', emoji: '📓' });
  assert.deepEqual(notebookChoice({ c: 'amber', i: 'heart' }, look, { color: 'blue' }, icons), { c: 'blue', i: 'heart', emoji: '❤️' });
  assert.deepEqual(notebookChoice(null, look, { icon: 'heart' }, icons), { c: 'rose', i: 'heart', emoji: '❤️' });
  assert.deepEqual(notebookChoice(null, null, { icon: 'heart' }, icons).c, 'green');
  assert.deepEqual(notebookChoice({ c: 'gray', i: 'notebook' }, look, { icon: 'heart' }, icons).c, 'gray');
});
