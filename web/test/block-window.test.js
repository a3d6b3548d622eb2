import { test } from 'node:test';
import assert from 'node:assert/strict';
import { blockWindow, samePartList } from '../editor/block-window.js';

// A small seeded generator, so that a failure names its seed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// What every window must be, against the page drawn whole: the parts cover the blocks in order
// once; each spacer is as tall as the blocks it stands for; every block that meets the view and
// its margins is drawn, and so is every pin.
function check(count, heights, est, top, height, pins, margin, label) {
  const parts = blockWindow(count, (i) => heights[i], est, top, height, pins, margin);
  const h = (i) => (typeof heights[i] === 'number' ? heights[i] : est);
  let next = 0;
  const drawn = new Set();
  for (const p of parts) {
    if ('gap' in p) {
      assert.equal(p.from, next, label);
      assert.ok(p.to > p.from, label);
      let sum = 0;
      for (let j = p.from; j < p.to; j++) sum += h(j);
      assert.equal(p.gap, sum, label);
      next = p.to;
    } else {
      assert.equal(p.at, next, label);
      drawn.add(p.at);
      next = p.at + 1;
    }
  }
  assert.equal(next, count, label);
  for (let i = 1; i < parts.length; i++) assert.ok(!('gap' in parts[i] && 'gap' in parts[i - 1]), label + ': two spacers in a row');
  let y = 0;
  for (let i = 0; i < count; i++) {
    const meets = y + h(i) > top - margin && y < top + height + margin;
    if (meets) assert.ok(drawn.has(i), label + ': block ' + i + ' meets the view');
    y += h(i);
  }
  for (const p of pins) if (Number.isInteger(p) && p >= 0 && p < count) assert.ok(drawn.has(p), label + ": pin " + p);
  if (count > 0) assert.ok(drawn.size > 0, label + ': nothing drawn');
  return parts;
}

test('window: edge cases of the view and the pins', () => {
  const cases = [
    // count, heights, est, top, height, pins, margin, drawn indices
    [0, [], 30, 0, 600, [], 100, []],
    [1, [], 30, 5000, 600, [], 100, [0]],
    [10, [], 10, 0, 20, [], 0, [0, 1]],
    [10, [], 10, 35, 10, [], 0, [3, 4]],
    [10, [], 10, 1000, 10, [], 0, [9]],
    [10, [], 10, 0, 10, [7], 0, [0, 7]],
    [10, [], 10, 0, 10, [-1, 10, 1.5], 0, [0]],
    [10, [50, 50], 10, 60, 10, [], 0, [1]],
    [5, [], 10, 0, 10, [0, 0, 4], 0, [0, 4]],
  ];
  for (const [count, heights, est, top, height, pins, margin, want] of cases) {
    const label = JSON.stringify({ count, heights, top, height, pins, margin });
    const parts = check(count, heights, est, top, height, pins, margin, label);
    assert.deepEqual(parts.filter((p) => 'at' in p).map((p) => p.at), want, label);
  }
});

test('window: seeded random pages against the page drawn whole', () => {
  for (let seed = 1; seed <= 300; seed++) {
    const r = rng(seed);
    const count = Math.floor(r() * 3000);
    const heights = [];
    for (let i = 0; i < count; i++) if (r() < 0.6) heights[i] = Math.floor(r() * 200);
    const est = 1 + Math.floor(r() * 60);
    const top = Math.floor(r() * count * 40) - 200;
    const height = Math.floor(r() * 1200);
    const pins = Array.from({ length: Math.floor(r() * 3) }, () => Math.floor(r() * (count + 2)) - 1);
    const margin = Math.floor(r() * 1500);
    check(count, heights, est, top, height, pins, margin, 'seed ' + seed);
  }
});

test('window: a long page draws a few dozen blocks, not all of them', () => {
  const parts = blockWindow(20000, () => undefined, 30, 300000, 800, [], 1200);
  const drawn = parts.filter((p) => 'at' in p).length;
  assert.ok(drawn > 20 && drawn < 150, String(drawn));
  assert.equal(parts.length, drawn + 2);
  assert.ok(samePartList(parts, blockWindow(20000, () => undefined, 30, 300000, 800, [], 1200)));
  assert.ok(!samePartList(parts, blockWindow(20000, () => undefined, 30, 300100, 800, [], 1200)));
});
