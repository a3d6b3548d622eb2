// Row windows for the database views: only the items near the scroller's visible part are
// drawn, the rest stand as spacers of their measured (or estimated) height.
import { blockWindow } from '../editor/block-window.js';

export function scrollerOf(el) {
  for (let n = el?.parentElement; n; n = n.parentElement) {
    const o = getComputedStyle(n).overflowY;
    if (o === 'auto' || o === 'scroll') return n;
  }
  return document.scrollingElement;
}

// Keeps `state.parts` for `count()` items under the element `body()`; `keyOf(i)` names item i
// for its measured height. Answers the function that measures drawn items and the one that
// stops listening.
export function rowWindow(state, { body, count, keyOf, est, margin = 800, pins = () => [] }) {
  const heights = new Map();
  let scroller = null;
  let frame = 0;
  function update() {
    frame = 0;
    const b = body();
    if (!b) return;
    scroller ??= scrollerOf(b);
    const sr = scroller.getBoundingClientRect();
    const br = b.getBoundingClientRect();
    const top = Math.max(0, sr.top - br.top);
    const height = scroller.clientHeight || window.innerHeight;
    state.parts = blockWindow(count(), (i) => heights.get(keyOf(i)), est, top, height, pins(), margin);
  }
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(update);
  };
  function measure(root) {
    let changed = false;
    for (const el of root?.querySelectorAll('[data-wi]') ?? []) {
      const k = el.getAttribute('data-wk');
      const h = el.offsetHeight;
      if (h && heights.get(k) !== h) {
        heights.set(k, h);
        changed = true;
      }
    }
    if (changed) schedule();
  }
  function start() {
    scroller = scrollerOf(body());
    const target = scroller === document.scrollingElement ? window : scroller;
    target.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    update();
    return () => {
      target.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }
  return { update, schedule, measure, start };
}
