import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isNotebook, filterPages, personalSpaceId, readViewMode, writeViewMode } from '../lib/notebook.js';

const P = 'sp-personal';
const page = (roots, kinds, extra = {}) => ({
  id: 'pg',
  parent: { t: 'space', id: P },
  roots,
  blocks: Object.fromEntries(roots.map((r, i) => [r, { id: r, t: kinds[i], text: [] }])),
  ...extra,
});

test('a new page at the top of the personal space is a notebook', () => {
  assert.equal(isNotebook(page([], []), P), true);
  assert.equal(isNotebook(page(['a'], ['p']), P), true);
  assert.equal(isNotebook(page(['a', 'b'], ['p', 'p']), P), true);
});

test('three blocks, a heading, a database, a team space or a sub-page are not', () => {
  assert.equal(isNotebook(page(['a', 'b', 'c'], ['p', 'p', 'p']), P), false);
  assert.equal(isNotebook(page(['a', 'b'], ['h2', 'p']), P), false);
  assert.equal(isNotebook(page(['a'], ['todo']), P), false);
  assert.equal(isNotebook(page([], [], { isDb: true }), P), false);
  assert.equal(isNotebook(page([], [], { parent: { t: 'space', id: 'team' } }), P), false);
  assert.equal(isNotebook(page([], [], { parent: { t: 'page', id: P } }), P), false);
  assert.equal(isNotebook(page([], [], { parent: null }), P), false);
  // A root whose block is missing is no paragraph.
  assert.equal(isNotebook({ ...page([], []), roots: ['gone'] }, P), false);
  // Without a known personal space nothing is a notebook.
  assert.equal(isNotebook(page([], []), ''), false);
  assert.equal(isNotebook(null, P), false);
});

test('the personal space comes from the spaces, else from the account', () => {
  const spaces = [{ id: 't', kind: 'team' }, { id: P, kind: 'personal' }];
  assert.equal(personalSpaceId(spaces, { personalSpace: 'other' }), P);
  assert.equal(personalSpaceId([], { personalSpace: 'other' }), 'other');
  assert.equal(personalSpaceId(undefined, null), '');
});

test('the filter keeps pages whose title or snippet holds the text, in lower case', () => {
  const pages = [
    { id: '1', title: 'Paella Valenciana', snippet: 'arroz y azafrán' },
    { id: '2', title: 'Gazpacho', snippet: 'Tomate, pepino' },
    { id: '3', title: '', snippet: '' },
    { id: '4' },
  ];
  assert.deepEqual(filterPages(pages, '').map((p) => p.id), ['1', '2', '3', '4']);
  assert.deepEqual(filterPages(pages, 'PAELLA').map((p) => p.id), ['1']);
  assert.deepEqual(filterPages(pages, 'tomate').map((p) => p.id), ['2']);
  assert.deepEqual(filterPages(pages, 'a').map((p) => p.id), ['1', '2']);
  assert.deepEqual(filterPages(pages, 'zz'), []);
  // The text is compared as typed: a space counts.
  assert.deepEqual(filterPages(pages, 'y azafrán').map((p) => p.id), ['1']);
  assert.deepEqual(filterPages(null, 'x'), []);
});

function memoryStorage() {
  const map = new Map();
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
  };
}

test('the view mode is stored per notebook under velln.nb.', () => {
  const s = memoryStorage();
  assert.equal(readViewMode(s, 'n1'), 'gallery');
  writeViewMode(s, 'n1', 'list');
  assert.equal(s.map.get('velln.nb.n1'), 'list');
  assert.equal(readViewMode(s, 'n1'), 'list');
  assert.equal(readViewMode(s, 'n2'), 'gallery');
  writeViewMode(s, 'n1', 'gallery');
  assert.equal(readViewMode(s, 'n1'), 'gallery');
  // Only the two modes are written; any other stored value reads as the gallery.
  writeViewMode(s, 'n1', 'board');
  assert.equal(s.map.get('velln.nb.n1'), 'gallery');
  s.setItem('velln.nb.n3', 'table');
  assert.equal(readViewMode(s, 'n3'), 'gallery');
});

test('a storage that throws never fails the screen', () => {
  const broken = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('quota'); },
  };
  assert.equal(readViewMode(broken, 'n1'), 'gallery');
  assert.doesNotThrow(() => writeViewMode(broken, 'n1', 'list'));
  assert.equal(readViewMode(null, 'n1'), 'gallery');
  assert.doesNotThrow(() => writeViewMode(null, 'n1', 'list'));
});
