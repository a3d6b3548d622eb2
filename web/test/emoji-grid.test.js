import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  gridWindow, gridRows, drawCells, drawRowCells, marginAfterPause, COLS, ROW_PX, SEC_PX, MARGIN_PX, WIDEN_PAUSE_MS,
} from '../emoji/grid-window.js';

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

// A random list of results and a window of it starting at a row: often the head of the list
// before, or a narrowing of it, as typed searches give; `empty` gives an empty list.
function randomWindow(r, pool, empty = false) {
  const len = Math.floor(r() * 70);
  const list = empty
    ? []
    : r() < 0.4
      ? pool.slice(0, len)
      : r() < 0.5
        ? pool.slice(0, 70).filter(() => r() < 0.7).slice(0, len)
        : Array.from({ length: len }, () => pool[Math.floor(r() * 20)]);
  const from = Math.min(list.length, COLS * Math.floor(r() * (Math.ceil(list.length / COLS) + 1)));
  const to = Math.max(from, Math.min(list.length, from + Math.floor(r() * 50)));
  return [list, from, to];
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
  parent = null;
  kids = [];
  remove() {
    FakeCell.prototype.remove.call(this);
  }
  get nextSibling() {
    return Object.getOwnPropertyDescriptor(FakeCell.prototype, 'nextSibling').get.call(this);
  }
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
      const [list, from, to] = randomWindow(r, pool);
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

// The cells in rows, against drawCells on a flat grid given the same calls (the general
// path): read row by row they are the same cells in the same order showing the same entries,
// each position the same element's place as in the flat grid, written exactly when the flat
// grid writes it; each row holds the positions of its number, whole rows but the last, and the
// rows and cells taken out are out of the grid.
test('the results cells in rows hold what the flat grid holds, a row for every COLS entries', () => {
  const pool = Array.from({ length: 80 }, (_, i) => ({ index: i, emoji: 'e' + i }));
  for (let seed = 1; seed <= 300; seed++) {
    const r = rng(seed);
    const flat = new FakeGrid();
    const flatDrawn = new Map();
    const grid = new FakeGrid();
    const drawn = new Map();
    const rows = new Map();
    const flatFills = [];
    const fills = [];
    const make = () => new FakeCell();
    const makeRow = () => new FakeGrid();
    let elOf = new Map();
    for (let step = 0; step < 14; step++) {
      const [list, from, to] = randomWindow(r, pool, step === 13);
      const label = `seed ${seed} step ${step} [${from}, ${to}) of ${list.length}`;
      flatFills.length = fills.length = 0;
      const a = drawCells(flat, list, from, to, flatDrawn, make, (el, e) => {
        el.shown = e;
        flatFills.push(flat.kids.includes(el) ? flat.kids.indexOf(el) : 'new');
      });
      const before = [...rows.values()];
      const cellsBefore = [...drawn.values()].map((c) => c.el);
      const b = drawRowCells(grid, list, from, to, drawn, rows, makeRow, make, (el, e) => {
        el.shown = e;
        fills.push(e);
      });
      assert.equal(b, a, label);
      assert.equal(fills.length, flatFills.length, label);
      const cells = grid.kids.flatMap((row) => row.kids);
      assert.deepEqual(cells.map((el) => el.shown), flat.kids.map((el) => el.shown), label);
      assert.deepEqual(cells.map((el) => el.shown), list.slice(from, to), label);
      // the rows: numbered from from / COLS, full but the last, each in the grid once
      assert.equal(grid.kids.length, to > from ? Math.ceil(to / COLS) - Math.floor(from / COLS) : 0, label);
      grid.kids.forEach((row, k) => {
        const n = Math.floor(from / COLS) + k;
        assert.equal(rows.get(n), row, label);
        assert.equal(row.parent, grid, label);
        assert.equal(row.kids.length, Math.min(to, (n + 1) * COLS) - n * COLS, `${label} row ${n}`);
        row.kids.forEach((el, c) => {
          assert.equal(el.parent, row, label);
          assert.equal(drawn.get(n * COLS + c).el, el, label);
        });
      });
      assert.equal(rows.size, grid.kids.length, label);
      assert.equal(drawn.size, to - from, label);
      // a position drawn before keeps its element
      for (let at = from; at < to; at++) {
        if (elOf.has(at)) assert.equal(drawn.get(at).el, elOf.get(at), `${label} position ${at}`);
      }
      for (const row of before) if (!grid.kids.includes(row)) assert.equal(row.parent, null, label);
      for (const el of cellsBefore) if (!cells.includes(el)) assert.equal(el.parent, null, label);
      elOf = new Map([...drawn].map(([at, c]) => [at, c.el]));
    }
  }
});

// A clock whose frames and timers run only when told: `frame()` runs the frame callbacks asked
// for so far, `advance(ms)` the timers due by then.
function fakeClock() {
  let now = 0;
  let next = 1;
  const frames = new Map();
  const timers = new Map();
  return {
    requestAnimationFrame(cb) {
      frames.set(next, cb);
      return next++;
    },
    cancelAnimationFrame(id) {
      frames.delete(id);
    },
    setTimeout(cb, ms = 0) {
      timers.set(next, { at: now + ms, cb });
      return next++;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    frame() {
      const due = [...frames.values()];
      frames.clear();
      for (const cb of due) cb();
    },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && timers.has(id)) {
          timers.delete(id);
          t.cb();
        }
      }
    },
    pending: () => frames.size + timers.size,
  };
}

// The results' margin while typing, against a model of what it must do: every key narrows it at
// once; it widens only after that key's frame and a pause of WIDEN_PAUSE_MS with no key since,
// or at once when asked while a widening waits; asking with none waiting changes nothing.
test('the results widen their margin only once typing pauses, or at once when scrolled', () => {
  // the edges, by hand
  {
    const clock = fakeClock();
    const sets = [];
    const m = marginAfterPause((px) => sets.push(px), clock);
    m.now();
    assert.deepEqual(sets, [], 'nothing waits: no change');
    m.key();
    assert.deepEqual(sets, [0]);
    clock.advance(WIDEN_PAUSE_MS * 2);
    assert.deepEqual(sets, [0], 'the pause counts from the frame after the key');
    clock.frame();
    clock.advance(WIDEN_PAUSE_MS - 1);
    assert.deepEqual(sets, [0]);
    m.key();
    clock.frame();
    clock.advance(WIDEN_PAUSE_MS - 1);
    assert.deepEqual(sets, [0, 0], 'a key within the pause starts it again');
    clock.advance(1);
    assert.deepEqual(sets, [0, 0, MARGIN_PX]);
    m.now();
    assert.deepEqual(sets, [0, 0, MARGIN_PX], 'widened already');
    m.key();
    m.now();
    assert.deepEqual(sets, [0, 0, MARGIN_PX, 0, MARGIN_PX], 'a scroll before the frame widens at once');
    clock.frame();
    clock.advance(WIDEN_PAUSE_MS);
    assert.equal(sets.length, 5, 'and nothing is left waiting');
    m.key();
    m.stop();
    clock.frame();
    clock.advance(WIDEN_PAUSE_MS);
    assert.deepEqual(sets.slice(5), [0], 'stopped: no widening after');
    assert.equal(clock.pending(), 0);
  }
  // seeded runs of keys, frames, time and scrolls against the model
  for (let seed = 1; seed <= 300; seed++) {
    const r = rng(seed);
    const clock = fakeClock();
    let margin = MARGIN_PX;
    const m = marginAfterPause((px) => (margin = px), clock);
    // the model: when the last key was, whether its frame came, and since when
    let keyed = false;
    let framedAt = null;
    let t = 0;
    for (let step = 0; step < 60; step++) {
      const what = r();
      const label = `seed ${seed} step ${step}`;
      if (what < 0.35) {
        m.key();
        keyed = true;
        framedAt = null;
        assert.equal(margin, 0, label);
      } else if (what < 0.55) {
        clock.frame();
        if (keyed && framedAt === null) framedAt = t;
      } else if (what < 0.85) {
        const ms = Math.floor(r() * WIDEN_PAUSE_MS * 0.6);
        t += ms;
        clock.advance(ms);
        if (keyed && framedAt !== null && t - framedAt >= WIDEN_PAUSE_MS) keyed = false;
      } else {
        m.now();
        keyed = false;
      }
      assert.equal(margin, keyed ? 0 : MARGIN_PX, label);
    }
  }
});
