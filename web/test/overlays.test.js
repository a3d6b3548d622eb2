import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { placeMenu, placeSubmenu, moveHighlight, choosable, makeToaster, confirmDialog } from '../lib/overlays.js';

test('menu placement keeps the far edges 8 px inside the window', () => {
  assert.deepEqual(placeMenu(100, 100, 240, 300, 1200, 800), { x: 100, y: 100 });
  assert.deepEqual(placeMenu(1190, 790, 240, 300, 1200, 800), { x: 952, y: 492 });
  assert.deepEqual(placeMenu(-20, 0, 240, 300, 1200, 800), { x: 4, y: 4 });
  // Larger than the window: stuck to the top left.
  assert.deepEqual(placeMenu(50, 50, 240, 900, 1200, 800), { x: 50, y: 4 });
});

test('a submenu that would overflow opens on the left', () => {
  const item = { right: 500, top: 100 };
  assert.deepEqual(placeSubmenu(item, 200, 150, 240, 1200, 800), { x: 496, y: 94 });
  const far = { right: 1100, top: 700 };
  assert.deepEqual(placeSubmenu(far, 200, 150, 240, 1200, 800), { x: 1096 - 200 - 240 + 8, y: 642 });
});

test('highlight moves over selectable items and wraps', () => {
  const items = [{ heading: 'H' }, { label: 'a' }, { sep: true }, { label: 'b', disabled: true }, { label: 'c' }, { sep: true }];
  assert.equal(moveHighlight(items, -1, 1), 1);
  assert.equal(moveHighlight(items, -1, -1), 4);
  assert.equal(moveHighlight(items, 1, 1), 4);
  assert.equal(moveHighlight(items, 4, 1), 1);
  assert.equal(moveHighlight(items, 1, -1), 4);
  assert.equal(moveHighlight([{ sep: true }, { heading: 'x' }], -1, 1), -1);
  assert.equal(moveHighlight([], -1, 1), -1);
  assert.equal(choosable({ label: 'x', sub: [{ label: 'y' }] }), false);
  assert.equal(choosable({ label: 'x' }), true);
});

function queue() {
  let list = [];
  const t = makeToaster({ get: () => list, set: (v) => { list = v; } });
  return { ...t, list: () => list };
}

test('toasts expire after their lifetime; four at most stay', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const q = queue();
    const ids = [1, 2, 3, 4, 5].map((i) => q.toast(`t${i}`));
    assert.deepEqual(ids, [1, 2, 3, 4, 5]);
    assert.deepEqual(q.list().map((t) => t.id), [2, 3, 4, 5]);
    const late = q.toast('late', 'err', null, 8000);
    assert.deepEqual(q.list().map((t) => t.id), [3, 4, 5, late]);
    mock.timers.tick(4999);
    assert.equal(q.list().length, 4);
    mock.timers.tick(1); // the first toast's timer finds nothing to remove; the others go
    assert.deepEqual(q.list().map((t) => t.id), [late]);
    mock.timers.tick(3000);
    assert.deepEqual(q.list(), []);
  } finally {
    mock.timers.reset();
  }
});

test('a toast with lifetime 0 stays until dismissed', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const q = queue();
    const id = q.toast('stay', 'info', { label: 'Open', run() {} }, 0);
    mock.timers.tick(60_000);
    assert.equal(q.list().length, 1);
    assert.equal(q.list()[0].action.label, 'Open');
    q.dismiss(id);
    assert.deepEqual(q.list(), []);
  } finally {
    mock.timers.reset();
  }
});

test('a failing prompt stays open; a dialog opened by run stays open', async () => {
  let open = { k: 'prompt', value: 'x', run: async () => { throw new Error('taken'); } };
  const failed = [];
  const deps = { current: () => open, close: () => { open = null; }, fail: (e) => failed.push(e.message) };
  const rec = open;
  assert.equal(await confirmDialog(rec, 'typed', deps), false);
  assert.equal(open, rec);
  assert.deepEqual(failed, ['taken']);

  const next = { k: 'confirm', run() {} };
  const chain = { k: 'confirm', run: () => { open = next; } };
  open = chain;
  assert.equal(await confirmDialog(chain, undefined, deps), true);
  assert.equal(open, next);
  let got;
  open = { k: 'prompt', run: (v) => { got = v; } };
  await confirmDialog(open, 'name', deps);
  assert.equal(got, 'name');
  assert.equal(open, null);
});
