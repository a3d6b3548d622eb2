// Long pages draw only the root blocks near the visible part of the scroller; the others stand
// as spacers of their measured (or estimated) height. Every change to the document costs the web
// view in proportion to its size (setting the caret after one typed key took over 50 ms at
// 20,000 blocks), so a page of any length then types like a short one.

// Pages with fewer root blocks than this draw them all.
export const WINDOW_FROM = 400;
// How far beyond each edge of the view blocks are drawn, in pixels.
export const MARGIN_PX = 1200;
// The height assumed for a block never drawn, until some have been measured.
export const EST_PX = 32;

// The parts to draw for `count` root blocks: `{ at }` for the block at that index and
// `{ gap, from, to }` for a spacer standing for the blocks [from, to) with `gap` pixels. `heightOf(i)`
// gives the measured height of block i or undefined, `est` the height assumed otherwise; `top`
// and `height` are the view's top and height measured from the first block's top. `pins` are
// indices drawn wherever they are (the block holding the caret).
export function blockWindow(count, heightOf, est, top, height, pins = [], margin = MARGIN_PX) {
  const lo = top - margin;
  const hi = top + height + margin;
  const h = (i) => {
    const v = heightOf(i);
    return typeof v === 'number' && v >= 0 ? v : est;
  };
  let y = 0;
  let start = 0;
  while (start < count - 1) {
    const next = y + h(start);
    if (next > lo) break;
    y = next;
    start++;
  }
  let end = start;
  while (end < count && y < hi) {
    y += h(end);
    end++;
  }
  if (count > 0 && end <= start) end = start + 1;
  const drawn = new Set();
  for (let i = start; i < end; i++) drawn.add(i);
  for (const p of pins) if (Number.isInteger(p) && p >= 0 && p < count) drawn.add(p);
  const order = [...drawn].sort((a, b) => a - b);
  const parts = [];
  let at = 0;
  for (const i of order) {
    if (i > at) {
      let gap = 0;
      for (let j = at; j < i; j++) gap += h(j);
      parts.push({ gap, from: at, to: i });
    }
    parts.push({ at: i });
    at = i + 1;
  }
  if (at < count) {
    let gap = 0;
    for (let j = at; j < count; j++) gap += h(j);
    parts.push({ gap, from: at, to: count });
  }
  return parts;
}

// Whether two part lists draw the same thing.
export function samePartList(a, b) {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.at !== y.at || x.gap !== y.gap || x.from !== y.from || x.to !== y.to) return false;
  }
  return true;
}
