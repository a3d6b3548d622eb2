import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gridWindow, gridRows, drawCells, COLS, ROW_PX, SEC_PX } from '../emoji/grid-window.js';

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Against the grid drawn whole, entry by entry: every section stays as tall as all its rows
// (so the scroll range is the same), the drawn entries are whole rows in order, and an entry is
// drawn exactly when its row meets the view widened by the margin.
function check(sections, top, height, margin, label) {
  const parts = gridWindow(sections, top, height, margin);
  assert.equal(parts.length, sections.length, label);
  let y = 0;
  sections.forEach((s, i) => {
    const p = parts[i];
    if (s.head) y += SEC_PX;
    const rows = Math.ceil(s.count / COLS);
    // whole rows: the padding counts rows, and the entries drawn are the rows between
    assert.ok(p.padTop % ROW_PX === 0 && p.padBottom % ROW_PX === 0, label);
    const first = p.padTop / ROW_PX;
    const last = rows - p.padBottom / ROW_PX;
    assert.ok(first <= last, label);
    assert.equal(p.from, Math.min(s.count, first * COLS), label);
    assert.equal(p.to, Math.min(s.count, last * COLS), label);
    for (let e = 0; e < s.count; e++) {
      const r = Math.floor(e / COLS);
      const a = y + r * ROW_PX;
      const meets = a + ROW_PX > top - margin && a < top + height + margin;
      assert.equal(e >= p.from && e < p.to, meets, `${label} section ${i} entry ${e}`);
    }
    y += rows * ROW_PX;
  });
}

test('the drawn rows of the emoji grid are those the view meets, the rest stand as padding', () => {
  // edge cases: empty sections, one entry, exact row ends, the view above, below and on a boundary
  const fixed = [
    [[{ head: false, count: 0 }], 0, 300, 0],
    [[{ head: false, count: 1 }], 0, 300, 0],
    [[{ head: true, count: 9 }, { head: true, count: 18 }], 0, 10, 0],
    [[{ head: true, count: 300 }], 34 * 5 + SEC_PX, 34, 0],
    [[{ head: true, count: 300 }], -1000, 300, 0],
    [[{ head: true, count: 300 }], 1e6, 300, 0],
    [[{ head: true, count: 24 }, { head: true, count: 169 }, { head: true, count: 386 }], 900, 330, 300],
  ];
  fixed.forEach(([s, top, h, m], i) => check(s, top, h, m, 'fixed ' + i));
  for (let seed = 1; seed <= 200; seed++) {
    const r = rng(seed);
    const sections = Array.from({ length: 1 + Math.floor(r() * 10) }, () => ({
      head: r() < 0.8,
      count: Math.floor(r() * 400),
    }));
    const total = sections.reduce((a, s) => a + (s.head ? SEC_PX : 0) + Math.ceil(s.count / COLS) * ROW_PX, 0);
    check(sections, Math.floor(r() * (total + 200)) - 100, Math.floor(r() * 500), Math.floor(r() * 400), 'seed ' + seed);
  }
});

// The rows drawn, against the slice drawn whole: in order they hold exactly the entries of the
// slice, row n holding entries from n × COLS, and a row is the previous drawing's object
// exactly when its number and entries are the same (so only changed rows redraw).
test('grid rows hold the drawn slice and keep the rows that did not change', () => {
  const pool = Array.from({ length: 60 }, (_, i) => ({ index: i }));
  const fixed = [
    [[], 0, 0],
    [pool.slice(0, 1), 0, 1],
    [pool.slice(0, 9), 0, 9],
    [pool.slice(0, 10), 0, 10],
    [pool, 18, 45],
    [pool, 54, 60],
  ];
  for (let seed = 1; seed <= 300; seed++) {
    const r = rng(seed);
    let prev = [];
    const cases = seed === 1 ? fixed : [];
    for (let step = 0; step < 8; step++) {
      const len = Math.floor(r() * 60);
      // a list that often shares a head with the one before (a narrowing search)
      const list = r() < 0.5 ? pool.slice(0, len) : Array.from({ length: len }, () => pool[Math.floor(r() * 12)]);
      const from = COLS * Math.floor(r() * (Math.ceil(len / COLS) + 1));
      const to = Math.min(len, from + Math.floor(r() * 40));
      cases.push([list, Math.min(from, len), Math.max(Math.min(from, len), to)]);
    }
    for (const [list, from, to] of cases) {
      const rows = gridRows(list, from, to, prev);
      assert.deepEqual(rows.flatMap((x) => x.list), list.slice(from, to), `seed ${seed}`);
      rows.forEach((row) => {
        assert.ok(row.list.length >= 1 && row.list.length <= COLS);
        assert.deepEqual(row.list, list.slice(row.n * COLS, Math.min(to, row.n * COLS + COLS)));
        const was = prev.find((p) => p.n === row.n);
        const same = !!was && was.list.length === row.list.length && was.list.every((e, i) => e === row.list[i]);
        assert.equal(row === was, same, `seed ${seed} row ${row.n}`);
      });
      prev = rows;
    }
  }
});

// A stand-in for the grid element and its buttons: only what drawCells touches.
class FakeCell {
  parent = null;
  shown = null;
  fills = 0;
  remove() {
    if (!this.parent) return;
    const kids = this.parent.kids;
    kids.splice(kids.indexOf(this), 1);
    this.parent = null;
  }
  get nextSibling() {
    if (!this.parent) return null;
    const kids = this.parent.kids;
    return kids[kids.indexOf(this) + 1] ?? null;
  }
}
class FakeGrid {
  kids = [];
  get firstChild() {
    return this.kids[0] ?? null;
  }
  insertBefore(node, ref) {
    node.remove();
    const at = ref === null ? this.kids.length : this.kids.indexOf(ref);
    assert.ok(at >= 0, 'inserted before a child of the grid');
    this.kids.splice(at, 0, node);
    node.parent = this;
  }
}

// The cells written by hand, against the slice drawn whole: after every call the grid holds
// one cell per entry of [from, to), in order, each showing its entry; a position drawn before
// and still in range keeps its element, which is written again only when its entry changed.
test('the results cells hold the drawn slice, keep their elements and rewrite only changed entries', () => {
  const pool = Array.from({ length: 80 }, (_, i) => ({ index: i, emoji: 'e' + i }));
  const make = () => new FakeCell();
  const fill = (el, e) => {
    el.shown = e;
    el.fills++;
  };
  const fixed = [
    [[], 0, 0],
    [pool.slice(0, 1), 0, 1],
    [pool.slice(0, 30), 0, 27],
    [pool.slice(0, 30), 9, 30],
    [pool.slice(1, 31), 0, 27],
    [pool.slice(0, 30), 27, 30],
    [[], 0, 0],
  ];
  for (let seed = 1; seed <= 300; seed++) {
    const r = rng(seed);
    const grid = new FakeGrid();
    const drawn = new Map();
    let before = new Map();
    const cases = seed === 1 ? fixed : [];
    for (let step = 0; step < 12; step++) {
      const len = Math.floor(r() * 70);
      // often the head of the list before, or a narrowing of it, as typed searches give
      const list =
        r() < 0.4
          ? pool.slice(0, len)
          : r() < 0.5
            ? pool.slice(0, 70).filter(() => r() < 0.7).slice(0, len)
            : Array.from({ length: len }, () => pool[Math.floor(r() * 20)]);
      const from = Math.min(list.length, COLS * Math.floor(r() * (Math.ceil(list.length / COLS) + 1)));
      const to = Math.max(from, Math.min(list.length, from + Math.floor(r() * 50)));
      cases.push([list, from, to]);
    }
    for (const [list, from, to] of cases) {
      const fillsBefore = new Map([...before].map(([at, el]) => [at, el.fills]));
      const written = drawCells(grid, list, from, to, drawn, make, fill);
      const label = `seed ${seed} [${from}, ${to}) of ${list.length}`;
      assert.deepEqual(grid.kids.map((el) => el.shown), list.slice(from, to), label);
      assert.equal(drawn.size, to - from, label);
      let expectWritten = 0;
      for (let at = from; at < to; at++) {
        const el = grid.kids[at - from];
        assert.equal(drawn.get(at).el, el, label);
        const was = before.get(at);
        if (was) {
          assert.equal(el, was, `${label}: position ${at} keeps its element`);
          const rewritten = el.fills !== fillsBefore.get(at);
          assert.equal(rewritten, was.shownBefore !== list[at], `${label}: position ${at} rewritten only when changed`);
          if (rewritten) expectWritten++;
        } else {
          expectWritten++;
        }
      }
      assert.equal(written, expectWritten, label);
      // the elements taken out are out of the grid
      for (const [at, el] of before) if (at < from || at >= to) assert.equal(el.parent, null, label);
      before = new Map(grid.kids.map((el, i) => [from + i, el]));
      for (const el of grid.kids) el.shownBefore = el.shown;
    }
  }
});
