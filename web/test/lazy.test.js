import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePart, loadInTurn } from '../lib/lazy.js';

// An importer whose answers the test settles by hand, in the order it was asked.
function manual() {
  const asked = [];
  const importer = () =>
    new Promise((resolve, reject) => {
      asked.push({ resolve: (value) => resolve({ default: value }), reject });
    });
  return { asked, importer };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('a part asks for its module once while it loads and once it has loaded', async () => {
  const m = manual();
  const got = [];
  const part = makePart(m.importer, { onLoad: (v) => got.push(v) });
  const a = part.load();
  const b = part.load();
  assert.equal(a, b);
  await flush();
  assert.equal(m.asked.length, 1);
  assert.equal(part.loaded, false);
  m.asked[0].resolve('C');
  assert.equal(await a, 'C');
  assert.equal(part.loaded, true);
  assert.equal(await part.load(), 'C');
  await flush();
  assert.equal(m.asked.length, 1);
  assert.deepEqual(got, ['C']);
});

test('a failed load is reported and the next load asks again', async () => {
  const m = manual();
  const errors = [];
  const loads = [];
  const part = makePart(m.importer, { onLoad: (v) => loads.push(v), onError: (e) => errors.push(e.message) });
  const first = part.load();
  await flush();
  m.asked[0].reject(new Error('blocked'));
  await assert.rejects(first, /blocked/);
  assert.equal(part.loaded, false);
  assert.deepEqual(errors, ['blocked']);
  const second = part.load();
  assert.notEqual(second, first);
  await flush();
  assert.equal(m.asked.length, 2);
  m.asked[1].resolve('C');
  assert.equal(await second, 'C');
  assert.deepEqual(loads, ['C']);
  assert.deepEqual(errors, ['blocked']);
});

test('an importer that throws at once fails like one that rejects', async () => {
  const errors = [];
  const part = makePart(() => {
    throw new Error('no chunk');
  }, { onError: (e) => errors.push(e.message) });
  await assert.rejects(part.load(), /no chunk/);
  assert.deepEqual(errors, ['no chunk']);
});

// Prefetching: each case names which parts are loaded before it starts, which fail, and which
// a user opens meanwhile (before the prefetch reaches them).
const CASES = [
  { name: 'all in order', count: 3, loaded: [], fail: [], opened: [], asked: [0, 1, 2] },
  { name: 'loaded parts are skipped', count: 4, loaded: [0, 2], fail: [], opened: [], asked: [1, 3] },
  { name: 'a failure does not stop the rest', count: 3, loaded: [], fail: [0], opened: [], asked: [0, 1, 2] },
  { name: 'a part opened meanwhile is not asked twice', count: 3, loaded: [], fail: [], opened: [2], asked: [0, 2, 1] },
  { name: 'nothing to do', count: 2, loaded: [0, 1], fail: [], opened: [], asked: [] },
];

for (const c of CASES) {
  test(`prefetch in turn: ${c.name}`, async () => {
    const order = [];
    const pending = [];
    const parts = [];
    for (let i = 0; i < c.count; i++) {
      parts.push(
        makePart(
          () =>
            new Promise((resolve, reject) => {
              order.push(i);
              pending.push({ i, settle: () => (c.fail.includes(i) ? reject(new Error('x')) : resolve({ default: i })) });
            }),
        ),
      );
    }
    for (const i of c.loaded) {
      const p = parts[i].load();
      await flush();
      pending.pop().settle();
      await p;
    }
    order.length = 0;
    let waits = 0;
    const done = loadInTurn(parts, async () => {
      waits++;
    });
    // A user opens parts while the first asked one is still loading.
    await flush();
    for (const i of c.opened) parts[i].load().catch(() => {});
    await flush();
    // One module at a time from the prefetch: settle them one by one.
    let inFlight = 0;
    while (pending.length) {
      inFlight = Math.max(inFlight, pending.filter((p) => !c.opened.includes(p.i)).length);
      pending.shift().settle();
      await flush();
      await flush();
    }
    await done;
    assert.deepEqual(order, c.asked);
    assert.ok(inFlight <= 1, 'the prefetch asked for two modules at once');
    for (let i = 0; i < c.count; i++) assert.equal(parts[i].loaded, !c.fail.includes(i), `part ${i}`);
    // One wait before each module the prefetch itself asks for.
    assert.equal(waits, c.asked.filter((i) => !c.opened.includes(i)).length);
  });
}
