// The edit trace of page answers, through the store over a fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePageStore, initialPage } from '../lib/page-store.js';
import { view } from './page-rig.js';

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
