// The edit queue: batches of typed text, structural edits after them, refusals and reloads, all
// on one chain, through the store over a fake bridge and clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rig, settle, view, opened } from './page-rig.js';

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
