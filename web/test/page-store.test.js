// The rich-text algebra the page applies edits with, and the store's own work: typed text into
// the view and the reactive map, reloads under the caret, answers handed back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../lib/richtext.js';
import { keyRef, richOf } from '../lib/page-ops.js';
import { makePageStore, initialPage } from '../lib/page-store.js';
import { view, opened, seeded, randomBlock } from './page-rig.js';

test('normalise drops empty text, merges equal marks, never merges embeds', () => {
  const got = R.normalize([
    { t: 'a' },
    { t: '' },
    { t: 'b', m: {} },
    { t: 'c', m: { bold: true } },
    { t: 'd', m: { bold: true } },
    { e: { m: 'eq', tex: 'x' } },
    { e: { m: 'eq', tex: 'y' } },
  ]);
  assert.deepEqual(got, [
    { t: 'ab' },
    { t: 'cd', m: { bold: true } },
    { e: { m: 'eq', tex: 'x' } },
    { e: { m: 'eq', tex: 'y' } },
  ]);
});

test('insertion inherits marks from the unit before, never link or code, nothing at 0', () => {
  const rich = [{ t: 'ab', m: { bold: true, link: 'https://x' } }, { t: 'cd', m: { code: true } }];
  const cases = [
    [0, [{ t: 'Z' }, { t: 'ab', m: { bold: true, link: 'https://x' } }, { t: 'cd', m: { code: true } }]],
    [2, [{ t: 'ab', m: { bold: true, link: 'https://x' } }, { t: 'Z', m: { bold: true } }, { t: 'cd', m: { code: true } }]],
    [4, [{ t: 'ab', m: { bold: true, link: 'https://x' } }, { t: 'cd', m: { code: true } }, { t: 'Z' }]],
  ];
  for (const [pos, want] of cases) assert.deepEqual(R.insertText(rich, pos, 'Z'), want, 'at ' + pos);
  assert.deepEqual(rich[0], { t: 'ab', m: { bold: true, link: 'https://x' } }, 'input unchanged');
});

test('delete, mark with false, toggle over ranges and embeds counting one', () => {
  const rich = [{ t: 'ab' }, { e: { m: 'user', id: 'u' } }, { t: 'cd' }];
  assert.equal(R.richLen(rich), 5);
  assert.equal(R.deleteRange(rich, 3, 3), rich);
  assert.deepEqual(R.deleteRange(rich, 1, 4), [{ t: 'ad' }]);
  const bold = R.setMark(rich, 0, 5, 'bold', true);
  assert.equal(R.markActive(bold, 0, 5, 'bold'), true);
  assert.deepEqual(R.setMark(bold, 0, 5, 'bold', false), rich);
  assert.deepEqual(R.toggleMark([{ t: 'ab', m: { bold: true } }, { t: 'c' }], 0, 3, 'bold'), [
    { t: 'abc', m: { bold: true } },
  ]);
  assert.equal(R.plainText(rich), 'ab\uFFFCcd');
  assert.equal(R.textOnly(rich), 'abcd');
});

test('caret transform: prefix stays, suffix moves, middle clamps', () => {
  const cases = [
    ['hello world', 'heXYllo world', 5, 7],
    ['hello world', 'hello worldXY', 5, 5],
    ['hello', 'hello', 3, 3],
    ['aaaa', 'aaaaaa', 2, 2],
    ['abcdef', 'abXf', 4, 3],
    ['abc', '', 2, 0],
  ];
  for (const [a, b, p, want] of cases) assert.equal(R.mapCaret(a, b, p), want, `${a}->${b} @${p}`);
});

test('character ranges never split a surrogate pair', () => {
  const s = 'a😀b';
  assert.deepEqual(R.charBefore(s, 3), [1, 3]);
  assert.deepEqual(R.charBefore(s, 1), [0, 1]);
  assert.deepEqual(R.charAfter(s, 1), [1, 3]);
  assert.equal(R.snapPos(s, 2), 1);
  assert.deepEqual(R.snapRange(s, 2, 2), [1, 3]);
  assert.deepEqual(R.charBefore('\uDE00x', 1), [0, 1]);
});

test('typing into a cell whose row id holds a colon changes that cell and sends its target', async () => {
  const row = '29a1ee32a508ae67:1298';
  const table = '29a1ee32a508ae67:1297';
  const cells = view({
    roots: [table],
    blocks: {
      [table]: { id: table, t: 'table', k: [row], cols: [{ id: 'a0b1c2d3' }, { id: 'b1c2d3e4' }] },
      [row]: { id: row, t: 'row', cells: { a0b1c2d3: [], b1c2d3e4: [{ t: 'x' }] } },
    },
  });
  const r = await opened({ page_open: cells, page_edit: { results: [null], blocks: {} } });
  const key = 'cell:' + row + ':a0b1c2d3';
  r.store.textOp({ op: 'ins', r: keyRef(key, r.page.view), at: 0, text: 'hola' });
  assert.deepEqual(richOf(r.page.view, key), [{ t: 'hola' }]);
  assert.deepEqual(richOf(r.page.view, 'cell:' + row + ':b1c2d3e4'), [{ t: 'x' }]);
  await r.advance(400);
  assert.deepEqual(r.edits()[0][1].ops[0].r, { cell: [row, 'a0b1c2d3'] });
});

test('a page answer keeps the old object of every unchanged block', async () => {
  const r = await opened();
  const before = r.blocks.get('a');
  const next = view({ roots: ['a', 'b', 'c'] });
  next.blocks.c = { id: 'c', t: 'p', text: [] };
  r.store.applyView(next);
  assert.equal(r.blocks.get('a'), before);
  assert.equal(r.page.view.blocks.a, before);
  assert.ok(r.blocks.has('c'));
  r.store.applyView(view({ roots: ['a'], blocks: { a: before } }));
  assert.equal(r.blocks.has('b'), false);
});

test('reload moves the caret of the focused text across a remote change', async () => {
  const remote = view();
  remote.blocks.a = { id: 'a', t: 'p', text: [{ t: 'heXYllo' }] };
  const page = initialPage();
  const store = makePageStore({
    page,
    blocks: new Map(),
    hasFocus: () => true,
    call: async (name) => (name === 'page_get' ? remote : name === 'page_open' ? view() : null),
  });
  await store.load('P');
  store.setFocus('a', 5);
  await store.reload();
  assert.equal(page.focus.at, 7);
  store.setFocus('a', 1);
  await store.reload();
  assert.equal(page.focus.at, 1);
});

test('structOp hands its answer to the callback once applied, before its own promise settles', async () => {
  // Each row: what page_edit does, and whether the callback sees the answer. The callback runs
  // after the answer is in the view (a page answer's view, or the merged blocks).
  const blocksAnswer = { results: [null], blocks: { a: { id: 'a', t: 'p', text: [{ t: 'new' }] } }, canUndo: true, canRedo: false };
  const pageAnswer = { results: ['n'], page: view({ roots: ['a', 'b', 'n'], blocks: { ...view().blocks, n: { id: 'n', t: 'p', text: [] } } }) };
  const cases = [
    ['blocks', blocksAnswer, true],
    ['page', pageAnswer, true],
    ['refused', null, false],
    ['other page opened meanwhile', pageAnswer, true],
  ];
  for (const [name, answer, seen] of cases) {
    const page = initialPage();
    const store = makePageStore({
      page,
      blocks: new Map(),
      call: async (cmd) => {
        if (cmd === 'page_open' || cmd === 'page_get') return view();
        if (cmd !== 'page_edit') return null;
        if (!answer) throw { code: 'error', message: 'nope' };
        if (name.startsWith('other')) page.id = 'Q';
        return structuredClone(answer);
      },
    });
    await store.load('P');
    const got = [];
    const settled = await store.structOp([{ op: 'split', b: 'a', at: 0 }], (a) => {
      got.push({ a, view: page.view, text: page.view?.blocks?.a?.text, roots: page.view?.roots });
    });
    assert.equal(got.length, seen ? 1 : 0, name);
    if (!seen) continue;
    assert.equal(got[0].a, settled, name + ': the same answer');
    if (name === 'blocks') assert.deepEqual(got[0].text, [{ t: 'new' }], name);
    if (name === 'page') assert.deepEqual(got[0].roots, ['a', 'b', 'n'], name);
    if (name.startsWith('other')) assert.deepEqual(got[0].roots, ['a', 'b'], name + ': not applied');
  }
  // Nothing to send: no answer, no call.
  const page = initialPage();
  const store = makePageStore({ page, blocks: new Map(), call: async () => view() });
  let calls = 0;
  assert.equal(await store.structOp([], () => calls++), null);
  assert.equal(calls, 0);
});

test('after typing and blocks answers the reactive map holds exactly the view\'s block objects', async () => {
  for (let seed = 1; seed <= 40; seed++) {
    const rnd = seeded(seed);
    const ids = ['a', 'b', 'c', 'd'];
    const v = { id: 'P', title: [], roots: ids, blocks: Object.fromEntries(ids.map((id) => [id, randomBlock(rnd, id)])), canUndo: false, canRedo: false };
    const page = initialPage();
    const blocks = new Map();
    const timers = [];
    const store = makePageStore({
      page,
      blocks,
      setTimer: (fn) => {
        timers.push(fn);
        return fn;
      },
      clearTimer: () => {},
      call: async (name, args) => {
        if (name === 'page_open') return structuredClone(v);
        if (name !== 'page_edit') return null;
        const out = {};
        for (const op of args.ops) {
          const id = op.r?.b ?? op.b;
          if (id) out[id] = rnd() < 0.5 ? structuredClone(page.view.blocks[id]) : randomBlock(rnd, id);
        }
        if (rnd() < 0.3) out.zz = randomBlock(rnd, 'zz');
        return { results: args.ops.map(() => null), blocks: out, canUndo: true, canRedo: false };
      },
    });
    await store.load('P');
    for (let step = 0; step < 12; step++) {
      const id = ids[Math.floor(rnd() * ids.length)];
      store.textOp({ op: 'ins', r: { b: id }, at: 0, text: 'x' });
      if (rnd() < 0.5) await store.seq(store.flushNow);
      else if (rnd() < 0.5) await store.structOp([{ op: 'attr', b: id, k: 'checked', v: true }]);
      const viewIds = Object.keys(page.view.blocks).sort();
      assert.deepEqual([...blocks.keys()].sort(), viewIds, 'seed ' + seed);
      for (const bid of viewIds) assert.equal(blocks.get(bid), page.view.blocks[bid], `seed ${seed} ${bid}`);
    }
  }
});
