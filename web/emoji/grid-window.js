// The picker's body draws only the emoji rows near its visible part: the full list holds close to
// 2,000 entries, and replacing them all on the first key of a search cost the view a long frame.
// Rows have a fixed height and every grid a fixed column count, so the rows not drawn stand as
// padding of the same height and the scroll range never changes.

export const COLS = 9;
export const ROW_PX = 34;
// A section title (`.ep-sec`), its height fixed in the picker's style.
export const SEC_PX = 26;
// How far beyond each edge of the view rows are drawn, in pixels.
export const MARGIN_PX = 300;
// How long typing must pause before the results draw the margin's rows again, in ms.
export const WIDEN_PAUSE_MS = 300;

// For each section `{ head, count }` (a title when `head`, then `count` entries in rows of
// COLS), the part to draw: entries [from, to) and the padding in pixels standing for the rows
// above and below them. `top` and `height` give the view measured from the first section's top.
export function gridWindow(sections, top, height, margin = MARGIN_PX) {
  const lo = top - margin;
  const hi = top + height + margin;
  const out = [];
  let y = 0;
  for (const s of sections) {
    if (s.head) y += SEC_PX;
    const rows = Math.ceil(s.count / COLS);
    const first = Math.min(rows, Math.max(0, Math.floor((lo - y) / ROW_PX)));
    const last = Math.max(first, Math.min(rows, Math.ceil((hi - y) / ROW_PX)));
    out.push({
      from: Math.min(s.count, first * COLS),
      to: Math.min(s.count, last * COLS),
      padTop: first * ROW_PX,
      padBottom: (rows - last) * ROW_PX,
    });
    y += rows * ROW_PX;
  }
  return out;
}

// The rows drawn for entries [from, to) of `list` (from a multiple of COLS): each row is
// { n: its row number, list: its entries }. A row whose entries are the ones of the row of the
// same number in `prev` is that very object, so that a new search or a scroll redraws only
// the rows whose emoji changed.
export function gridRows(list, from, to, prev = []) {
  const old = new Map();
  for (const r of prev) old.set(r.n, r);
  const out = [];
  for (let at = from; at < to; at += COLS) {
    const n = Math.floor(at / COLS);
    const cells = list.slice(at, Math.min(to, at + COLS));
    const was = old.get(n);
    const same = was && was.list.length === cells.length && was.list.every((e, i) => e === cells[i]);
    out.push(same ? was : { n, list: cells });
  }
  return out;
}

// Keeps the children of `grid` the cells of entries [from, to) of `list`, in order, written by
// hand rather than by a template (the page's update of a hundred template blocks was most of a
// key's script). `drawn` maps a position to its cell { el, e } from the last call: a cell whose
// position stays keeps its element and is written again (`fill(el, entry)`) only when its entry
// changed; cells of positions out of range are taken out, new ones made by `make()`. `grid`
// holds no other children. Returns how many cells were written.
export function drawCells(grid, list, from, to, drawn, make, fill) {
  dropCellsOutside(drawn, from, to);
  return placeCells(grid, list, from, to, drawn, make, fill);
}

// Takes out the cells of `drawn` whose positions are outside [from, to).
function dropCellsOutside(drawn, from, to) {
  for (const [at, cell] of drawn) {
    if (at < from || at >= to) {
      cell.el.remove();
      drawn.delete(at);
    }
  }
}

// Makes the children of `parent` the cells of positions [from, to), in order, as drawCells
// says; `parent` holds no cells of other positions.
function placeCells(parent, list, from, to, drawn, make, fill) {
  // The cells kept are in the parent in position order, so walking the positions in order finds
  // each kept one as the next child; a new one goes before it.
  let next = parent.firstChild;
  let written = 0;
  for (let at = from; at < to; at++) {
    let cell = drawn.get(at);
    if (!cell) {
      cell = { el: make(), e: null };
      drawn.set(at, cell);
    }
    const e = list[at];
    if (cell.e !== e) {
      fill(cell.el, e);
      cell.e = e;
      written++;
    }
    if (next === cell.el) next = cell.el.nextSibling;
    else parent.insertBefore(cell.el, next);
  }
  return written;
}

// The results' margin while a query is typed: a key draws only the rows the view shows
// (`set(0)`), and the margin's rows come back (`set(MARGIN_PX)`) once no key came for `pause`
// ms after the last key's frame, or at once on `now()` (the results scrolled meanwhile). Drawn
// after every key's frame, they were taken away again by the next key: after the first key 81
// cells, about 1 ms of the second key's frame. `clock` holds the frame and timer functions.
export function marginAfterPause(set, clock = globalThis, pause = WIDEN_PAUSE_MS) {
  let frame = 0;
  let timer = 0;
  const stop = () => {
    if (frame) clock.cancelAnimationFrame(frame);
    if (timer) clock.clearTimeout(timer);
    frame = timer = 0;
  };
  return {
    key() {
      set(0);
      stop();
      frame = clock.requestAnimationFrame(() => {
        frame = 0;
        timer = clock.setTimeout(() => {
          timer = 0;
          set(MARGIN_PX);
        }, pause);
      });
    },
    now() {
      if (!frame && !timer) return;
      stop();
      set(MARGIN_PX);
    },
    stop,
  };
}

// drawCells for a grid of row blocks: the cells of entries [from, to) of `list`, COLS to a row,
// each row an element of `grid` (made by `makeRow()`) holding its cells in order. The rows are
// plain blocks and the cells inline boxes in them, so that the rows' cells share one formatting
// context instead of each being one of its own (laying out a cell's new text cost about a third
// less so). `rows` maps a row number to its element from the last call, `drawn` a position to
// its cell as in drawCells; a position never changes rows, so a kept cell stays in its row.
// Rows out of range are taken out with their cells. `grid` holds no other children. Returns how
// many cells were written. `from` is a multiple of COLS unless the range is empty.
export function drawRowCells(grid, list, from, to, drawn, rows, makeRow, make, fill) {
  // (an empty range, as a window past the list's end gives, draws no row)
  const lo = Math.floor(from / COLS);
  const hi = to > from ? Math.ceil(to / COLS) : lo;
  dropCellsOutside(drawn, from, to);
  for (const [n, row] of rows) {
    if (n < lo || n >= hi) {
      row.remove();
      rows.delete(n);
    }
  }
  let nextRow = grid.firstChild;
  let written = 0;
  for (let n = lo; n < hi; n++) {
    let row = rows.get(n);
    if (!row) {
      row = makeRow();
      rows.set(n, row);
    }
    if (nextRow === row) nextRow = row.nextSibling;
    else grid.insertBefore(row, nextRow);
    const first = Math.max(from, n * COLS);
    written += placeCells(row, list, first, Math.min(to, (n + 1) * COLS), drawn, make, fill);
  }
  return written;
}
