// The page's pure operations: text keys, reading order, the operations a text edit queues, and
// what a page or blocks answer keeps of the view shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refKey, keyRef, textOrder, inPageOrder, queuedOps, sameJson, keepUnchanged, mergeBlocks, viewRefs } from '../lib/page-ops.js';
import { view, seeded, randomBlock } from './page-rig.js';

test('text keys and targets go both ways; cell ids may hold colons', () => {
  for (const r of [{ t: 'title' }, { b: 'B1' }, { cell: ['row', 'c:1'] }]) assert.deepEqual(keyRef(refKey(r)), r);
  assert.equal(refKey(null), '');
});

// Row and column ids in every form the back end gives: element ids of this device and of
// another one ("actor:counter"), the short hex ids of columns, UUIDs of imported tables, and a
// column id that holds a colon.
test('cell keys split where the ids end, whatever colons the ids hold', () => {
  const rows = ['29a1ee32a508ae67:1298', '00000000000000ff:7', '3f2a9c1d', '6f1c0a52-9d3e-4c71-8a5e-0b9d2c4e7f11'];
  const cols = ['a0b1c2d3', '6f1c0a52-0000-4c71-8a5e-0b9d2c4e7f11', 'c:1'];
  const blocks = { T: { id: 'T', t: 'table', k: rows, cols: cols.map((id) => ({ id })) } };
  for (const id of rows) blocks[id] = { id, t: 'row', cells: {} };
  const view = { roots: ['T'], blocks };
  for (const row of rows) {
    for (const col of cols) {
      const key = refKey({ cell: [row, col] });
      assert.deepEqual(keyRef(key, view), { cell: [row, col] }, key);
      // Without the view, an element id as row and a plain column still read back.
      if (!col.includes(':')) assert.deepEqual(keyRef(key), { cell: [row, col] }, key);
    }
  }
});

test('an insert with marks is queued plain, followed by eight mark operations', () => {
  const r = { b: 'x' };
  const ops = queuedOps({ op: 'ins', r, at: 2, text: 'hi', marks: { bold: true } });
  assert.equal(ops.length, 9);
  assert.deepEqual(ops[0], { op: 'ins', r, at: 2, text: 'hi' });
  assert.deepEqual(
    ops.slice(1).map((o) => [o.k, o.v, o.from, o.to]),
    ['bold', 'italic', 'underline', 'strike', 'code', 'link', 'color', 'bg'].map((k) => [k, k === 'bold' ? true : null, 2, 4]),
  );
});

test('reading order skips collapsed toggles, tables and media', () => {
  const view = {
    roots: ['a', 't', 'img', 'tb'],
    blocks: {
      a: { id: 'a', t: 'p', text: [] },
      t: { id: 't', t: 'toggle', text: [], k: ['c'] },
      c: { id: 'c', t: 'p', text: [] },
      img: { id: 'img', t: 'image', text: [] },
      tb: { id: 'tb', t: 'table', k: ['r'] },
      r: { id: 'r', t: 'row', text: [] },
    },
  };
  assert.deepEqual(textOrder(view, new Set()), ['a', 't']);
  assert.deepEqual(textOrder(view, new Set(['t'])), ['a', 't', 'c']);
});

test('blocks selected in any order act top to bottom, nested ones where they stand, each once', () => {
  const view = {
    roots: ['a', 't', 'tb', 'z'],
    blocks: {
      a: { t: 'p' },
      t: { t: 'toggle', k: ['c', 'd'] },
      c: { t: 'p' },
      d: { t: 'p' },
      tb: { t: 'table', k: ['r'] },
      r: { t: 'row' },
      z: { t: 'todo' },
    },
  };
  const cases = [
    [['z', 'tb'], ['tb', 'z']],
    [['z', 'd', 'a'], ['a', 'd', 'z']],
    [['t', 'c'], ['t', 'c']],
    [['z', 'z', 'a'], ['a', 'z']],
    [['gone', 'tb'], ['tb']],
    [[], []],
  ];
  for (const [ids, want] of cases) assert.deepEqual(inPageOrder(view, ids), want, ids.join());
});

test('sameJson: equal JSON values whatever the order of their members', () => {
  const cases = [
    [{ a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
    [{ t: 'p', text: [{ t: 'a', m: { bold: true } }] }, { t: 'p', text: [{ t: 'a', m: { bold: true } }] }, true],
    [null, null, true],
    ['a', 'a', true],
    [{ a: 1 }, { a: 2 }, false],
    [[1, 2], [1, 2, 3], false],
    [[1, 2], [2, 1], false],
    [{ a: [] }, { a: {} }, false],
    [{ a: null }, {}, false],
    [{}, [], false],
    [1, '1', false],
    [{ a: { b: 1 } }, { a: { b: 1, c: 2 } }, false],
    [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [{ k: ['x'] }, { k: ['y'] }, false],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(sameJson(a, b), want, JSON.stringify([a, b]));
    assert.equal(sameJson(b, a), want, JSON.stringify([b, a]));
  }
});

test('a page answer keeps a block whose members came in another order, and takes a changed one', () => {
  const old = view();
  const next = {
    ...view(),
    roots: ['a', 'c', 'b'],
    blocks: {
      a: { text: [{ t: 'hello' }], t: 'p', id: 'a' },
      b: { id: 'b', t: 'p', text: [{ t: 'x' }] },
      c: { id: 'c', t: 'p', text: [] },
    },
  };
  const got = keepUnchanged(old, next);
  assert.equal(got.blocks.a, old.blocks.a);
  assert.equal(got.blocks.b, next.blocks.b);
  assert.equal(got.blocks.c, next.blocks.c);
  assert.deepEqual(got.roots, ['a', 'c', 'b']);
  // Another page's view keeps nothing.
  assert.equal(keepUnchanged(old, { ...next, id: 'Q' }).blocks.a, next.blocks.a);
});

// The view's other fields: an equal one keeps the old object (after a fresh parse, as an answer
// comes), a changed, new or dropped one is the answer's, and plain values are the answer's.
test('a page answer keeps the equal fields of the view and takes the changed ones', () => {
  const fresh = (v) => JSON.parse(JSON.stringify(v));
  const old = view({ title: [{ t: 'Long ' }, { t: 'page', m: ['b'] }], icon: { emoji: '📄' }, tags: ['t1'], cover: null, created: { by: 'u', at: 5 } });
  const cases = [
    { name: 'all equal', next: fresh(old), kept: ['title', 'roots', 'icon', 'tags', 'created'], taken: [] },
    { name: 'title changed', next: { ...fresh(old), title: [{ t: 'Long page' }] }, kept: ['roots', 'icon', 'tags'], taken: ['title'] },
    { name: 'roots moved', next: { ...fresh(old), roots: ['b', 'a'] }, kept: ['title', 'icon'], taken: ['roots'] },
    { name: 'a new field', next: { ...fresh(old), reminder: { at: 9 } }, kept: ['title', 'roots'], taken: ['reminder'] },
    { name: 'icon dropped', next: (() => { const n = fresh(old); delete n.icon; return n; })(), kept: ['title', 'tags'], taken: [] },
    { name: 'icon to null', next: { ...fresh(old), icon: null }, kept: ['title'], taken: ['icon'] },
    { name: 'cover from null', next: { ...fresh(old), cover: { preset: 'p1' } }, kept: ['title'], taken: ['cover'] },
    { name: 'plain values', next: { ...fresh(old), canUndo: true }, kept: ['title', 'roots'], taken: ['canUndo'] },
  ];
  for (const c of cases) {
    const got = keepUnchanged(old, c.next);
    assert.deepEqual(got, { ...c.next, blocks: got.blocks }, c.name);
    assert.deepEqual(Object.keys(got).sort(), Object.keys(c.next).sort(), c.name);
    for (const k of c.kept) assert.equal(got[k], old[k], c.name + ': ' + k + ' kept');
    for (const k of c.taken) assert.equal(got[k], c.next[k], c.name + ': ' + k + ' taken');
    assert.equal(got.blocks.a, old.blocks.a, c.name + ': block kept');
  }
  // Another page's view keeps nothing.
  const other = { ...fresh(old), id: 'Q' };
  assert.equal(keepUnchanged(old, other).title, other.title);
});

// The merge as it was: a fresh map with every block copied over.
function copyingMerge(map, answered, keep) {
  const merged = { ...map };
  for (const [bid, b] of Object.entries(answered ?? {})) {
    if (keep.has(bid)) continue;
    merged[bid] = map[bid] && sameJson(map[bid], b) ? map[bid] : b;
  }
  return merged;
}

test('a blocks answer merged in place equals the copying merge, block object by block object', () => {
  for (let seed = 1; seed <= 400; seed++) {
    const rnd = seeded(seed);
    const ids = Array.from({ length: 1 + Math.floor(rnd() * 12) }, (_, i) => 'b' + i);
    const map = {};
    for (const id of ids) if (rnd() < 0.9) map[id] = randomBlock(rnd, id);
    const answered = {};
    for (const id of [...ids, 'new' + seed]) {
      if (rnd() < 0.5) continue;
      // the same block in another member order, an equal copy, or a changed one
      const r = rnd();
      if (r < 0.3 && map[id]) answered[id] = Object.fromEntries(Object.entries(structuredClone(map[id])).reverse());
      else if (r < 0.5 && map[id]) answered[id] = structuredClone(map[id]);
      else answered[id] = randomBlock(rnd, id);
    }
    const keep = new Set(ids.filter(() => rnd() < 0.2));
    const want = copyingMerge(map, answered, keep);
    const before = { ...map };
    const changed = mergeBlocks(map, answered, keep);
    assert.deepEqual(Object.keys(map).sort(), Object.keys(want).sort(), 'seed ' + seed);
    for (const id of Object.keys(want)) assert.equal(map[id], want[id], `seed ${seed} block ${id}`);
    assert.deepEqual(changed.sort(), Object.keys(map).filter((id) => map[id] !== before[id]).sort(), 'seed ' + seed);
  }
});

test('references read once per block object find what reading every block finds', () => {
  for (let seed = 1; seed <= 200; seed++) {
    const rnd = seeded(seed);
    const seen = new WeakSet();
    const all = { pages: new Set(), users: new Set() };
    const once = { pages: new Set(), users: new Set() };
    let blocks = {};
    for (let step = 0; step < 6; step++) {
      // the next view keeps some block objects, changes some, adds and drops others
      const next = {};
      for (let i = 0; i < 8; i++) {
        const id = 'b' + i;
        if (blocks[id] && rnd() < 0.6) next[id] = blocks[id];
        else if (rnd() < 0.8) next[id] = randomBlock(rnd, id);
      }
      blocks = next;
      const v = { id: 'P', title: [{ e: { m: 'user', id: 'u' + step } }], roots: Object.keys(next), blocks: next, created: { by: 'me' } };
      const a = viewRefs(v);
      const b = viewRefs(v, seen);
      for (const id of a.pages) all.pages.add(id);
      for (const id of a.users) all.users.add(id);
      for (const id of b.pages) once.pages.add(id);
      for (const id of b.users) once.users.add(id);
      assert.deepEqual([...once.pages].sort(), [...all.pages].sort(), 'seed ' + seed);
      assert.deepEqual([...once.users].sort(), [...all.users].sort(), 'seed ' + seed);
    }
  }
});
