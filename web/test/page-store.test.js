import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../lib/richtext.js';
import { makePageStore, initialPage, textOrder, inPageOrder, refKey, keyRef, richOf, queuedOps, sameJson, keepUnchanged, mergeBlocks, viewRefs } from '../lib/page-store.js';

// ---- Rich-text algebra ---------------------------------------------------------------------------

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

// ---- The store over a fake bridge and clock ----------------------------------------------------------

function rig(answers = {}) {
  const calls = [];
  const timers = [];
  let clock = 1000;
  const page = initialPage();
  const blocks = new Map();
  const failures = [];
  const pendingEdits = [];
  const store = makePageStore({
    page,
    blocks,
    toggles: new Set(),
    now: () => clock,
    setTimer: (fn, ms) => {
      const t = { fn, at: clock + ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      if (t) t.live = false;
    },
    fail: (e) => failures.push(e),
    call: (name, args) => {
      calls.push([name, structuredClone(args)]);
      if (name === 'page_edit' && answers.hold) {
        return new Promise((resolve, reject) => pendingEdits.push({ resolve, reject, args }));
      }
      const a = answers[name];
      if (typeof a === 'function') return Promise.resolve().then(() => a(args));
      return Promise.resolve(a ?? null);
    },
    ...answers.deps,
  });
  const advance = async (ms) => {
    clock += ms;
    for (const t of timers) {
      if (t.live && t.at <= clock) {
        t.live = false;
        t.fn();
      }
    }
    await settle();
  };
  return { store, page, blocks, calls, advance, failures, pendingEdits, edits: () => calls.filter((c) => c[0] === 'page_edit') };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function view(extra = {}) {
  return {
    id: 'P',
    title: [],
    roots: ['a', 'b'],
    blocks: { a: { id: 'a', t: 'p', text: [{ t: 'hello' }] }, b: { id: 'b', t: 'p', text: [] } },
    canUndo: false,
    canRedo: false,
    ...extra,
  };
}

async function opened(answers = {}) {
  const r = rig({ page_open: view(), page_get: view(), ...answers });
  await r.store.load('P');
  return r;
}

test('page titles are looked up again after an account switch, and a late answer of the old one is dropped', async () => {
  let acct = 'A';
  const titles = { A: 'Plan', B: null };
  const r = rig({
    deps: { account: () => acct },
    summary: (args) => (titles[acct] === null ? null : { page: { id: args.id, title: titles[acct], icon: null } }),
  });
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, 'Plan');
  acct = 'B';
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, '');
  acct = 'A';
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, 'Plan');
  assert.equal(r.calls.filter((c) => c[0] === 'summary').length, 3);
  // Asked in A, answered after the switch to B: not B's title.
  const late = rig({ deps: { account: () => acct }, summary: () => ({ page: { id: 'Z', title: 'De A', icon: null } }) });
  const asked = late.store.lookupPage('Z');
  acct = 'B';
  const other = late.store.lookupPage('W');
  await asked;
  await other;
  assert.equal(late.store.lookup.page('Z'), null);
});

test('three keys 100 ms apart go out as one page_edit with three ins, 400 ms after the last', async () => {
  const r = await opened({ page_edit: { results: [null, null, null], blocks: {} } });
  const ins = (at, text) => r.store.textOp({ op: 'ins', r: { b: 'b' }, at, text });
  ins(0, 'a');
  await r.advance(100);
  ins(1, 'b');
  await r.advance(100);
  ins(2, 'c');
  await r.advance(399);
  assert.equal(r.edits().length, 0);
  await r.advance(1);
  assert.equal(r.edits().length, 1);
  assert.deepEqual(r.edits()[0][1].ops.map((o) => o.op + o.text), ['insa', 'insb', 'insc']);
  assert.deepEqual(r.blocks.get('b').text, [{ t: 'abc' }]);
});

test('a structural edit sends the typed text first, in its own call', async () => {
  const r = await opened({ page_edit: (a) => ({ results: a.ops.map(() => null), blocks: {} }) });
  r.store.textOp({ op: 'ins', r: { b: 'a' }, at: 5, text: '!' });
  await r.store.structOp([{ op: 'split', b: 'a', at: 2 }]);
  const sent = r.edits().map((c) => c[1].ops.map((o) => o.op));
  assert.deepEqual(sent, [['ins'], ['split']]);
});

test('text typed while a send is out survives an answer that carries its block', async () => {
  const r = await opened({ hold: true });
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  await r.advance(400);
  assert.equal(r.pendingEdits.length, 1);
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 1, text: 'y' });
  r.pendingEdits[0].resolve({ results: [null], blocks: { b: { id: 'b', t: 'p', text: [{ t: 'x' }] } } });
  await settle();
  assert.deepEqual(r.page.view.blocks.b.text, [{ t: 'xy' }]);
  assert.deepEqual(r.blocks.get('b').text, [{ t: 'xy' }]);
  await r.advance(400);
  assert.deepEqual(r.pendingEdits[1].args.ops, [{ op: 'ins', r: { b: 'b' }, at: 1, text: 'y' }]);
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

test('a refused batch: toast, reload, and what was queued on top of it is not sent', async () => {
  const r = await opened({ hold: true });
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  await r.advance(400);
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 1, text: 'y' });
  r.pendingEdits[0].reject({ code: 'error', message: 'boom' });
  await settle();
  await settle();
  assert.equal(r.failures.length, 1);
  assert.equal(r.edits().length, 1, 'the queued "y" is dropped, not sent');
  assert.ok(r.calls.some((c) => c[0] === 'page_get'));
  assert.deepEqual(r.page.view.blocks.b.text, []);
});

test('a read-only refusal shows no toast and keeps the page read-only until opened again', async () => {
  const r = await opened({ hold: true });
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  await r.advance(400);
  r.pendingEdits[0].reject({ code: 'error', message: 'read_only' });
  await settle();
  await settle();
  assert.equal(r.failures.length, 0);
  assert.equal(r.page.view.readOnly, true);
  assert.deepEqual(r.page.view.blocks.b.text, [], 'no unstored edit stays on screen');
  await r.store.load('P');
  assert.equal(!!r.page.view.readOnly, false);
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

test('opening another page flushes the old queue before page_close', async () => {
  const r = await opened({ page_edit: { results: [null], blocks: {} } });
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  await r.store.load('Q');
  const names = r.calls.map((c) => c[0]);
  assert.ok(names.indexOf('page_edit') < names.indexOf('page_close'));
  assert.deepEqual(r.calls.find((c) => c[0] === 'page_close')[1], { id: 'P' });
});

test('an answer that arrives after another page opened is dropped', async () => {
  const r = await opened({ hold: true });
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  await r.advance(400);
  r.page.id = 'Q';
  r.pendingEdits[0].resolve({ results: [null], page: view({ id: 'P', roots: [] }) });
  await settle();
  assert.deepEqual(r.page.view.roots, ['a', 'b']);
});

test('users: name, else @username, else Someone; lookups once per id', async () => {
  const people = { u1: { name: 'Ana' }, u2: { name: '', username: 'bo' }, u3: { name: '', username: '' } };
  const r = rig({ person: (a) => people[a.user] });
  for (const u of ['u1', 'u2', 'u3', 'u1']) await r.store.lookupUser(u);
  assert.deepEqual(r.page.users, { u1: 'Ana', u2: '@bo', u3: 'Someone' });
  assert.equal(r.calls.filter((c) => c[0] === 'person').length, 3);
});

test('the chain runs in order and a failing step does not stop the next', async () => {
  const r = rig();
  const seen = [];
  const a = r.store.seq(async () => {
    await settle();
    seen.push(1);
    throw new Error('x');
  });
  const b = r.store.seq(async () => seen.push(2));
  await assert.rejects(a);
  await b;
  assert.deepEqual(seen, [1, 2]);
});

test('a reload keeps the texts typed while it waited and takes the rest of the fresh page', async () => {
  let release = null;
  const r = await opened({
    page_edit: { results: [null, null], blocks: {} },
    page_get: () => new Promise((resolve) => (release = resolve)),
  });
  const remote = view({ title: [{ t: 'Remote' }] });
  remote.blocks.a = { id: 'a', t: 'p', text: [{ t: 'hello there' }] };
  r.store.setFocus('b', 0);
  const done = r.store.reload();
  await settle();
  assert.ok(release, 'the reload asked for the page');
  // The page is answered after two keys reached the store: it was read before them.
  r.store.textOp({ op: 'ins', r: { b: 'b' }, at: 0, text: 'x' });
  r.store.textOp({ op: 'ins', r: { t: 'title' }, at: 0, text: 'T' });
  r.store.setFocus('b', 1);
  release(remote);
  await done;
  assert.deepEqual(r.page.view.blocks.b.text, [{ t: 'x' }], 'the typed key stays on screen');
  assert.deepEqual(r.blocks.get('b').text, [{ t: 'x' }]);
  assert.deepEqual(r.page.view.title, [{ t: 'T' }], 'the typed title stays too');
  assert.deepEqual(r.page.view.blocks.a.text, [{ t: 'hello there' }], 'the remote change shows');
  assert.equal(r.page.focus.at, 1, 'the caret stays after the typed key');
  await r.advance(400);
  assert.deepEqual(r.edits().at(-1)[1].ops.map((o) => o.text), ['x', 'T']);
});

test('the trace of a page answer names only what changed against the view shown', async () => {
  const lines = [];
  const split = view({ roots: ['a', 'n', 'b'] });
  split.blocks.a = { id: 'a', t: 'p', text: [{ t: 'he' }] };
  split.blocks.n = { id: 'n', t: 'p', text: [{ t: 'llo' }] };
  const same = view();
  const cases = [
    [split, { roots: ['a', 'n', 'b'], blocks: { a: split.blocks.a, n: split.blocks.n } }],
    [same, { blocks: {} }],
    [view({ roots: ['a'], blocks: { a: view().blocks.a } }), { roots: ['a'], blocks: {}, gone: ['b'] }],
  ];
  for (const [answer, want] of cases) {
    lines.length = 0;
    const page = initialPage();
    const store = makePageStore({
      page,
      blocks: new Map(),
      debug: () => true,
      log: (line) => lines.push(line),
      call: async (name) => (name === 'page_open' ? view() : name === 'page_edit' ? { results: ['n'], page: structuredClone(answer) } : null),
    });
    await store.load('P');
    await store.structOp([{ op: 'split', b: 'a', at: 2 }]);
    const edit = lines.filter((l) => l.startsWith('EDIT '));
    assert.equal(edit.length, 1, lines.join('\n'));
    assert.equal(edit[0], 'EDIT [{"op":"split","b":"a","at":2}] -> ' + JSON.stringify(want));
    assert.deepEqual(page.view.roots, answer.roots);
  }
});

test('trace lines written after the frame are those written at once, in the same order', async () => {
  // A page answer's lines wait for `later`; a blocks answer's line, written at once, first writes
  // those waiting. Each table row: the calls, in order.
  const split = view({ roots: ['a', 'n', 'b'] });
  split.blocks.a = { id: 'a', t: 'p', text: [{ t: 'he' }] };
  split.blocks.n = { id: 'n', t: 'p', text: [{ t: 'llo' }] };
  const answers = {
    split: { results: ['n'], page: split },
    ins: { results: [null], blocks: { a: { id: 'a', t: 'p', text: [{ t: 'hex' }] } }, canUndo: true, canRedo: false },
    fail: null,
  };
  const runs = [
    ['split'],
    ['split', 'split'],
    ['split', 'ins'],
    ['ins', 'split', 'ins', 'split'],
    ['split', 'fail', 'split'],
  ];
  async function trace(run, deferred) {
    const lines = [];
    const waiting = [];
    const page = initialPage();
    let k = 0;
    const store = makePageStore({
      page,
      blocks: new Map(),
      debug: () => true,
      now: () => 0,
      log: (line) => lines.push(line),
      later: deferred ? (fn) => waiting.push(fn) : undefined,
      call: async (name) => {
        if (name === 'page_open' || name === 'page_get') return view();
        if (name !== 'page_edit') return null;
        const what = run[k++];
        if (what === 'fail') throw { code: 'error', message: 'nope' };
        return structuredClone(answers[what]);
      },
    });
    await store.load('P');
    for (const [i, what] of run.entries()) {
      await store.structOp([{ op: what === 'ins' ? 'ins' : 'split', b: 'a', at: 2 }]);
      if (deferred && i === 0 && what === 'split') {
        assert.equal(lines.filter((l) => l.startsWith('EDIT')).length, 0, 'the page answer waits for the frame');
      }
    }
    while (waiting.length) waiting.shift()();
    return lines.filter((l) => l.startsWith('EDIT') || l.startsWith('PERF'));
  }
  for (const run of runs) {
    assert.deepEqual(await trace(run, true), await trace(run, false), run.join(','));
  }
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

// ---- Answers merged in place, against the copying merge -------------------------------------------

function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// A random block as the back end writes it: text with marks and embeds, attributes, children.
function randomBlock(rnd, id) {
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const text = [];
  for (let i = Math.floor(rnd() * 3); i > 0; i--) {
    if (rnd() < 0.2) text.push({ e: pick([{ m: 'page', id: 'p' + Math.floor(rnd() * 4) }, { m: 'user', id: 'u' + Math.floor(rnd() * 4) }, { m: 'eq', tex: 'x' }]) });
    else text.push(rnd() < 0.5 ? { t: pick(['a', 'b', 'hello']) } : { t: pick(['a', 'b']), m: { bold: true } });
  }
  const b = { id, t: pick(['p', 'h1', 'todo', 'page_link']), text, c: pick(['default', 'red']), k: rnd() < 0.2 ? ['k' + Math.floor(rnd() * 3)] : [] };
  if (rnd() < 0.5) b.a = rnd() < 0.5 ? { checked: rnd() < 0.5 } : { page: 'p' + Math.floor(rnd() * 4) };
  return b;
}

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
